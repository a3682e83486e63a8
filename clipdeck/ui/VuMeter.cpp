/*
 * Paints a stereo meter by copying parts of two bars rendered in advance, one bright and one dark.
 * The setters just mark a change, and the next Draw renders the bitmaps before using them. Both
 * bars have the same size and colour zones, so they can be swapped at any column without a visible
 * shift. Each Draw also feeds the peak memory, so how long a peak mark stays depends on the number
 * of paints and not on time.
 */
#include "clipdeck/ui/VuMeter.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace tw {

namespace {

constexpr float kYellowFrom = 0.5f;
constexpr float kRedFrom = 0.79432f;  // -2 dB of full scale

// Under the default rounding mode halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4.
int RoundToInt(double v) { return static_cast<int>(std::nearbyint(v)); }

// Copies the columns from `fromColumn` to the right edge of `source` onto the
// same columns of `target`.
void CopyColumns(QImage& target, const QImage& source, int fromColumn) {
  int width = std::min(target.width(), source.width()) - fromColumn;
  if (width <= 0) return;
  QPainter painter(&target);
  // Source mode replaces the pixels, alpha included, instead of blending the new zone with the one
  // beneath.
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  QRect columns(fromColumn, 0, width, std::min(target.height(), source.height()));
  painter.drawImage(columns, source, columns);
}

// A bar in three zones: green, yellow from half the width, red from 0.79432.
void RenderBar(QImage& bar, QImage& scratch, int width, int height, TAlphaColor green, TAlphaColor yellow,
               TAlphaColor red) {
  // Each zone is painted over the right part of the one before, so the order green, yellow, red
  // matters. On a 98-pixel bar yellow starts at column 49 and red at 78. The scratch image must
  // already have the bar's size.
  PrepareBitmap(bar, width, height, green);
  TColorShades s = ColorShades(green);
  FillBitmapTwoGradients(bar, s.Light, s.Base, 0.4f, s.Dark);
  s = ColorShades(yellow);
  FillBitmapTwoGradients(scratch, s.Light, s.Base, 0.4f, s.Dark);
  CopyColumns(bar, scratch, RoundToInt(bar.width() * kYellowFrom));
  s = ColorShades(red);
  FillBitmapTwoGradients(scratch, s.Light, s.Base, 0.4f, s.Dark);
  CopyColumns(bar, scratch, RoundToInt(bar.width() * kRedFrom));
}

}  // namespace

TNLEVUMeter::TNLEVUMeter() = default;

template <class T>
void TNLEVUMeter::Change(T& field, T value) {
  // An equal value leaves the flag alone, so setting the same size before every paint costs no
  // rendering.
  if (field == value) return;
  field = value;
  fRegenGradients = true;
}

void TNLEVUMeter::SetSize(float newWidth, float newHeight) {
  Change(fWidth, newWidth);
  Change(fHeight, newHeight);
}

void TNLEVUMeter::SetHeight(float value) { Change(fHeight, value); }
void TNLEVUMeter::SetWidth(float value) { Change(fWidth, value); }
void TNLEVUMeter::SetBgColor(TAlphaColor value) { Change(fBgColor, value); }
void TNLEVUMeter::SetDrawSideBySide(bool value) { Change(fDrawSideBySide, value); }

void TNLEVUMeter::RegenerateImages() {
  ++fRenderCount;
  // The default 100 by 60 meter gives stacked cells of 98 by 28, or 48 by 58 side by side. The
  // halved dimension is kept at 1 or more.
  if (fDrawSideBySide) {
    CellHeight = fHeight - 2;
    CellWidth = std::max(fWidth * 0.5f - 2, 1.0f);
  } else {
    CellHeight = std::max(fHeight * 0.5f - 2, 1.0f);
    CellWidth = fWidth - 2;
  }
  const int cellW = RoundToInt(CellWidth);
  const int cellH = RoundToInt(CellHeight);
  QImage scratch;
  PrepareBitmap(scratch, cellW, cellH, 0xFF000000);
  RenderBar(fFullOnImage, scratch, cellW, cellH, 0xFF00FF00, 0xFFFFFF00, 0xFFFF0000);
  RenderBar(fFullOffImage, scratch, cellW, cellH, 0xFF006400, 0xFF808000, 0xFF8B0000);

  // A sunken frame around a raised face.
  const int meterW = RoundToInt(fWidth);
  const int meterH = RoundToInt(fHeight);
  PrepareBitmap(fBackGroundImage, meterW, meterH, fBgColor);
  TColorShades s = ColorShades(fBgColor);
  FillBitmapTwoGradients(fBackGroundImage, s.Dark, s.Base, 0.5f, s.Light);
  if (CellWidth > 4) {
    QImage face;
    PrepareBitmap(face, meterW - 4, meterH, fBgColor);
    FillBitmapTwoGradients(face, s.Light, s.Base, 0.5f, s.Dark);
    QPainter painter(&fBackGroundImage);
    painter.drawImage(QPoint(2, 2), face);
    // Too small a meter is rendered again at every paint.
    fRegenGradients = false;
  }
}

// With a CellWidth of 98, full scale gives 94 and level 16384 gives 47. Below a CellWidth of 4 the
// result turns negative, so the callers limit it.
int TNLEVUMeter::LitLength(int level) const {
  return RoundToInt(static_cast<double>(level) / kFullScale * (CellWidth - 4));
}

// Takes the columns left of the lit length from the bright bar and the rest from the dark one,
// each from its own position, so the colours stay in place. A part of zero width is skipped.
void TNLEVUMeter::DrawLevelBar(QPainter& canvas, int level, float top, float left) {
  const int barW = fFullOnImage.width();
  const int barH = fFullOnImage.height();
  const int length = std::clamp(LitLength(level), 0, barW);
  if (length > 0) canvas.drawImage(QRectF(left, top, length, barH), fFullOnImage, QRectF(0, 0, length, barH));
  if (length < barW)
    canvas.drawImage(QRectF(left + length, top, barW - length, barH), fFullOffImage,
                     QRectF(length, 0, barW - length, barH));
}

// Copies the last two lit columns for the peak, so the mark has the colour of its zone: position
// 47 draws columns 45 and 46. A zero peak draws nothing.
void TNLEVUMeter::DrawPeakMark(QPainter& canvas, int level, float top, float left) {
  const int position = std::min(LitLength(level), fFullOnImage.width());
  if (position <= 0) return;
  const int from = std::max(position - 2, 0);
  const int barH = fFullOnImage.height();
  canvas.drawImage(QRectF(left + from, top, position - from, barH), fFullOnImage,
                   QRectF(from, 0, position - from, barH));
}

void TNLEVUMeter::Draw(QPainter& canvas, float x, float y, int leftLevel, int rightLevel, bool drawBackGround) {
  // Has to come first, since rendering also sets CellWidth and CellHeight, which place the bars
  // below.
  if (fBackGroundImage.isNull() || fRegenGradients) RegenerateImages();
  if (fBackGroundImage.isNull()) return;
  // Added before the marks are drawn, so the current level already counts towards the peak.
  MaxLevel.AddReading(leftLevel, rightLevel);
  if (drawBackGround) canvas.drawImage(QPointF(x, y), fBackGroundImage);
  float left = x + 2;
  float top = y + 2;
  DrawLevelBar(canvas, leftLevel, top, left);
  DrawPeakMark(canvas, MaxLevel.LeftMax(), top, left);
  // At the default size the second bar starts at y + 31 when stacked, or at x + 51 side by side.
  if (fDrawSideBySide)
    left += CellWidth + 1;
  else
    top += CellHeight + 1;
  DrawLevelBar(canvas, rightLevel, top, left);
  DrawPeakMark(canvas, MaxLevel.RightMax(), top, left);
}

void TNLEVUMeter::DrawStopped(QPainter& canvas, float x, float y) {
  // Cleared before the paint so that no old peak is drawn, and again after it because Draw has
  // added a zero reading of its own.
  MaxLevel.Clear();
  Draw(canvas, x, y, 0, 0, true);
  MaxLevel.Clear();
}

}  // namespace tw
