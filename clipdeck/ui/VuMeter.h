#pragma once
// The player's stereo level meter, painted onto any canvas: two bars lit in
// green, yellow and red up to the current level, each with a 2-pixel mark at
// the highest of the last ten readings. The bars are copied from bitmaps that
// are rendered once per size, colour or layout.
#include <QImage>

#include "clipdeck/ui/Gradient.h"
#include "shared/util/MaxLevel.h"

class QPainter;

namespace tw {

class TNLEVUMeter {
 public:
  static constexpr int kFullScale = 32767;
  static constexpr int kPeakReadings = 10;

  TNLEVUMeter();

  void SetSize(float newWidth, float newHeight);
  float Height() const { return fHeight; }
  void SetHeight(float value);
  float Width() const { return fWidth; }
  void SetWidth(float value);
  TAlphaColor BgColor() const { return fBgColor; }
  void SetBgColor(TAlphaColor value);
  // False: the left bar above the right one; true: side by side.
  bool DrawSideBySide() const { return fDrawSideBySide; }
  void SetDrawSideBySide(bool value);

  // Levels 0..32767.
  void Draw(QPainter& canvas, float x, float y, int leftLevel, int rightLevel, bool drawBackGround);
  // Both bars unlit over the background, no peak marks; the peaks are forgotten.
  void DrawStopped(QPainter& canvas, float x, float y);

  // How many times the bitmaps were rendered (diagnostics).
  int RenderCount() const { return fRenderCount; }

 private:
  // Takes a new property value; a change marks the bitmaps for rendering.
  template <class T>
  void Change(T& field, T value);
  void RegenerateImages();
  void DrawLevelBar(QPainter& canvas, int level, float top, float left);
  void DrawPeakMark(QPainter& canvas, int level, float top, float left);
  int LitLength(int level) const;

  bool fRegenGradients = true;
  bool fDrawSideBySide = false;
  float fHeight = 60;
  float fWidth = 100;
  TAlphaColor fBgColor = 0xFF808080;
  QImage fBackGroundImage;
  QImage fFullOnImage;
  QImage fFullOffImage;
  TMaxStereoLevel MaxLevel{kPeakReadings};
  float CellHeight = 0;
  float CellWidth = 0;
  int fRenderCount = 0;
};

}  // namespace tw
