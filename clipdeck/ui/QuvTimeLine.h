#pragma once
// A horizontal time scale painted onto any canvas: equal time segments with
// major and minor ticks, a weekday-and-day label and a time label at every
// segment boundary, and a green bar wherever the channel recorded audio. It
// holds the zoom level (the duration of one segment, from a fixed table), the
// channel's recorded ranges and the seconds per pixel of the last paint.
// Times and ranges are UTC; the labels show local time. Boundaries are
// multiples of the segment duration counted from UTC midnight.
#include <QPointF>
#include <QRgb>
#include <QSizeF>
#include <array>
#include <cstdint>
#include <vector>

#include "platform/time/Clock.h"

class QPainter;

namespace tw {

struct TQuvTimeLineTimeRange {
  DayTime StartDateTime = 0;
  DayTime EndDateTime = 0;
  TQuvTimeLineTimeRange() = default;
  TQuvTimeLineTimeRange(DayTime startDateTime, DayTime endDateTime)
      : StartDateTime(startDateTime), EndDateTime(endDateTime) {}
};

// Segment durations in seconds, by zoom index.
inline constexpr std::array<int64_t, 14> TimeLineZoomScales = {60,   120,  180,  300,  600,  1200, 1800,
                                                               2400, 3600, 5400, 7200, 9000, 10800, 14400};

class TQuvTimeLine {
 public:
  TQuvTimeLine();

  int ZoomScaleIdx() const { return fCurrentZoomScaleIdx; }
  // Indexes outside 0..MaxZoomScaleIdx are ignored.
  void SetZoomScaleIdx(int value);
  int MaxZoomScaleIdx() const { return static_cast<int>(TimeLineZoomScales.size()) - 1; }
  int64_t TimeSegmentDuration() const { return fTimeSegmentDuration; }

  double GetSecondsPerPixel() const { return fSecondsPerPixel; }
  // The seconds per pixel a paint of this width and segment count would use.
  float CalcNewSecondsPerPixel(uint16_t timeSegments, float aWidth) const;

  // Paints the scale with aStartDateTime (UTC) at the left edge aPos.x.
  void PaintTimeLine(DayTime aStartDateTime, uint16_t timeSegments, QPainter& canvas, QPointF aPos, QSizeF aSize);

  // True when some range holds the time (both ends included).
  bool IsValidTime(DayTime aStartDateTime) const;
  // The first start and the last end; (0, 0) without ranges.
  TQuvTimeLineTimeRange GetTotalTimeRange() const;

  // The channel's recorded ranges (UTC, ascending); the window replaces them
  // on every channel change.
  std::vector<TQuvTimeLineTimeRange> fValidDateTimeRanges;

 private:
  struct TFoundRange {
    bool Found = false;
    DayTime Start = 0;
    DayTime End = 0;
  };
  TFoundRange FindTimeRange(DayTime t) const;
  void PaintRecordedRanges(int count, QPainter& canvas, DayTime start, QPointF origin, QSizeF barSize) const;

  int64_t fTimeSegmentDuration = 300;
  double fSecondsPerPixel = 1.0;
  int fCurrentZoomScaleIdx = 3;
  QRgb fBorderColor = 0xFFF5F5F5;
};

}  // namespace tw
