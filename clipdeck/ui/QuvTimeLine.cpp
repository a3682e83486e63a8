/*
 * Turns a start time and a rectangle into a painted time scale, working in fractions of a day and
 * converting to pixels through the width of one segment. PaintTimeLine rounds the start, finds the
 * segment boundary at or before it, stores the seconds per pixel, then draws the recorded bars,
 * the ticks and the labels. The bars come from PaintRecordedRanges, which walks the range list
 * through FindTimeRange and so depends on its ascending order.
 */
#include "clipdeck/ui/QuvTimeLine.h"

#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "platform/time/DateFormat.h"
#include "platform/ui/Painting.h"

namespace tw {

namespace {

constexpr double kMsDays = 1.0 / 86400000.0;

// Painting and CalcNewSecondsPerPixel share this count. Zero becomes 1, which keeps the later
// division defined, and a count above 20 falls back to 10, not to 20.
uint16_t SegmentCount(uint16_t timeSegments) {
  if (timeSegments > 20) return 10;
  return timeSegments == 0 ? 1 : timeSegments;
}

// The time rounded to a whole second: above 500 ms up, 500 and below down.
DayTime RoundToSecond(DayTime t) {
  const int64_t ms = std::llround(t * 86400000.0);
  // Integer division truncates toward zero, so negative times are shifted first to get the floor:
  // -1500 ms gives -2 s with 500 ms left over, which stays at -2.
  int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  if (ms - seconds * 1000 > 500) ++seconds;
  return static_cast<double>(seconds) / 86400.0;
}


}  // namespace

TQuvTimeLine::TQuvTimeLine() = default;

// Index and duration change together, so a rejected value leaves both as they were. Index 5 gives
// segments of 1200 s.
void TQuvTimeLine::SetZoomScaleIdx(int value) {
  if (value < 0 || value > MaxZoomScaleIdx()) return;
  fCurrentZoomScaleIdx = value;
  fTimeSegmentDuration = TimeLineZoomScales[static_cast<size_t>(value)];
}

// With 300 s segments, 10 of them and a width of 600, a segment is 60 pixels wide and the result
// is 5.
float TQuvTimeLine::CalcNewSecondsPerPixel(uint16_t timeSegments, float aWidth) const {
  const float segments = SegmentCount(timeSegments);
  return static_cast<float>(fTimeSegmentDuration) / (aWidth / segments);
}

bool TQuvTimeLine::IsValidTime(DayTime aStartDateTime) const {
  for (const TQuvTimeLineTimeRange& r : fValidDateTimeRanges)
    if (r.StartDateTime <= aStartDateTime && aStartDateTime <= r.EndDateTime) return true;
  return false;
}

TQuvTimeLineTimeRange TQuvTimeLine::GetTotalTimeRange() const {
  if (fValidDateTimeRanges.empty()) return {};
  return {fValidDateTimeRanges.front().StartDateTime, fValidDateTimeRanges.back().EndDateTime};
}

// Looks for a range holding t, then for the first one starting after it. With neither, Start and
// End stay 0, which PaintRecordedRanges reads as nothing left to draw.
TQuvTimeLine::TFoundRange TQuvTimeLine::FindTimeRange(DayTime t) const {
  for (const TQuvTimeLineTimeRange& r : fValidDateTimeRanges)
    if (r.StartDateTime <= t && t <= r.EndDateTime) return {true, r.StartDateTime, r.EndDateTime};
  for (const TQuvTimeLineTimeRange& r : fValidDateTimeRanges) {
    // A range that ends before it starts holds no recording; taking it as
    // the next range would keep the painting from ever moving past it.
    if (r.EndDateTime < r.StartDateTime) continue;
    if (r.StartDateTime > t) return {false, r.StartDateTime, r.EndDateTime};
  }
  return {};
}

void TQuvTimeLine::PaintRecordedRanges(int count, QPainter& canvas, DayTime start, QPointF origin,
                                       QSizeF barSize) const {
  const double s = barSize.width();
  const double q = barSize.height();
  const double sd = static_cast<double>(fTimeSegmentDuration) / 86400.0;
  // The pen is centred on this line, so the bar covers about 0.165 to 0.495 of the bar height.
  const double yb = origin.y() + 0.33 * q;
  QPen pen(QColor::fromRgba(0xFF008000), 0.33 * q, Qt::SolidLine, Qt::FlatCap);
  canvas.setPen(pen);
  canvas.setOpacity(1);
  auto timeToPixels = [&](double dt) { return static_cast<float>(s * (dt / sd)); };
  for (int i = 0; i < count; ++i) {
    const DayTime t0 = start + i * sd;
    const DayTime t1 = t0 + sd;
    double x = origin.x() + i * s;
    DayTime t = t0;
    while (t < t1) {
      const TFoundRange found = FindTimeRange(t);
      DayTime from = t;
      if (!found.Found) {
        if (found.Start == 0 || found.End == 0 || found.Start >= t1) break;
        x += timeToPixels(found.Start - t);
        from = found.Start;
      }
      const DayTime e = found.End >= t1 ? t1 : found.End;
      const double to = x + timeToPixels(e - from);
      canvas.drawLine(QPointF(x, yb), QPointF(to, yb));
      x = to;
      // Range ends are inclusive, so without the extra millisecond the next lookup would return
      // the same range and the loop would not advance.
      t = e + kMsDays;
    }
  }
}

void TQuvTimeLine::PaintTimeLine(DayTime aStartDateTime, uint16_t timeSegments, QPainter& canvas, QPointF aPos,
                                 QSizeF aSize) {
  const double X = aPos.x();
  const double Y = aPos.y();
  const double W = aSize.width();
  const double H = aSize.height();
  const int64_t D = fTimeSegmentDuration;
  const int n = SegmentCount(timeSegments);

  const DayTime T = RoundToSecond(aStartDateTime);
  const int64_t secondsOfDay = std::llround((T - std::floor(T)) * 86400.0);
  // A start of 10:07:00 with 300 s segments is second 36420 of the day, which gives r = 120 and a
  // boundary at 10:05:00.
  const int64_t r = secondsOfDay % D;
  const DayTime boundary = T - static_cast<double>(r) / 86400.0;

  const double s = W / n;
  const double k = s / 10;
  const double q = 0.3 * H;
  // The two date-times are subtracted in double: narrowed to single
  // precision they would be minutes apart.
  const float o = static_cast<float>((T - boundary) * 86400.0 / static_cast<double>(D) * s);
  // Segments of one pixel or less leave no room for a label, so nothing is drawn and
  // fSecondsPerPixel keeps its previous value.
  if (s <= 1) return;
  fSecondsPerPixel = static_cast<double>(D) / s;

  if (!canvas.isActive()) return;
  ScopedPainterState saved(canvas);
  const int canvasWidth = canvas.device() ? canvas.device()->width() : 0;
  // Ticks and labels begin left of X and run past the right edge, so they are clipped unless the
  // strip already spans the canvas width.
  if (!(X <= 0 && canvasWidth <= X + W)) canvas.setClipRect(QRectF(X, Y, W, H), Qt::IntersectClip);

  PaintRecordedRanges(r != 0 ? n + 1 : n, canvas, T, aPos, QSizeF(s, q));

  const QColor border = QColor::fromRgba(fBorderColor);
  QPainterPath scale;
  scale.moveTo(X, Y + H);
  scale.lineTo(X + W, Y + H);
  // The first segment starts o pixels left of X: 120 s into a 300 s segment that is 60 pixels wide
  // makes o 24. The step 10 * k is one whole segment.
  for (double gx = X - o; gx < X + W; gx += 10 * k) {
    scale.moveTo(gx, Y);
    scale.lineTo(gx + s, Y);
    scale.moveTo(gx, Y);
    scale.lineTo(gx, Y + 0.6 * H);
    scale.moveTo(gx + s, Y);
    scale.lineTo(gx + s, Y + 0.6 * H);
    for (int j = 1; j <= 9; ++j) {
      scale.moveTo(gx + j * k, Y);
      scale.lineTo(gx + j * k, Y + q);
    }
  }
  canvas.setOpacity(1);
  canvas.setBrush(border);
  canvas.strokePath(scale, QPen(border, 1));

  const double lw = s - 1;
  const double lh = H - q;
  const auto settings = DefaultFormatSettings();
  SetFontPixelSize(canvas, 0.333 * lh);
  const double noonWidth = TextWidth(canvas, QString::fromStdString(FormatDateTime("tt", 0.5, *settings)));
  // Noon is the sample text. If it measures 80 where 60 is available, the font is scaled by 0.9 *
  // 60 / 80 = 0.675.
  if (noonWidth > lw) SetFontPixelSize(canvas, FontPixelSize(canvas) * 0.9 * lw / noonWidth);
  canvas.setPen(QPen(border, 1));
  const int flags = Qt::TextSingleLine | Qt::TextDontClip;
  DayTime labelTime = boundary;
  const double ly = Y + q;
  // Time labels are centred near their boundary, so the loop runs one label width past the right
  // edge to show the left half of a label that starts beyond it.
  for (double lx = X - o + 0.33 * k; lx < X + W + lw; lx += s) {
    const DayTime local = UtcToLocal(labelTime);
    canvas.drawText(QRectF(lx, ly, lw, lh), Qt::AlignLeft | Qt::AlignTop | flags,
                    QString::fromStdString(FormatDateTime("DDD DD", local, *settings)));
    canvas.drawText(QRectF(lx - lw / 2, ly + lh / 2, lw, lh / 2), Qt::AlignCenter | flags,
                    QString::fromStdString(FormatDateTime("tt", local, *settings)));
    labelTime += static_cast<double>(D) / 86400.0;
  }
}

}  // namespace tw
