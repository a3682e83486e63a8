/*
 * Lays out month grids in a row or a column, paints them and remembers where each one went. A
 * paint clears the list of entries, walks the strip month by month and either draws a month,
 * recording its geometry, or derives the entry from the one before. The hit test and most size
 * queries read that list, so they describe the last paint and not a date or count set since. Dates
 * are day numbers whose fraction is the time of day.
 */
#include "clipdeck/ui/QuvCalendar.h"

#include <QLinearGradient>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "platform/time/DateFormat.h"
#include "platform/ui/Painting.h"

namespace tw {

namespace {

DayTime WholeDay(DayTime d) { return std::trunc(d); }

// The first day of the month of d, moved by `months`.
DayTime FirstOfMonth(DayTime d, int months = 0) {
  DateTimeParts p = DecodeDateTime(WholeDay(d));
  // Months are counted from 0 in one running number, so a year change needs no special case:
  // December 2023 plus 1 is 2023 x 12 + 11 + 1 = 24288, which splits into 2024 and month 1.
  int index = p.year * 12 + (p.month - 1) + months;
  DayTime out = 0;
  TryEncodeDate(index / 12, index % 12 + 1, 1, out);
  return out;
}

// Left and top edges inside, right and bottom edges outside.
bool HalfOpenContains(const QRectF& r, QPointF p) {
  return p.x() >= r.left() && p.x() < r.right() && p.y() >= r.top() && p.y() < r.bottom();
}

QString MonthTitle(DayTime date) {
  DateTimeParts p = DecodeDateTime(date);
  return QString::fromStdString(FormatDateTime("mmmm", date) + " " + std::to_string(p.year));
}


}  // namespace

TQuvCalendar::TQuvCalendar() : fFirstCalendarDate(UtcToLocal(GetClock().NowDays())) {}

void TQuvCalendar::SetDate(DayTime value) {
  if (!fValidDateRanges.empty()) {
    // Relies on the ranges being in ascending order, so that the front start and the back end
    // bound the whole span. Without ranges any date is accepted.
    value = std::max(value, fValidDateRanges.front().StartDate);
    value = std::min(value, fValidDateRanges.back().EndDate);
  }
  fFirstCalendarDate = value;
}

// The time is dropped because PaintMonth compares this value for equality with whole cell dates.
void TQuvCalendar::SetSelectedDate(DayTime value) { fSelectedCalendarDate = WholeDay(value); }

void TQuvCalendar::SetCalenderUtcDateRanges(const std::vector<TQuvCalendarDateRange>& quvCalendarDateRanges) {
  fValidDateRanges.clear();
  fValidDateRanges.reserve(quvCalendarDateRanges.size());
  for (const TQuvCalendarDateRange& r : quvCalendarDateRanges)
    fValidDateRanges.emplace_back(UtcToLocal(r.StartDate), UtcToLocal(r.EndDate));
  // Applies the current date again, which pulls it into the new span if it now lies outside.
  SetDate(fFirstCalendarDate);
}

// The first range that touches the day decides. For a range from 10.25 to 12.5, day 10 is partial
// because the range starts after its midnight, day 11 is whole, and day 12 is partial because 13
// lies past the end.
TQuvCalendar::TDayAudioState TQuvCalendar::GetDayAudioState(DayTime date) const {
  const DayTime day = WholeDay(date);
  for (const TQuvCalendarDateRange& r : fValidDateRanges) {
    if (WholeDay(r.StartDate) <= day && day <= WholeDay(r.EndDate))
      return {true, r.StartDate <= day && day + 1 <= r.EndDate};
  }
  return {};
}

TQuvCalendarDateRange TQuvCalendar::GetOverallDateRange() const {
  if (fValidDateRanges.empty()) return {};
  return {fValidDateRanges.front().StartDate, fValidDateRanges.back().EndDate};
}

void TQuvCalendar::PaintCalendars(uint16_t maxNumber, QPainter& canvas, QPointF aPos, QSizeF aSize) {
  // Resizing keeps old entries, so each one is cleared; otherwise a month not laid out this time
  // could still answer a hit test with its former place.
  fQuvCalendarInfoList.resize(maxNumber);
  for (TQuvCalendarInfo& e : fQuvCalendarInfoList) {
    e.CalendarYear = e.CalendarMonth = 0;
    e.DaysBounds = QRectF();
    e.DaySize = QSizeF(0, 0);
  }
  // The lower bound also keeps LayOutStrip from dividing by zero.
  const uint16_t n = std::clamp<uint16_t>(fCalendarCount, 1, kMaxCalendars);
  PaintCalendarStrip(aSize.width() > aSize.height(), n, maxNumber, canvas, aPos, aSize);
}

namespace {

// Entry i when month i is not painted: the previous one moved by one slot,
// with the values of its own month.
TQuvCalendarInfo DerivedEntry(const TQuvCalendarInfo& previous, QPointF move, DayTime monthDate, QSizeF gap) {
  // Cell size and bounds are taken over from the previous month, since all months of a strip are
  // equally large; the calendar values are then replaced.
  TQuvCalendarInfo e = previous;
  e.DaysBounds.translate(move);
  DateTimeParts p = DecodeDateTime(monthDate);
  e.CalendarYear = static_cast<uint16_t>(p.year);
  e.CalendarMonth = static_cast<uint16_t>(p.month);
  e.FirstDayNumber = static_cast<uint16_t>(DayOfWeek(monthDate) - 1);
  e.DaysInMonth = static_cast<uint16_t>(DaysInMonth(p.year, p.month));
  e.GapSize = gap;
  return e;
}

// The size of a month along and across the strip, the gap between months and
// the margin on either side, for n slots along a strip of `length`.
struct TStripLayout {
  double Along, Across, Gap, Margin;
};

// Each month first gets 95 % of its slot and of the breadth, then the longer side is cut to the
// allowed ratio. Length 900, breadth 200 and 2 slots give 427.5 by 190, cut to 253.27 by 190; the
// remaining 393.46 makes three gaps of about 131.
TStripLayout LayOutStrip(double length, double breadth, uint16_t n, uint16_t months) {
  double along = 0.95 * length / n;
  double across = 0.95 * breadth;
  // No month wider than 4:3 nor narrower than 3:4.
  const double r = along / across;
  if (r > 1.333)
    along = 1.333 * across;
  else if (r < 0.75)
    across = 1.333 * along;
  double gap = (length - n * along) / (n + 1);
  // When more months follow than there are slots, the gap is capped at a tenth of a month, so the
  // strip runs on closely instead of spreading over the area.
  if (months > n && gap > 0.1 * along) gap = 0.1 * along;
  return {along, across, gap, (breadth - across) / 2};
}

// A painter without a device counts as 0 wide, and likewise 0 high.
int CanvasWidth(const QPainter& canvas) { return canvas.device() ? canvas.device()->width() : 0; }
int CanvasHeight(const QPainter& canvas) { return canvas.device() ? canvas.device()->height() : 0; }

}  // namespace

void TQuvCalendar::PaintCalendarStrip(bool horizontal, uint16_t n, uint16_t maxNumber, QPainter& canvas,
                                      QPointF aPos, QSizeF aSize) {
  // "Along" is x in the wide layout (months side by side), y in the tall one.
  auto along = [horizontal](QPointF p) { return horizontal ? p.x() : p.y(); };
  const double length = horizontal ? aSize.width() : aSize.height();
  const double breadth = horizontal ? aSize.height() : aSize.width();
  const TStripLayout l = LayOutStrip(length, breadth, n, maxNumber);
  const QSizeF month = horizontal ? QSizeF(l.Along, l.Across) : QSizeF(l.Across, l.Along);
  const QSizeF gap = horizontal ? QSizeF(l.Gap, l.Margin) : QSizeF(l.Margin, l.Gap);
  const double step = l.Gap + l.Along;
  const double canvasLength = horizontal ? CanvasWidth(canvas) : CanvasHeight(canvas);
  const double limit = std::min(length, canvasLength);
  QPointF pos = aPos + QPointF(gap.width(), gap.height());
  DayTime monthDate = FirstOfMonth(fFirstCalendarDate);
  for (size_t i = 0; i < maxNumber; ++i) {
    TQuvCalendarInfo& entry = fQuvCalendarInfoList[i];
    // Months before the area are painted too (the canvas clips them), so
    // that every month up to the far edge carries measured geometry.
    if (along(pos) + step > along(aPos) && along(pos) < limit) {
      PaintMonth(canvas, pos, entry, month, monthDate);
      entry.GapSize = gap;
    } else if (i > 0) {
      // One slot on from the previous month; in the tall layout the title
      // and weekday row, outside DaysBounds, add one day row.
      const TQuvCalendarInfo& prev = fQuvCalendarInfoList[i - 1];
      const QPointF move =
          horizontal ? QPointF(prev.DaysBounds.width() + prev.GapSize.width(), 0)
                     : QPointF(0, prev.DaysBounds.height() + prev.GapSize.height() + prev.DaySize.height());
      entry = DerivedEntry(prev, move, monthDate, gap);
    }
    // Position and date advance for painted and derived months alike, which keeps each entry in
    // step with its slot.
    pos += horizontal ? QPointF(step, 0) : QPointF(0, step);
    monthDate = FirstOfMonth(monthDate, 1);
  }
}

void TQuvCalendar::PaintMonth(QPainter& canvas, QPointF origin, TQuvCalendarInfo& entry, QSizeF size,
                              DayTime monthDate) {
  const DateTimeParts month = DecodeDateTime(monthDate);
  entry.CalendarYear = static_cast<uint16_t>(month.year);
  entry.CalendarMonth = static_cast<uint16_t>(month.month);
  entry.FirstDayNumber = static_cast<uint16_t>(DayOfWeek(monthDate) - 1);
  entry.DaysInMonth = static_cast<uint16_t>(DaysInMonth(month.year, month.month));
  const TQuvCalendarDateRange overall = GetOverallDateRange();
  // With an inactive painter the entry has its calendar values but empty bounds, so no point can
  // hit it.
  if (!canvas.isActive()) return;
  ScopedPainterState saved(canvas);

  double X = origin.x();
  double Y = origin.y();
  const double cw = size.width();
  const double ch = size.height();
  // A month that covers the canvas from edge to edge stays where it is. Any other moves in by one
  // pixel and is clipped to its size plus 2. The bounds recorded below use the moved origin, so
  // taps match what was drawn.
  if (!(X <= 0 && CanvasWidth(canvas) <= X + cw)) {
    X += 1;
    Y += 1;
    canvas.setClipRect(QRectF(X, Y, cw + 2, ch + 2), Qt::IntersectClip);
  }
  // Seven columns by seven rows: one row for title and weekday names, and six for the weeks. Six
  // are needed because 31 days starting on a Saturday reach 6 + 31 = 37 cells, more than five
  // weeks hold.
  const double cw7 = cw / 7;
  const double ch7 = ch / 7;
  const QColor border = QColor::fromRgba(fBorderColor);
  canvas.setRenderHint(QPainter::Antialiasing);
  canvas.setPen(QPen(border, 1));
  canvas.setBrush(border);

  const double fs0 = ch7 / 2.2;
  SetFontPixelSize(canvas, fs0);
  const double wide = TextWidth(canvas, QStringLiteral("WWW"));
  // Shrinks the font until three wide letters fit a column: for a row of 44 the size is 20, and if
  // the text is 50 wide in a column of 40 it becomes 16.
  const double fs = wide > cw7 ? fs0 * cw7 / wide : fs0;

  entry.DaysBounds = QRectF(X, Y + ch7, cw, ch - ch7);
  entry.DaySize = QSizeF(cw7, ch7);

  // The grid as one path: no line along the top edge.
  QPainterPath grid;
  grid.moveTo(X, Y + ch7 / 2);
  grid.lineTo(X + cw, Y + ch7 / 2);
  for (int k = 1; k <= 7; ++k) {
    grid.moveTo(X, Y + k * ch7);
    grid.lineTo(X + cw, Y + k * ch7);
  }
  for (int j = 0; j <= 7; ++j) {
    grid.moveTo(X + j * cw7, Y + ch7 / 2);
    // The vertical lines start at half the header row, so they do not cross the title above it.
    grid.lineTo(X + j * cw7, Y + 7 * ch7);
  }
  canvas.setOpacity(1);
  canvas.strokePath(grid, canvas.pen());

  const int bottomLine = Qt::AlignHCenter | Qt::AlignBottom | Qt::TextSingleLine | Qt::TextDontClip;
  SetFontPixelSize(canvas, 0.9 * fs);
  canvas.drawText(QRectF(QPointF(X, Y), QPointF(X + cw, Y + ch7 / 2 - 2)), bottomLine, MonthTitle(monthDate));
  const auto names = DefaultFormatSettings();
  for (int j = 0; j < 7; ++j)
    canvas.drawText(QRectF(QPointF(X + j * cw7, Y), QPointF(X + (j + 1) * cw7, Y + ch7)), bottomLine,
                    QString::fromStdString(names->ShortDayNames[static_cast<size_t>(j)]));

  SetFontPixelSize(canvas, fs);
  const double radius = 0.5 * fs;
  int d = 1;
  for (int r = 1; r <= 6; ++r) {
    for (int j = 0; j < 7; ++j) {
      // Blank cells are skipped without advancing d. If the 1st is a Wednesday (3), columns 0 to 2
      // of the first row stay empty and column 3 gets day 1.
      if (7 * (r - 1) + j < entry.FirstDayNumber || d > entry.DaysInMonth) continue;
      const QRectF cell(X + j * cw7, Y + r * ch7, cw7, ch7);
      const DayTime cellDate = monthDate + (d - 1);
      // Painted before the number and the audio mark so that both stay visible on top.
      if (fSelectedCalendarDate == cellDate) {
        QLinearGradient selected(cell.topLeft(), cell.bottomRight());
        selected.setColorAt(0, QColor::fromRgba(0xFFA9A9A9));
        selected.setColorAt(1, QColor::fromRgba(0xFF808080));
        canvas.setOpacity(0.75);
        canvas.fillRect(cell, selected);
      }
      // The mark of the day before may have left another opacity and pen, so both are set anew.
      canvas.setOpacity(1);
      canvas.setPen(QPen(border, 1));
      canvas.drawText(cell, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip,
                      QStringLiteral(" %1").arg(d));

      const TDayAudioState state = GetDayAudioState(cellDate);
      if (state.HasAudio) {
        // Two thirds across and down keeps the mark away from the number in the top left corner.
        const QPointF centre(cell.left() + 0.667 * cw7, cell.top() + 0.667 * ch7);
        const QRectF disc(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
        canvas.setOpacity(0.4);
        canvas.setPen(Qt::NoPen);
        canvas.setBrush(border);
        if (state.WholeDay)
          canvas.drawEllipse(disc);
        else
          canvas.drawPie(disc, 0, -180 * 16);  // the lower half: clockwise from 3 o'clock
      } else if (overall.StartDate != 0 || overall.EndDate != 0) {
        // Reached just for days without audio: gaps between ranges get the square, while days
        // before the first range or after the last stay bare.
        if (WholeDay(overall.StartDate) <= cellDate && cellDate <= WholeDay(overall.EndDate)) {
          QPen dashed(QColor::fromRgba(fIconColor), 1, Qt::DashLine, Qt::FlatCap, Qt::MiterJoin);
          canvas.setOpacity(0.7);
          canvas.setPen(dashed);
          canvas.setBrush(Qt::NoBrush);
          canvas.drawRect(QRectF(cell.left() + 0.6 * cw7 - 2, cell.top() + 0.6 * ch7 - 2, 0.6 * fs, 0.6 * fs));
        }
      }
      ++d;
    }
  }
}

bool TQuvCalendar::GetCalendarDateAtPoint(QPointF aPoint, DayTime& aDate) const {
  // A miss leaves the date at 0.
  aDate = 0;
  for (const TQuvCalendarInfo& e : fQuvCalendarInfoList) {
    if (e.CalendarYear == 0 || !HalfOpenContains(e.DaysBounds, aPoint)) continue;
    if (e.DaySize.width() <= 0 || e.DaySize.height() <= 0) continue;
    const double dx = aPoint.x() - e.DaysBounds.left();
    const double dy = aPoint.y() - e.DaysBounds.top();
    // The first pixel at the left and top edge of the grid is not a hit.
    if (dx <= 1 || dy <= 1) continue;
    const int column = static_cast<int>(dx / e.DaySize.width());
    const int row = static_cast<int>(dy / e.DaySize.height());
    // Reverses the cell numbering of PaintMonth. With cells of 40 by 30 and the 1st in column 3, a
    // point 170 right and 40 down is column 4, row 1, so k = 11 and the day is 11 - 3 + 1 = 9.
    const int k = column + 7 * row;
    if (k >= e.FirstDayNumber) {
      const int d = k - e.FirstDayNumber + 1;
      if (d >= 1 && d <= e.DaysInMonth) {
        DayTime date = 0;
        const bool ok = TryEncodeDate(e.CalendarYear, e.CalendarMonth, d, date);
        if (ok) aDate = date;
        return ok;
      }
    }
  }
  return false;
}

QSizeF TQuvCalendar::GetCalendarMetrics() const {
  for (const TQuvCalendarInfo& e : fQuvCalendarInfoList) {
    if (e.CalendarYear == 0) continue;
    // One month stands for all, as they share one size. The extra cell height is the header row,
    // which the bounds leave out.
    return {e.DaysBounds.width() + e.GapSize.width(),
            e.DaysBounds.height() + e.GapSize.height() + e.DaySize.height()};
  }
  return {0, 0};
}

QSizeF TQuvCalendar::GetTotalDrawMetric() const {
  QSizeF total(0, 0);
  bool any = false;
  for (const TQuvCalendarInfo& e : fQuvCalendarInfoList) {
    if (e.CalendarYear == 0) continue;
    if (!any) {
      // The first month sets the totals directly, since edges scrolled past the origin are
      // negative and would lose against the initial 0.
      total = QSizeF(e.DaysBounds.right(), e.DaysBounds.bottom());
      any = true;
    } else {
      total.setWidth(std::max(total.width(), e.DaysBounds.right()));
      total.setHeight(std::max(total.height(), e.DaysBounds.bottom()));
    }
  }
  return total;
}

// Gives the offset for both directions: x is meant for months side by side, y for stacked ones.
// With slots 200 wide, the third month lies at x = 400. A selected month that is not in the list
// yields the position just after the last slot.
QPointF TQuvCalendar::GetSelectedMonthStartOffSet() const {
  if (fQuvCalendarInfoList.empty()) return {0, 0};
  const TQuvCalendarInfo& first = fQuvCalendarInfoList.front();
  const double stepX = first.DaysBounds.width() + first.GapSize.width();
  const double stepY = first.DaysBounds.height() + first.GapSize.height() + first.DaySize.height();
  const DateTimeParts selected = DecodeDateTime(fSelectedCalendarDate);
  size_t k = 0;
  while (k < fQuvCalendarInfoList.size() && !(fQuvCalendarInfoList[k].CalendarYear == selected.year &&
                                               fQuvCalendarInfoList[k].CalendarMonth == selected.month))
    ++k;
  return {static_cast<double>(k) * stepX, static_cast<double>(k) * stepY};
}

int TQuvCalendar::GetChannelMonthCount() const {
  if (fValidDateRanges.empty()) return 0;
  DateTimeParts first = DecodeDateTime(WholeDay(fValidDateRanges.front().StartDate));
  DateTimeParts last = DecodeDateTime(fValidDateRanges.back().EndDate);
  int y1 = first.year, m1 = first.month;
  int count = 1;
  // Steps month by month and counts both ends: November 2023 to February 2024 gives 4, and a span
  // within one month gives 1.
  while (y1 < last.year || m1 < last.month) {
    if (++m1 > 12) {
      m1 = 1;
      ++y1;
    }
    ++count;
  }
  return count;
}

}  // namespace tw
