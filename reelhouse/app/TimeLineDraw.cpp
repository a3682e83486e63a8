/*
 * Draws a scrollable time line of audio with a time bar, a selection and a cursor, and lets the
 * mouse move, select, scrub and drag on it. Positions are tenths of a second; fLeft is the one at
 * the left edge and fPositionsPerPixel the scale. Property changes run Render, which paints
 * fPicture and asks OnRequestData for the plot values, and paintEvent then copies that picture and
 * adds the cursor on the copy. The cursor object's setters do not store values themselves once the
 * constructor has connected them, but pass them to the control. Mouse events edit the selection
 * through fAnchorMark and fEndMark, which persist between drags.
 */
#include "reelhouse/app/TimeLineDraw.h"

#include <QContextMenuEvent>
#include <QDrag>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cstdlib>

#include "client/classic/FormatStringProcs.h"
#include "platform/time/DateFormat.h"

namespace tw {

namespace {

// Indexed by the time scale, so kTimeLineMaxScale may not exceed the last index, 13. At 1 a pixel
// is a tenth of a second and 100 pixels are 10 seconds; at 1440 they are 4 hours.
constexpr int kPositionsPerPixel[] = {1, 2, 3, 6, 12, 30, 60, 120, 180, 240, 360, 720, 1080, 1440};
constexpr int kLabelStep = 100;  // pixels between labels
constexpr int kTolerance = 10;   // pixels

// The bar's tile: a light strip with a long tick at its left edge and a
// short one every ten pixels.
QImage LabelTile(bool centre) {
  // The width must equal kLabelStep, since RenderLabels lays the tiles side by side and expects a
  // long tick at each label step.
  QImage img(100, TTimeLineDraw::kBarHeight, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&img);
  QLinearGradient g(0, 0, 0, img.height());
  g.setColorAt(0, centre ? QColor(250, 226, 200) : QColor(236, 238, 226));
  g.setColorAt(1, centre ? QColor(214, 178, 150) : QColor(190, 194, 176));
  p.fillRect(img.rect(), g);
  p.setPen(QColor(60, 62, 56));
  p.drawLine(0, 0, 0, 14);
  for (int x = 10; x < 100; x += 10) p.drawLine(x, 0, x, x == 50 ? 9 : 5);
  p.setPen(QColor(255, 255, 255, 160));
  p.drawLine(0, img.height() - 1, 99, img.height() - 1);
  return img;
}

}  // namespace

// Gives 0 for a scale outside the table. The result is used as a divisor, so callers check the
// scale first.
int TimeLinePositionsPerPixel(int Scale) {
  return Scale >= 0 && Scale <= kTimeLineMaxScale ? kPositionsPerPixel[Scale] : 0;
}

// ---- The cursor ----

void TTimeLineDisplayCursorInfo::SetPosition(int v) {
  // With a handler connected the value is only passed on, and the handler must write fPosition
  // itself. The other setters work the same way.
  if (v == fPosition) return;
  if (OnCursorPosition)
    OnCursorPosition(*this, v);
  else
    fPosition = v;
}

void TTimeLineDisplayCursorInfo::SetColor(QColor v) {
  if (v == fColor) return;
  if (OnCursorColor)
    OnCursorColor(*this, v);
  else
    fColor = v;
}

void TTimeLineDisplayCursorInfo::SetActive(bool v) {
  if (v == fActive) return;
  if (OnCursorState)
    OnCursorState(*this, v);
  else
    fActive = v;
}

void TTimeLineDisplayCursorInfo::SetAlwaysVisible(bool v) {
  if (v == fAlwaysVisible) return;
  if (OnCursorAlwaysVisibleState)
    OnCursorAlwaysVisibleState(*this, v);
  else
    fAlwaysVisible = v;
}

// ---- The control ----

TTimeLineDraw::TTimeLineDraw(QWidget* parent)
    : QWidget(parent),
      fPicture(kPictureWidth, kPictureHeight, QImage::Format_RGB32),
      fLabelStrip(kPictureWidth, kBarHeight, QImage::Format_RGB32),
      fTile(LabelTile(false)),
      fCenterTile(LabelTile(true)),
      fPlot(kPictureWidth, 127) {
  setObjectName("TimeLineDraw");
  // Tells Qt not to clear the background, so paintEvent has to cover the area below the picture
  // too.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Move events are needed without a pressed button, to show the sizing cursor near the
  // selection's edges.
  setMouseTracking(true);
  fPicture.fill(fBackGround);
  fLabelStrip.fill(Qt::white);
  fLabelFont = font();
  fPositionsPerPixel = TimeLinePositionsPerPixel(fTimeScale);
  fCursor.OnCursorState = [this](TTimeLineDisplayCursorInfo&, bool v) { CursorState(v); };
  fCursor.OnCursorAlwaysVisibleState = [this](TTimeLineDisplayCursorInfo&, bool v) { CursorAlwaysVisibleState(v); };
  fCursor.OnCursorPosition = [this](TTimeLineDisplayCursorInfo&, int p) { CursorPosition(p); };
  fCursor.OnCursorColor = [this](TTimeLineDisplayCursorInfo&, QColor c) { CursorColor(c); };
}

TTimeLineDraw::~TTimeLineDraw() = default;

// ---- Geometry ----

int TTimeLineDraw::PositionAt(int x) const {
  // -1 means left of the control and -2 right of it. Callers test for a negative result before
  // using it as a position; x equal to the width still counts as inside.
  if (x < 0) return -1;
  if (x > width()) return -2;
  return x * fPositionsPerPixel + fLeft;
}

// Uses the same two codes as PositionAt. The division rounds down: with fLeft 0 and 3 positions
// per pixel, position 7 lies in pixel 2.
int TTimeLineDraw::PixelAt(int Position) const {
  if (Position < fLeft) return -1;
  const int x = (Position - fLeft) / fPositionsPerPixel;
  return x > width() ? -2 : x;
}

bool TTimeLineDraw::IsVisible(int Position) const {
  return PositionAt(0) <= Position && Position <= PositionAt(width());
}

int TTimeLineDraw::RenderHeight() const { return height() > kPictureHeight ? 226 : height(); }

// Row 0 is the top, so larger values lie higher. With 200 rows above the bar, 172 gives row 64,
// 128 row 99 and 84 row 133.
int TTimeLineDraw::PlotRow(int Value) const {
  const int bar = fShowTimeBar ? kBarHeight : 0;
  return (RenderHeight() - bar) * (255 - Value) / 256;
}

// The position the view is set by: the left edge, or the middle in centre mode. LeftFor converts
// back.
int TTimeLineDraw::DisplayPosition() const { return fLeft + (fCenterPosition ? VisibleSpan() / 2 : 0); }

int TTimeLineDraw::LeftFor(int displayPosition) const {
  int v = std::min(displayPosition, fMaxLength);
  if (fCenterPosition) v -= VisibleSpan() / 2;
  // Near the beginning the middle can not be reached: with a span of 1000 in centre mode, asking
  // for 300 gives left 0, and DisplayPosition then reads 500.
  return std::max(v, 0);
}

void TTimeLineDraw::SetLeft(int left, bool force) {
  // Force is for changes of scale or mode, where the picture is outdated even if the left edge
  // stays the same.
  if (left == fLeft && !force) return;
  fLeft = left;
  RenderAndPaint();
}

void TTimeLineDraw::SetDisplayPosition(int v) { SetLeft(LeftFor(v), false); }

void TTimeLineDraw::SetTimeScale(int v) {
  if (v < 0 || v > kTimeLineMaxScale || v == fTimeScale) return;
  const int keep = DisplayPosition();
  fTimeScale = v;
  fPositionsPerPixel = TimeLinePositionsPerPixel(v);
  SetLeft(LeftFor(keep), true);
}

void TTimeLineDraw::SetCenterPosition(bool v) {
  if (v == fCenterPosition) return;
  // Has to be read before fCenterPosition changes, because DisplayPosition depends on it.
  const int keep = DisplayPosition();
  fCenterPosition = v;
  SetLeft(LeftFor(keep), true);
}

void TTimeLineDraw::SetMaxLength(int v) {
  fMaxLength = std::max(v, 0);
  RenderAndPaint();
}

void TTimeLineDraw::SetSelectedStart(int v) {
  // -1 stands for no selection.
  if (v < 0) v = -1;
  if (v > fMaxLength) v = fMaxLength;
  fSelectedStart = v;
  // The length gives way, not the start: with a maximum of 1000, a start of 800 cuts a length of
  // 300 to 200. Set the start before the length, since each is limited by the other's current
  // value.
  if (v >= 0 && v + fSelectedLength > fMaxLength) fSelectedLength = std::max(0, fMaxLength - v);
  fAnchorMark = std::max(v, 0);
  fEndMark = fAnchorMark + fSelectedLength;
  RenderAndPaint();
}

void TTimeLineDraw::SetSelectedLength(int v) {
  // Limited to what remains after the start. The marks are then reset so that a later mouse drag
  // works from these edges.
  fSelectedLength = std::clamp(v, 0, std::max(0, fMaxLength - std::max(fSelectedStart, 0)));
  fAnchorMark = std::max(fSelectedStart, 0);
  fEndMark = fAnchorMark + fSelectedLength;
  RenderAndPaint();
}

void TTimeLineDraw::SetBackGround(QColor v) {
  fBackGround = v;
  RenderAndPaint();
}
void TTimeLineDraw::SetSelectColor(QColor v) {
  fSelectColor = v;
  RenderAndPaint();
}
void TTimeLineDraw::SetPlotColor(QColor v) {
  fPlotColor = v;
  RenderAndPaint();
}
void TTimeLineDraw::SetMarkerColor(QColor v) {
  fMarkerColor = v;
  RenderAndPaint();
}
void TTimeLineDraw::SetShowTimeBar(bool v) {
  fShowTimeBar = v;
  RenderAndPaint();
}
void TTimeLineDraw::SetUseUtcTime(bool v) {
  fUseUtcTime = v;
  Refresh();
}
void TTimeLineDraw::SetLabelFont(const QFont& f) {
  fLabelFont = f;
  update();
}

void TTimeLineDraw::SetTimeBarLabelStartDateTime(DayTime v) {
  // A start of 0 makes the labels plain running times without a day name.
  fLabelStart = std::max(v, 0.0);
  Refresh();
}

void TTimeLineDraw::Refresh() { RenderAndPaint(); }

void TTimeLineDraw::RenderAndPaint() {
  Render();
  update();
}

// ---- Cursor ----

void TTimeLineDraw::CursorState(bool v) {
  // Writes the field directly; going through SetActive would call this handler again without end.
  // The cursor is not part of fPicture, so a repaint is enough.
  fCursor.fActive = v;
  update();
}

void TTimeLineDraw::CursorColor(QColor c) {
  fCursor.fColor = c;
  if (fCursor.fActive) PlaceCursor();
  update();
}

void TTimeLineDraw::CursorAlwaysVisibleState(bool v) {
  fCursor.fAlwaysVisible = v;
  if (fCursor.fActive) PlaceCursor();
}

void TTimeLineDraw::PlaceCursor() {
  const int p = fCursor.fPosition;
  // CursorPosition ignores a position equal to the present one. Clearing it first makes the call
  // take effect and scroll the cursor into view where that is wanted.
  fCursor.fPosition = -1;
  CursorPosition(p);
}

void TTimeLineDraw::CursorPosition(int p) {
  if (p < 0 || p == fCursor.fPosition) return;
  // Stored even while the cursor is inactive, so it appears in the right place once activated.
  fCursor.fPosition = p;
  if (!fCursor.fActive) return;
  if (IsVisible(p) || !fCursor.fAlwaysVisible || width() <= 0) {
    update();
    return;
  }
  // Scrolls so that the cursor lands three quarters across when it lies ahead of the display
  // position, and one quarter across when behind. With a span of 800 and no centring, a cursor at
  // 5000 beyond the right edge gives left 4400, which puts it 600 in.
  const int S = VisibleSpan();
  int v;
  if (p >= DisplayPosition())
    v = fCenterPosition ? p - 2 * S / 8 : p - 3 * S / 4;
  else
    v = fCenterPosition ? p + S / 4 : p - S / 4;
  SetDisplayPosition(std::max(v, 0));
  // Needed because SetLeft paints nothing when the left edge is unchanged, for instance at the
  // limits.
  update();
}

// ---- Rendering ----

std::string TTimeLineDraw::LabelText(int Position) const {
  // A day has 864000 tenths of a second, so position 36000 is one hour. Negative positions count
  // by their distance, and the minus sign is put in front at the end.
  DayTime t = fLabelStart + std::abs(Position) / 864000.0;
  if (fUseUtcTime) t = UtcToLocalDateTime(t);
  std::string text = FormatDateTime(fLabelStart > 0 ? "hh:nn:ss -- ddd" : "hh:nn:ss", t);
  return Position < 0 ? "-" + text : text;
}

void TTimeLineDraw::RequestData(int W) {
  if (!OnRequestData) {
    // 127 lies below the level that Render treats as audio, so no band is drawn.
    std::fill(fPlot.begin(), fPlot.begin() + W, 127);
    return;
  }
  int count = W;
  // Asks for nothing past the end: with left 9000, 500 pixels of 12 and a maximum of 12000, only
  // 250 values are requested. The others keep the 128 filled in below, which also draws nothing.
  if (fLeft + W * fPositionsPerPixel > fMaxLength) count = std::max(0, (fMaxLength - fLeft) / fPositionsPerPixel);
  count = std::min(count, W);
  std::fill(fPlot.begin(), fPlot.begin() + W, 128);
  if (count > 0) OnRequestData(*this, fLeft, count, fPositionsPerPixel, fPlot.data());
}

void TTimeLineDraw::RenderLabels(int W) {
  fLabels.clear();
  fLabelStrip.fill(Qt::white);
  const int step = kLabelStep * fPositionsPerPixel;
  // Rounds down to a tick at or before the left edge, so firstX is zero or negative and the cut
  // tile is still drawn. With left 1250 and 6 positions per pixel, the step is 600, the tick 1200
  // and firstX -8.
  int position = fLeft / step * step;
  const int firstX = (position - fLeft) / fPositionsPerPixel;
  QPainter p(&fLabelStrip);
  for (int x = firstX; x < kPictureWidth; x += fTile.width()) p.drawImage(x, 0, fTile);
  p.setFont(fLabelFont);
  p.setPen(Qt::black);
  p.setBackgroundMode(Qt::TransparentMode);
  const QFontMetrics fm(fLabelFont);
  const int baseline = 16 + fm.ascent();
  // A label at every tick where the labels fit between the ticks; where
  // they are wider (a day name after the time), at every second or third
  // tick, so that labels keep a gap between them. The labelled ticks stay
  // on multiples of their step, so they do not jump while scrolling.
  int widest = 0;
  for (int x = firstX, at = position; x < W; x += kLabelStep, at += step)
    widest = std::max(widest, fm.horizontalAdvance(QString::fromStdString(LabelText(at))));
  const int gap = std::max(8, fm.horizontalAdvance(QStringLiteral("  ")));
  // Rounds up to whole ticks: a label of 130 pixels with a gap of 8 needs every second tick.
  const int every = std::max(1, (widest + gap + kLabelStep - 1) / kLabelStep);
  const int labelStep = every * step;
  position = fLeft / labelStep * labelStep;
  for (int x = (position - fLeft) / fPositionsPerPixel; x < W; x += every * kLabelStep, position += labelStep) {
    const std::string text = LabelText(position);
    p.drawText(x, baseline, QString::fromStdString(text));
    fLabels.emplace_back(x, text);
  }
}

void TTimeLineDraw::Render() {
  const int H = RenderHeight(), W = std::min(width(), kPictureWidth);
  // Noted before the early return, so that paintEvent does not try again at each paint of an empty
  // control.
  fRenderedSize = size();
  if (H <= 0 || W <= 0) return;
  const int bar = fShowTimeBar ? kBarHeight : 0;
  QPainter p(&fPicture);
  // Later layers cover earlier ones: background, middle line, selection, audio, centre line and
  // time bar.
  p.fillRect(0, 0, W, H, fBackGround);
  p.setPen(fMarkerColor);
  p.drawLine(0, (H - bar) / 2, W - 1, (H - bar) / 2);

  // The selection's visible part.
  const int span = W * fPositionsPerPixel;
  // True when the selection overlaps the visible span. The ends are then cut to the picture, and
  // an empty selection draws nothing.
  if (fSelectedStart >= 0 && fSelectedStart <= fLeft + span && fSelectedStart + fSelectedLength >= fLeft) {
    const int x1 = std::max(0, (fSelectedStart - fLeft) / fPositionsPerPixel);
    const int x2 = std::min(W, (fSelectedStart + fSelectedLength - fLeft) / fPositionsPerPixel);
    if (x2 > x1) p.fillRect(x1, 0, x2 - x1, H, fSelectColor);
  }

  // The plot: runs of pixels with audio, as a band between the rows of 84 and 172.
  RequestData(W);
  const int top = PlotRow(172), bottom = PlotRow(84), none = PlotRow(128);
  for (int x = 0; x < W;) {
    // Rows are compared, not values, so the height decides how fine the test is: with 100 rows,
    // 129 shares row 49 with 128 and counts as silent, while with 200 rows it counts as audio.
    if (PlotRow(fPlot[static_cast<size_t>(x)]) >= none) {
      ++x;
      continue;
    }
    // Starts on a pixel already known to have audio, so the run has at least one pixel and the
    // outer loop moves on.
    int end = x;
    while (end < W && PlotRow(fPlot[static_cast<size_t>(end)]) < none) ++end;
    p.fillRect(x, top, end - x, bottom - top, fPlotColor);
    x = end;
  }

  RenderLabels(W);
  if (fCenterPosition) {
    p.setPen(fMarkerColor);
    p.drawLine(W / 2, 0, W / 2, H - bar);
  }
  if (fShowTimeBar) p.drawImage(0, H - bar, fLabelStrip, 0, 0, W, bar);
}

void TTimeLineDraw::paintEvent(QPaintEvent*) {
  if (fRenderedSize != size()) {
    // A new size changes the span, so the left edge is brought back within its limits before
    // rendering. Doing this here instead of in resizeEvent renders once for several resizes in a
    // row.
    fLeft = LeftFor(DisplayPosition());
    Render();
  }
  const int H = RenderHeight();
  // The cursor goes onto a copy, as drawing it into fPicture would leave old lines behind when it
  // moves.
  QImage frame = fPicture.copy(0, 0, kPictureWidth, std::max(H, 1));
  if (fCursor.fActive && H > 0) {
    const int x = PixelAt(fCursor.fPosition);
    if (fCursor.fPosition >= 0 && x >= 0) {
      QPainter c(&frame);
      // Exclusive or mixes the cursor's colour with what lies beneath, so the line stands out from
      // both the plot and the background.
      c.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
      c.setPen(fCursor.fColor);
      c.drawLine(x, 0, x, H - (fShowTimeBar ? kBarHeight : 0) - 1);
    }
  }
  QPainter p(this);
  if (height() > H) p.fillRect(0, H, width(), height() - H, palette().window());
  p.drawImage(0, 0, frame);
}

void TTimeLineDraw::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (OnResize) OnResize(*this);
}

// ---- Mouse ----

void TTimeLineDraw::mousePressEvent(QMouseEvent* event) {
  const int x = static_cast<int>(event->position().x());
  if (event->button() == Qt::LeftButton) {
    fAnchorGrabbed = fEndGrabbed = false;
    if (OnScrubStart) {
      OnScrubStart(*this);
      fScrubbing = true;
    }
    if (fMaxLength > 0) {
      const int p = PositionAt(x);
      fPressed = true;
      fPressPoint = event->position().toPoint();
      fLastX = x;
      fMarking = false;
      if (p >= 0) {
        fCursor.SetPosition(p);
        const int T = kTolerance * fPositionsPerPixel;
        const int end = fSelectedStart + fSelectedLength;
        // Inside means at least 10 pixels from both edges. At 6 positions per pixel, a selection
        // from 1000 to 2000 can be dragged from 1060 to 1940, and nearer the edges the press
        // adjusts it.
        const bool insideSelection = fSelectedStart >= 0 && p >= fSelectedStart + T && p <= end - T;
        if (!(fAllowDrag && insideSelection) && fMouseSelect) {
          // A press well outside both edges, or without a selection, starts a new one; otherwise
          // the existing one is kept for resizing. An fEndMark of 0 tells mouseMoveEvent that the
          // selection is new.
          if (fSelectedStart < 0 || (p < fSelectedStart - T && p < end - T) || (p > fSelectedStart + T && p > end + T)) {
            fSelectedStart = p;
            fSelectedLength = 0;
            fAnchorMark = p;
            fEndMark = 0;
          }
          fMarking = true;
        }
      }
      RenderAndPaint();
    }
  }
  if (OnMouseDown) OnMouseDown(*this, event->button(), event->position().toPoint());
}

void TTimeLineDraw::mouseMoveEvent(QMouseEvent* event) {
  const int x = static_cast<int>(event->position().x());
  const int T = kTolerance * fPositionsPerPixel;
  if (fSelectedStart >= 0 && fMouseSelect) {
    const int p = PositionAt(x);
    const int end = fSelectedStart + fSelectedLength;
    fSizing = p >= 0 && (std::abs(p - fSelectedStart) <= T || std::abs(p - end) <= T);
    setCursor(fSizing ? Qt::SizeHorCursor : Qt::ArrowCursor);
    if (fSizing && fScrubbing && OnScrubPlay) OnScrubPlay(*this, p);
  }
  if (fMarking) {
    const int b = PositionAt(x);
    if (b > fMaxLength) return;
    if (fSizing && b >= 0) {
      // The anchor is tested first, so it wins when a short selection has both edges within reach.
      // A grabbed edge stays grabbed until the next press.
      if (std::abs(b - fAnchorMark) <= T && !fEndGrabbed)
        fAnchorGrabbed = true;
      else if (std::abs(b - fEndMark) <= T)
        fEndGrabbed = true;
    }
    if (b == -2 && fAutoScroll) {
      // Scrolls by 100 pixels only when the pointer has moved outwards by more than one pixel
      // since the last step, so holding it still does not scroll.
      if (x > fLastX + 1) {
        SetDisplayPosition(DisplayPosition() + kLabelStep * fPositionsPerPixel);
        fLastX = x;
      }
    } else if (b == -1 && fAutoScroll) {
      if (x < fLastX - 1 && DisplayPosition() > 0) {
        SetDisplayPosition(DisplayPosition() - kLabelStep * fPositionsPerPixel);
        fLastX = x;
      }
    } else if (b >= 0) {
      fCursor.SetPosition(b);
      // The edge that stays put while the other follows the mouse. Dragging the anchor of 1000 to
      // 2000 down to 700 fixes 2000 and gives start 700 and length 1300. If the end mark lies
      // before the anchor and neither edge is grabbed, the selection stays as it is.
      int fixed = fAnchorMark;
      bool keep = false;
      if (fEndMark == 0)
        fixed = fAnchorMark;
      else if (fAnchorGrabbed)
        fixed = fEndMark;
      else if (fEndMark < fAnchorMark && !fEndGrabbed)
        keep = true;
      if (!keep) {
        fSelectedStart = std::min(b, fixed);
        fSelectedLength = std::abs(b - fixed);
        if (fSelectedStart + fSelectedLength > fMaxLength) fSelectedLength = fMaxLength - fSelectedStart;
      }
      RenderAndPaint();
    }
    return;
  }
  if (fAllowDrag && fPressed && (event->buttons() & Qt::LeftButton)) {
    const QPoint d = event->position().toPoint() - fPressPoint;
    // Only a mostly level move of more than 10 pixels starts a drag. fPressed is cleared first, so
    // that one press starts one drag.
    if (std::abs(d.x()) > kTolerance && std::abs(d.y()) < kTolerance) {
      fPressed = false;
      StartDrag();
    }
  }
}

void TTimeLineDraw::mouseReleaseEvent(QMouseEvent* event) {
  const int x = static_cast<int>(event->position().x());
  if (event->button() == Qt::LeftButton) {
    fPressed = false;
    if (fScrubbing) {
      if (OnScrubEnd) OnScrubEnd(*this);
      fScrubbing = false;
    }
    if (fMarking) {
      int mark = PositionAt(x);
      // Released outside the control, the last cursor position counts instead.
      if (mark < 0) mark = std::max(fCursor.fPosition, 0);
      fEndMark = std::min(mark, fMaxLength);
      // The anchor becomes the edge opposite the release point: after the drag to 700 above, the
      // end mark is 700 and the anchor 2000, ready for the next resize.
      if (fEndMark == fSelectedStart)
        fAnchorMark = fSelectedStart + fSelectedLength;
      else if (fEndMark == fSelectedStart + fSelectedLength)
        fAnchorMark = fSelectedStart;
      fCursor.SetPosition(fEndMark);
      // A release at the maximum extends the selection exactly to the end, and SetSelectedLength
      // puts both marks back in order.
      if (fEndMark < fMaxLength)
        RenderAndPaint();
      else
        SetSelectedLength(fMaxLength - fSelectedStart);
      fMarking = false;
    }
  }
  if (OnMouseUp) OnMouseUp(*this, event->button(), event->position().toPoint());
}

void TTimeLineDraw::contextMenuEvent(QContextMenuEvent* event) {
  if (PopupMenu) PopupMenu->popup(event->globalPos());
}

void TTimeLineDraw::StartDrag() {
  // Qt deletes the drag object after the operation, and the drag owns its data, so neither is
  // deleted here. The cursor position travels as decimal text.
  auto* drag = new QDrag(this);
  auto* data = new QMimeData;
  data->setText(QString::number(fCursor.fPosition));
  drag->setMimeData(data);
  drag->exec(Qt::CopyAction | Qt::MoveAction);
}

}  // namespace tw
