/*
 * Paints the pictures of a channel display in code: a tile base, small status icons, state lamps,
 * and a meter's background and bar. Each function draws one fixed-size pixmap and returns it by
 * value, so a caller can paint them once and keep them. The two that take an index treat it as a
 * row of a constant colour table.
 */
#include "watchpost/app/MonitorImages.h"

#include <QLinearGradient>
#include <QPainter>

#include "platform/ui/Painting.h"

namespace tw {

namespace {
// Shared by the meter background and the bar so that both have the same pixel rows.
constexpr int kMeterHeight = 72;
}

QPixmap MonitorTileBase() {
  QPixmap pm(210, 130);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, 130);
  g.setColorAt(0, QColor(92, 104, 120));
  g.setColorAt(1, QColor(44, 52, 64));
  p.setPen(QPen(QColor(20, 24, 30), 2));
  p.setBrush(g);
  // The 2-pixel pen is centred on the outline, so the 1-pixel inset keeps the whole border inside
  // the pixmap.
  p.drawRoundedRect(QRectF(1, 1, 208, 128), 10, 10);
  // The caption strip.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(230, 232, 220));
  p.drawRoundedRect(QRectF(16, 14, 178, 22), 4, 4);
  // The names of the lamps.
  p.setPen(QColor(235, 235, 235));
  QFont f("arial");
  f.setBold(true);
  p.setFont(f);
  SetFontPixelSize(p, 12);
  const char* names[3] = {"Rec", "Arc", "Dly"};
  // Rows start at y 41, 67 and 93; each is 22 high, as a state lamp is, leaving gaps of 4.
  for (int k = 0; k < 3; ++k)
    p.drawText(QRectF(52, 41 + 26 * k, 50, 22), Qt::AlignVCenter | Qt::AlignLeft, names[k]);
  return pm;
}

QPixmap MonitorSmallIcon(int index) {
  static const QColor colours[kMonitorSmallIconCount] = {QColor(128, 128, 128), QColor(40, 170, 60),
                                                         QColor(230, 200, 40), QColor(210, 40, 40)};
  QPixmap pm(26, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(30, 30, 30), 1));
  // An index outside the table falls back to entry 0, grey.
  p.setBrush(colours[index >= 0 && index < kMonitorSmallIconCount ? index : 0]);
  p.drawRoundedRect(QRectF(1.5, 1.5, 23, 13), 3, 3);
  return pm;
}

QPixmap MonitorStateLamp(int index) {
  struct Lamp {
    QColor Colour;
    const char* Text;
  };
  static const Lamp lamps[kMonitorStateLampCount] = {
      {QColor(96, 96, 96), "STOPPED"}, {QColor(40, 180, 60), "RUNNING"}, {QColor(230, 200, 40), "WAITING"},
      {QColor(210, 40, 40), "ERROR"},  {QColor(70, 110, 200), ""},       {QColor(240, 140, 30), "SILENT"}};
  // Out of range gives the "STOPPED" lamp.
  const Lamp& l = lamps[index >= 0 && index < kMonitorStateLampCount ? index : 0];
  QPixmap pm(88, 22);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, 22);
  g.setColorAt(0, l.Colour.lighter(140));
  g.setColorAt(1, l.Colour.darker(120));
  p.setPen(QPen(QColor(20, 20, 20), 1));
  p.setBrush(g);
  // The half-pixel offset puts the 1-pixel outline on whole pixels, keeping it sharp under
  // antialiasing.
  p.drawRoundedRect(QRectF(0.5, 0.5, 87, 21), 5, 5);
  p.setPen(Qt::white);
  QFont f("arial");
  f.setBold(true);
  p.setFont(f);
  SetFontPixelSize(p, 11);
  p.drawText(QRectF(0, 0, 88, 22), Qt::AlignCenter, l.Text);
  return pm;
}

QPixmap MonitorMeterBackground() {
  QPixmap pm(24, kMeterHeight);
  pm.fill(QColor(16, 20, 16));
  QPainter p(&pm);
  p.setPen(QColor(60, 70, 60));
  for (int y = 0; y < kMeterHeight; y += 6) p.drawLine(0, y, 23, y);
  return pm;
}

QPixmap MonitorMeterBar() {
  QPixmap pm(11, kMeterHeight);
  QPainter p(&pm);
  QLinearGradient g(0, 0, 0, kMeterHeight);
  g.setColorAt(0, QColor(230, 30, 30));
  // Yellow lies at 0.25 x 72 = 18 pixels from the top, so red stays confined to the highest
  // levels.
  g.setColorAt(0.25, QColor(240, 220, 40));
  g.setColorAt(1, QColor(40, 200, 60));
  // Covers the entire pixmap, which has no earlier fill.
  p.fillRect(QRect(0, 0, 11, kMeterHeight), g);
  p.setPen(QColor(0, 0, 0, 90));
  for (int y = 0; y < kMeterHeight; y += 3) p.drawLine(0, y, 10, y);
  return pm;
}

}  // namespace tw
