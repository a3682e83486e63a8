/*
 * Sets and measures fonts in device pixels, converting to and from points by the device's vertical
 * resolution.
 */
#include "platform/ui/Painting.h"

#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPainter>
#include <algorithm>

namespace tw {

namespace {
double DeviceDpi(const QPainter& painter) {
  const QPaintDevice* device = painter.device();
  int dpi = device ? device->logicalDpiY() : 96;
  return dpi > 0 ? dpi : 96;
}
}  // namespace

void SetFontPixelSize(QPainter& painter, double pixels) {
  QFont font = painter.font();
  // A point is 1/72 inch: 20 pixels at 96 dpi give 15 points. The floor keeps the size above zero,
  // as Qt requires.
  font.setPointSizeF(std::max(pixels, 0.5) * 72.0 / DeviceDpi(painter));
  painter.setFont(font);
}

double FontPixelSize(const QPainter& painter) {
  const QFont& font = painter.font();
  // Qt gives -1 here for a font set in points.
  if (font.pixelSize() > 0) return font.pixelSize();
  return font.pointSizeF() * DeviceDpi(painter) / 72.0;
}

double TextWidth(const QPainter& painter, const QString& text) {
  QFontMetricsF metrics(painter.font(), painter.device());
  return metrics.horizontalAdvance(text);
}

}  // namespace tw
