#pragma once
// Small helpers for painters: font sizes in pixels of the paint device (the
// device may be a widget or an image of any resolution) and text widths.
#include <QString>

class QPainter;

namespace tw {

// The painter's font at a size of `pixels` device pixels.
void SetFontPixelSize(QPainter& painter, double pixels);
// The size of the painter's font in device pixels.
double FontPixelSize(const QPainter& painter);
// The width of a text in the painter's font, in device pixels.
double TextWidth(const QPainter& painter, const QString& text);

}  // namespace tw
