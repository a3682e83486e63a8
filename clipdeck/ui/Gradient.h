#pragma once
// Gradient routines for the player's painted bitmaps: prepared bitmaps,
// scaled colours and their light and dark shades, and vertical linear
// gradients over a band or the whole height of a bitmap.
#include <QImage>
#include <QRgb>

namespace tw {

// 32-bit alpha, red, green, blue (most significant byte first).
using TAlphaColor = QRgb;

struct TColorShades {
  TAlphaColor Light = 0;
  TAlphaColor Dark = 0;
  TAlphaColor Base = 0;
};

// Makes `bitmap` a bitmap of width x height (each at least 2) cleared to
// `color`; an existing bitmap of another size is made anew.
void PrepareBitmap(QImage& bitmap, int width, int height, TAlphaColor color);
// Red, green and blue multiplied by `factor`, rounded and kept in 0..255;
// alpha unchanged.
TAlphaColor ScaleColor(TAlphaColor color, float factor);
// Light (x 1.33), dark (x 0.67) and the colour itself.
TColorShades ColorShades(TAlphaColor color);
// Fills the band top..bottom over the full width, running from color1 at the
// band's top to color2 at its bottom.
void FillLinearGradient(QImage& bitmap, TAlphaColor color1, TAlphaColor color2, float top, float bottom);
// Two gradients over top..bottom: topColor to middleColor down to the middle
// (topPosition + split x (bottom - topPosition)), then on to bottomColor.
void FillTwoGradients(QImage& bitmap, TAlphaColor topColor, TAlphaColor middleColor, float split, float bottom,
                      float topPosition, TAlphaColor bottomColor);
// The two gradients over the bitmap's whole height.
void FillBitmapTwoGradients(QImage& bitmap, TAlphaColor topColor, TAlphaColor middleColor, float split,
                            TAlphaColor bottomColor);

}  // namespace tw
