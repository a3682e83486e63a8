#pragma once
// Small helpers for painters: font sizes in pixels of the paint device (the
// device may be a widget or an image of any resolution), text widths and a
// saved painter state.
#include <QPainter>
#include <QString>

namespace tw {

// The painter's font at a size of `pixels` device pixels.
void SetFontPixelSize(QPainter& painter, double pixels);
// The size of the painter's font in device pixels.
double FontPixelSize(const QPainter& painter);
// The width of a text in the painter's font, in device pixels.
double TextWidth(const QPainter& painter, const QString& text);

// Saves the painter's state and restores it at the end of the scope, also
// when the painting fails.
class ScopedPainterState {
 public:
  explicit ScopedPainterState(QPainter& painter) : fPainter(painter) { fPainter.save(); }
  ~ScopedPainterState() { fPainter.restore(); }
  ScopedPainterState(const ScopedPainterState&) = delete;
  ScopedPainterState& operator=(const ScopedPainterState&) = delete;

 private:
  QPainter& fPainter;
};

}  // namespace tw
