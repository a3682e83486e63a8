/*
 * Prepares images and paints vertical colour runs into them. The two-part fills split their band
 * at a middle position and hand each half to the single gradient fill, which does the painting.
 */
#include "clipdeck/ui/Gradient.h"

#include <QLinearGradient>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace tw {

void PrepareBitmap(QImage& bitmap, int width, int height, TAlphaColor color) {
  width = std::max(width, 2);
  height = std::max(height, 2);
  // A bitmap that already has the right size keeps its format; just a new one is made as
  // premultiplied ARGB.
  if (bitmap.isNull() || bitmap.width() != width || bitmap.height() != height)
    bitmap = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
  bitmap.fill(QColor::fromRgba(color));
}

TAlphaColor ScaleColor(TAlphaColor color, float factor) {
  auto scale = [factor](int channel) {
    // Ties go to the even neighbour, as the platform's rounding does.
    double v = std::nearbyint(static_cast<double>(channel) * static_cast<double>(factor));
    // A bright channel saturates instead of wrapping: 200 x 1.33 is 266 and becomes 255.
    return static_cast<int>(std::clamp(v, 0.0, 255.0));
  };
  return qRgba(scale(qRed(color)), scale(qGreen(color)), scale(qBlue(color)), qAlpha(color));
}

TColorShades ColorShades(TAlphaColor color) {
  return {ScaleColor(color, 1.33f), ScaleColor(color, 0.67f), color};
}

void FillLinearGradient(QImage& bitmap, TAlphaColor color1, TAlphaColor color2, float top, float bottom) {
  // An empty or reversed band paints nothing, so a split of 0 or 1 simply drops one of the two
  // halves.
  if (bitmap.isNull() || bottom <= top) return;
  QPainter painter(&bitmap);
  QLinearGradient gradient(0, top, 0, bottom);
  gradient.setColorAt(0, QColor::fromRgba(color1));
  gradient.setColorAt(1, QColor::fromRgba(color2));
  // Source mode replaces the pixels, alpha included, where the default would blend with what is
  // there.
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.fillRect(QRectF(0, top, bitmap.width(), bottom - top), gradient);
}

void FillTwoGradients(QImage& bitmap, TAlphaColor topColor, TAlphaColor middleColor, float split, float bottom,
                      float topPosition, TAlphaColor bottomColor) {
  // With a split of 0.25 over 0..200 the middle lies at 50.
  float middle = topPosition + split * (bottom - topPosition);
  FillLinearGradient(bitmap, topColor, middleColor, topPosition, middle);
  FillLinearGradient(bitmap, middleColor, bottomColor, middle, bottom);
}

void FillBitmapTwoGradients(QImage& bitmap, TAlphaColor topColor, TAlphaColor middleColor, float split,
                            TAlphaColor bottomColor) {
  FillTwoGradients(bitmap, topColor, middleColor, split, static_cast<float>(bitmap.height()), 0, bottomColor);
}

}  // namespace tw
