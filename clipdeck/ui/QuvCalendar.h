#pragma once
// A strip of month grids painted onto any canvas, marking on every day
// whether the selected channel recorded audio then: a disc for the whole
// day, a half disc for part of it, a dashed square for none although the day
// lies inside the channel's recorded span. The geometry of every month of
// the last paint is kept, so that the window can turn a tap into a date and
// scroll the strip by months. All dates here are local time; the channel's
// ranges arrive in UTC and are converted once when they are set. Weeks start
// on Sunday.
#include <QPointF>
#include <QRectF>
#include <QRgb>
#include <QSizeF>
#include <cstdint>
#include <vector>

#include "platform/time/Clock.h"
#include "client/logger/CalendarDateRange.h"

class QPainter;

namespace tw {

// The geometry of one laid-out month.
struct TQuvCalendarInfo {
  QRectF DaysBounds;  // the six week rows (without the title and weekday row)
  QSizeF DaySize;     // one day cell
  QSizeF GapSize;     // the horizontal and vertical gap of the layout
  uint16_t FirstDayNumber = 0;  // weekday of the 1st, Sunday = 0
  uint16_t DaysInMonth = 0;
  uint16_t CalendarYear = 0;  // 0: the entry holds no month
  uint16_t CalendarMonth = 0;
};

class TQuvCalendar {
 public:
  static constexpr uint16_t kMaxCalendars = 36;

  TQuvCalendar();

  // The strip starts with the month of this date; kept inside the ranges' span.
  DayTime Date() const { return fFirstCalendarDate; }
  void SetDate(DayTime value);
  // The selected day (whole days; 0 = none).
  DayTime SelectedDate() const { return fSelectedCalendarDate; }
  void SetSelectedDate(DayTime value);
  // How many months the area is divided into (laid out as 1..36).
  uint16_t Calendars() const { return fCalendarCount; }
  void SetCalendars(uint16_t value) { fCalendarCount = value; }

  // The channel's recorded ranges in UTC, in ascending order.
  void SetCalenderUtcDateRanges(const std::vector<TQuvCalendarDateRange>& quvCalendarDateRanges);
  const std::vector<TQuvCalendarDateRange>& ValidDateRanges() const { return fValidDateRanges; }

  // Lays out and paints maxNumber months from the month of Date into the
  // area of size aSize at aPos (the scroll position).
  void PaintCalendars(uint16_t maxNumber, QPainter& canvas, QPointF aPos, QSizeF aSize);

  // The day under a point of the last paint.
  bool GetCalendarDateAtPoint(QPointF aPoint, DayTime& aDate) const;
  // One month slot including its gap.
  QSizeF GetCalendarMetrics() const;
  // The farthest right and bottom edge of the laid-out months.
  QSizeF GetTotalDrawMetric() const;
  // How far the selected month's slot lies from the first slot.
  QPointF GetSelectedMonthStartOffSet() const;
  // How many calendar months the ranges span (0 without ranges).
  int GetChannelMonthCount() const;
  // The months of the last paint.
  const std::vector<TQuvCalendarInfo>& CalendarInfoList() const { return fQuvCalendarInfoList; }

 protected:
  QRgb fBorderColor = 0xFFF5F5F5;  // grid, text and audio mark
  QRgb fIconColor = 0xFFFF0000;    // the no-audio mark

 private:
  struct TDayAudioState {
    bool HasAudio = false;
    bool WholeDay = false;
  };
  TDayAudioState GetDayAudioState(DayTime date) const;
  TQuvCalendarDateRange GetOverallDateRange() const;
  void PaintMonth(QPainter& canvas, QPointF origin, TQuvCalendarInfo& entry, QSizeF size, DayTime monthDate);
  // Months side by side (horizontal) or stacked, n slots in the area.
  void PaintCalendarStrip(bool horizontal, uint16_t n, uint16_t maxNumber, QPainter& canvas, QPointF aPos,
                          QSizeF aSize);

  DayTime fFirstCalendarDate = 0;
  uint16_t fCalendarCount = 1;
  DayTime fSelectedCalendarDate = 0;
  std::vector<TQuvCalendarInfo> fQuvCalendarInfoList;
  std::vector<TQuvCalendarDateRange> fValidDateRanges;
};

}  // namespace tw
