/*
 * Paints the player's pictures in memory with QPainter, from fixed coordinates and colours, so no
 * image files are loaded. Icons start from a transparent pixmap made by Blank, while tiles, meter
 * pictures and the about picture fill their whole area first. The two meter pictures take their
 * base colour from SchemeColour, which keeps a scheme's background and bar matched. The functions
 * share no state and can be called in any order, once the QGuiApplication that QPixmap needs
 * exists.
 */
#include "reelhouse/app/ReelhouseImages.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <cmath>

#include "platform/ui/Painting.h"

namespace tw {

namespace {

QPixmap Blank(int w, int h) {
  QPixmap pm(w, h);
  // A new QPixmap has undefined contents, so it must be cleared before shapes are drawn that leave
  // parts of it open.
  pm.fill(Qt::transparent);
  return pm;
}

// MeterBackground darkens this colour and MeterLevel lightens it, so a change here shifts both.
// Idle takes the default branch.
QColor SchemeColour(TMeterScheme s) {
  switch (s) {
    case TMeterScheme::Live: return QColor(60, 110, 190);
    case TMeterScheme::Archive: return QColor(70, 150, 80);
    default: return QColor(120, 122, 126);
  }
}

}  // namespace

// Coordinates ending in .5 centre the one pixel pen on a pixel row or column, which keeps straight
// edges sharp under antialiasing. Any level outside 0 to 3 gets the clock.
QPixmap TreeLevelImage(int Level) {
  QPixmap pm = Blank(16, 16);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(40, 44, 52), 1));
  switch (Level) {
    case 0: {  // a channel: a small loudspeaker
      p.setBrush(QColor(0, 128, 128));
      p.drawPolygon(QPolygonF({{2, 6}, {6, 6}, {10, 2}, {10, 14}, {6, 10}, {2, 10}}));
      // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. This one
      // runs from -60 to +60 degrees, a sound wave open towards the loudspeaker.
      p.drawArc(QRectF(9, 4, 5, 8), -60 * 16, 120 * 16);
      break;
    }
    case 1:  // a year: a closed book
      p.setBrush(QColor(150, 90, 50));
      p.drawRect(QRectF(3.5, 2.5, 9, 11));
      break;
    case 2:  // a month: a calendar sheet
      p.setBrush(Qt::white);
      p.drawRect(QRectF(2.5, 3.5, 11, 10));
      // The red band begins at 3, just inside the outline whose pen covers 2 to 3, so the frame
      // stays visible around it.
      p.fillRect(QRectF(3, 4, 10, 3), QColor(200, 60, 50));
      break;
    case 3:  // a week: seven strokes
      p.setBrush(QColor(231, 235, 210));
      p.drawRect(QRectF(1.5, 4.5, 13, 7));
      // The strokes stand at 3, 4.7 and so on up to 13.2, inside the box that ends at 14.5.
      for (int i = 0; i < 7; ++i) p.drawLine(QPointF(3 + i * 1.7, 6), QPointF(3 + i * 1.7, 10));
      break;
    default:  // a day: a clock
      p.setBrush(QColor(250, 240, 200));
      p.drawEllipse(QRectF(2.5, 2.5, 11, 11));
      p.drawLine(QPointF(8, 8), QPointF(8, 4.5));
      p.drawLine(QPointF(8, 8), QPointF(10.5, 9));
  }
  return pm;
}

QIcon ToolImage(TToolImage Image) {
  QPixmap pm = Blank(20, 20);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(30, 34, 40), 1.2));
  const QColor accent(0, 128, 128);
  // Draws a triangle 9 wide and 12 high whose left edge is at x, with the tip to the right or to
  // the left. It uses the painter's current pen and brush.
  auto triangle = [&](double x, bool right) {
    p.drawPolygon(right ? QPolygonF({{x, 4}, {x + 9, 10}, {x, 16}}) : QPolygonF({{x + 9, 4}, {x, 10}, {x + 9, 16}}));
  };
  // The accent is the fill unless a case sets its own brush, so a new case needs no setup for it.
  p.setBrush(accent);
  switch (Image) {
    case TToolImage::Connect:
      p.drawEllipse(QRectF(3, 7, 6, 6));
      p.drawEllipse(QRectF(11, 7, 6, 6));
      p.drawLine(QPointF(9, 10), QPointF(11, 10));
      break;
    case TToolImage::Refresh:
      p.setBrush(Qt::NoBrush);
      // The arc covers 300 degrees from 30 on, leaving a gap at the right; the arrowhead sits at
      // its upper end.
      p.drawArc(QRectF(4, 4, 12, 12), 30 * 16, 300 * 16);
      p.setBrush(accent);
      p.drawPolygon(QPolygonF({{15, 2}, {16, 8}, {11, 6}}));
      break;
    case TToolImage::NewPlayer:
      p.setBrush(Qt::white);
      p.drawRect(QRectF(2.5, 4.5, 15, 12));
      p.fillRect(QRectF(3, 5, 15, 3), accent);
      break;
    case TToolImage::ZoomIn:
    case TToolImage::ZoomOut:
      p.setBrush(Qt::white);
      p.drawEllipse(QRectF(2.5, 2.5, 11, 11));
      p.drawLine(QPointF(12, 12), QPointF(17, 17));
      p.drawLine(QPointF(5, 8), QPointF(11, 8));
      // Both zoom images share the lens and the minus; the second stroke turns it into a plus.
      if (Image == TToolImage::ZoomIn) p.drawLine(QPointF(8, 5), QPointF(8, 11));
      break;
    case TToolImage::Track:
      p.drawLine(QPointF(10, 2), QPointF(10, 18));
      triangle(11, true);
      break;
    case TToolImage::Play: triangle(6, true); break;
    case TToolImage::Stop: p.drawRect(QRectF(5, 5, 10, 10)); break;
    case TToolImage::Replay:
      triangle(2, false);
      triangle(10, false);
      break;
    case TToolImage::Monitor:
      p.setBrush(QColor(200, 50, 40));
      p.drawEllipse(QRectF(5, 5, 10, 10));
      break;
    // The bar at the left stands for the in point. The triangle of GoIn points at the bar and that
    // of PreviewIn away from it.
    case TToolImage::SetIn:
    case TToolImage::GoIn:
    case TToolImage::PreviewIn:
      p.drawRect(QRectF(4, 3, 2, 14));
      if (Image == TToolImage::GoIn) triangle(8, false);
      if (Image == TToolImage::PreviewIn) triangle(8, true);
      if (Image == TToolImage::SetIn) p.drawLine(QPointF(6, 10), QPointF(16, 10));
      break;
    // The mirror image of the in group, with the bar at the right and the triangle directions
    // reversed.
    case TToolImage::SetOut:
    case TToolImage::GoOut:
    case TToolImage::PreviewOut:
      p.drawRect(QRectF(14, 3, 2, 14));
      if (Image == TToolImage::GoOut) triangle(3, true);
      if (Image == TToolImage::PreviewOut) triangle(3, false);
      if (Image == TToolImage::SetOut) p.drawLine(QPointF(4, 10), QPointF(14, 10));
      break;
    case TToolImage::Extract:
      p.setBrush(Qt::white);
      p.drawRect(QRectF(4.5, 2.5, 11, 15));
      p.setBrush(accent);
      p.drawPolygon(QPolygonF({{7, 9}, {13, 9}, {10, 14}}));
      break;
    case TToolImage::VolumeUp:
    case TToolImage::VolumeDown:
      p.drawPolygon(QPolygonF({{2, 8}, {5, 8}, {9, 4}, {9, 16}, {5, 12}, {2, 12}}));
      p.drawLine(QPointF(12, 10), QPointF(18, 10));
      if (Image == TToolImage::VolumeUp) p.drawLine(QPointF(15, 7), QPointF(15, 13));
      break;
    case TToolImage::Markers:
      p.drawPolygon(QPolygonF({{5, 3}, {15, 3}, {15, 17}, {10, 13}, {5, 17}}));
      break;
  }
  return QIcon(pm);
}

QPixmap BackgroundTile() {
  QPixmap pm(64, 64);
  QPainter p(&pm);
  QLinearGradient g(0, 0, 64, 64);
  g.setColorAt(0, QColor(214, 218, 200));
  g.setColorAt(1, QColor(200, 204, 186));
  p.fillRect(pm.rect(), g);
  p.setPen(QColor(190, 194, 176));
  // The three diagonals lie where x + y is 63, 31 and 95. Repeated every 64 pixels they meet
  // across the tile edges as unbroken stripes 32 pixels apart, so the size and the end points must
  // change together.
  p.drawLine(0, 63, 63, 0);
  p.drawLine(0, 31, 31, 0);
  p.drawLine(32, 63, 63, 32);
  return pm;
}

QPixmap MeterBackground(TMeterScheme Scheme) {
  QPixmap pm(kMeterWidth, kMeterHeight);
  QPainter p(&pm);
  // Qt's darker divides the brightness by the factor over 100: 2.6 for the ground, 1.5 for the
  // lines, which therefore show up lighter.
  p.fillRect(pm.rect(), SchemeColour(Scheme).darker(260));
  p.setPen(SchemeColour(Scheme).darker(150));
  for (int y = 4; y < kMeterHeight; y += 8) p.drawLine(2, y, kMeterWidth - 3, y);
  p.setPen(QColor(20, 20, 20));
  // An outline covers one pixel more than the width and height given, hence the -1 to keep the
  // right and lower edge inside the picture.
  p.drawRect(0, 0, kMeterWidth - 1, kMeterHeight - 1);
  return pm;
}

QPixmap MeterLevel(TMeterScheme Scheme) {
  QPixmap pm(kMeterBarWidth, kMeterHeight);
  QPainter p(&pm);
  // The gradient runs upwards, so 0 is the bottom. With 96 rows the yellow lies 24 rows below the
  // top and red at the very top.
  QLinearGradient g(0, kMeterHeight, 0, 0);
  const QColor base = SchemeColour(Scheme).lighter(130);
  g.setColorAt(0, base);
  g.setColorAt(0.75, QColor(230, 210, 60));
  g.setColorAt(1, QColor(220, 50, 40));
  p.fillRect(pm.rect(), g);
  p.setPen(QColor(0, 0, 0, 90));
  // A translucent line in every fourth row splits the bar into segments of three lit rows.
  for (int y = 3; y < kMeterHeight; y += 4) p.drawLine(0, y, kMeterBarWidth - 1, y);
  return pm;
}

QPixmap AboutPicture() {
  QPixmap pm(420, 200);
  QPainter p(&pm);
  QLinearGradient g(0, 0, 420, 200);
  g.setColorAt(0, QColor(231, 235, 210));
  g.setColorAt(1, QColor(168, 172, 157));
  p.fillRect(pm.rect(), g);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0, 128, 128), 3));
  QPainterPath wave;
  wave.moveTo(20, 70);
  // The slower sine swells and shrinks the faster one. The curve stays within 25 pixels of row 70.
  for (int x = 20; x <= 400; x += 4) wave.lineTo(x, 70 + 25 * std::sin(x / 18.0) * std::sin(x / 70.0));
  p.drawPath(wave);
  QFont f("sans");
  f.setBold(true);
  p.setFont(f);
  // The size comes after setFont, which would otherwise replace the font and its size.
  SetFontPixelSize(p, 30);
  p.setPen(QColor(40, 44, 52));
  p.drawText(QRectF(20, 8, 380, 40), Qt::AlignLeft | Qt::AlignVCenter, "QUV Sentrova");
  return pm;
}

QPixmap CreditsTile() {
  QPixmap pm(48, 48);
  QPainter p(&pm);
  // The same colour value as kPanelColour. The circle keeps 8 pixels from each edge, so circles of
  // adjoining tiles do not touch.
  p.fillRect(pm.rect(), QColor(249, 245, 237));
  p.setPen(QColor(236, 230, 216));
  p.drawEllipse(8, 8, 32, 32);
  return pm;
}

}  // namespace tw
