/*
 * Paints the browser's icons in code instead of loading them. Tree icons are drawn as 16 by 16
 * tiles on one fuchsia sheet, which is then cut up in the same row order, so a tile's place in the
 * table becomes its index in the list. The reserved file icons are drawn one by one on the same
 * background and scaled to the list's size; in both cases the fuchsia is masked out at the end.
 * File icons are painted straight onto a transparent pixmap and need no mask. Pixmaps are used
 * throughout, so the Qt GUI application must exist first.
 */
#include "reelhouse/browser/BrowserImages.h"

#include <QBitmap>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tw {

// The index returned is the icon's key from then on: icons are only appended here, so the order of
// the calls decides the numbering.
int TImageList::Add(const QIcon& Icon) {
  fIcons.push_back(Icon);
  return Count() - 1;
}

QIcon TImageList::Icon(int Index) const {
  // An index outside the list, such as -1, gives a null icon, which Qt draws as nothing.
  if (Index < 0 || Index >= Count()) return QIcon();
  return fIcons[static_cast<size_t>(Index)];
}

namespace {

// Marks the transparent pixels. A tile that painted in exactly this colour would get holes there.
const QColor kFuchsia(255, 0, 255);

// The kinds of tile on the sheet.
enum class Shape { Folder, OpenFolder, Globe, Server, Queue, Store, Audio, Fax, Picture, Cast, Ftp, Gear, Search, Page };

struct Tile {
  Shape shape;
  QColor colour;
};

// One entry per image index, in the order the tree uses them.
const Tile kTiles[kTreeImageCount] = {
    {Shape::Folder, QColor(200, 170, 90)},  // 0 share in a list
    {Shape::Page, QColor(40, 90, 160)},     // 1
    {Shape::OpenFolder, QColor(220, 180, 60)},  // 2 open folder
    {Shape::Folder, QColor(220, 180, 60)},  // 3 folder
    {Shape::Folder, QColor(200, 150, 40)},  // 4 file share
    {Shape::Server, QColor(30, 110, 190)},  // 5 site
    {Shape::Queue, QColor(40, 150, 80)},    // 6 wire queue
    {Shape::Page, QColor(120, 120, 200)},   // 7
    {Shape::Audio, QColor(170, 60, 160)},   // 8 audio list
    {Shape::Store, QColor(50, 130, 130)},   // 9 store folder
    {Shape::Audio, QColor(200, 90, 190)},   // 10 audio folder
    {Shape::Globe, QColor(30, 150, 200)},   // 11 remote site
    {Shape::Gear, QColor(110, 110, 110)},   // 12
    {Shape::Cast, QColor(200, 80, 40)},     // 13
    {Shape::Fax, QColor(90, 90, 140)},      // 14 fax list
    {Shape::Fax, QColor(120, 120, 170)},    // 15
    {Shape::Picture, QColor(60, 160, 60)},  // 16 picture container
    {Shape::Store, QColor(60, 100, 170)},   // 17
    {Shape::Audio, QColor(150, 40, 40)},    // 18
    {Shape::Search, QColor(60, 60, 60)},    // 19 search results
    {Shape::Store, QColor(40, 120, 120)},   // 20 store
    {Shape::OpenFolder, QColor(40, 120, 120)},  // 21 open store
    {Shape::Page, QColor(150, 150, 60)},    // 22
    {Shape::Audio, QColor(190, 120, 30)},   // 23 audio automation
    {Shape::Page, QColor(80, 160, 160)},    // 24
    {Shape::Page, QColor(160, 80, 80)},     // 25
    {Shape::OpenFolder, QColor(100, 60, 150)},  // 26 open ftp
    {Shape::Ftp, QColor(100, 60, 150)},     // 27 ftp
    {Shape::Cast, QColor(220, 100, 40)},    // 28 cast
    {Shape::Server, QColor(120, 120, 120)}, // 29 local resources
    {Shape::Globe, QColor(200, 150, 40)},   // 30 web folder
    {Shape::Store, QColor(80, 80, 180)},    // 31 container
    {Shape::Gear, QColor(40, 100, 160)},    // 32 xml-rpc
    {Shape::Cast, QColor(160, 60, 120)},    // 33 cast archive
    {Shape::Page, QColor(60, 60, 160)},     // 34
    {Shape::Page, QColor(60, 160, 60)},     // 35
};

// Draws one tile with its top left corner at x, y. Nothing clips it, so a new shape must keep to 0
// to 15 both ways or it would mark the next tile on the sheet. With the 1-pixel pen a rectangle
// covers one pixel more than its width and height: drawRect(1, 4, 13, 9) reaches from 1 to 14
// across and from 4 to 13 down.
void DrawTile(QPainter& p, const Tile& t, int x, int y) {
  // The shift, pen and brush set below must not carry over to the next tile, whose own shift would
  // otherwise add to this one.
  p.save();
  p.translate(x, y);
  p.setPen(QPen(t.colour.darker(160), 1));
  p.setBrush(t.colour);
  switch (t.shape) {
    case Shape::Folder:
      p.drawRect(1, 4, 13, 9);
      p.drawRect(1, 2, 5, 2);
      break;
    case Shape::OpenFolder:
      p.drawRect(1, 4, 12, 9);
      // The front is painted after the back and covers part of it; the lighter fill keeps the two
      // apart.
      p.setBrush(t.colour.lighter(130));
      p.drawPolygon(QPolygon({QPoint(3, 7), QPoint(15, 7), QPoint(13, 13), QPoint(1, 13)}));
      break;
    case Shape::Globe:
      p.drawEllipse(1, 1, 13, 13);
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(5, 1, 5, 13);
      p.drawLine(1, 7, 14, 7);
      break;
    case Shape::Server:
      p.drawRect(3, 1, 9, 13);
      p.setPen(Qt::white);
      p.drawLine(5, 4, 10, 4);
      p.drawLine(5, 7, 10, 7);
      break;
    case Shape::Queue:
      // Each bar is 4 pixels high with its outline, so steps of 4 stack them without a gap: rows 2
      // to 5, 6 to 9 and 10 to 13.
      for (int i = 0; i < 3; ++i) p.drawRect(2 + i, 2 + 4 * i, 11, 3);
      break;
    case Shape::Store:
      // The order makes the cylinder: the body hides the lower half of the top ellipse, and the
      // bottom ellipse then covers the body's lower edge.
      p.drawEllipse(2, 1, 11, 4);
      p.drawRect(2, 3, 11, 10);
      p.drawEllipse(2, 11, 11, 4);
      break;
    case Shape::Audio:
      p.drawEllipse(2, 9, 5, 5);
      p.drawEllipse(9, 8, 5, 5);
      p.drawLine(7, 11, 7, 2);
      p.drawLine(14, 10, 14, 1);
      p.drawLine(7, 2, 14, 1);
      break;
    case Shape::Fax:
      p.drawRect(1, 6, 14, 8);
      p.setBrush(Qt::white);
      p.drawRect(4, 1, 8, 6);
      break;
    case Shape::Picture:
      p.setBrush(Qt::white);
      p.drawRect(1, 2, 14, 12);
      p.setBrush(t.colour);
      p.drawPolygon(QPolygon({QPoint(2, 13), QPoint(7, 6), QPoint(10, 10), QPoint(12, 8), QPoint(14, 13)}));
      break;
    case Shape::Cast:
      p.drawEllipse(5, 5, 6, 6);
      p.setBrush(Qt::NoBrush);
      // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock: this
      // starts at 30 degrees and spans 120, so both arcs sit above the dot.
      p.drawArc(2, 2, 12, 12, 30 * 16, 120 * 16);
      p.drawArc(0, 0, 16, 16, 30 * 16, 120 * 16);
      break;
    case Shape::Ftp:
      p.drawRect(1, 4, 13, 9);
      p.setPen(Qt::white);
      p.drawLine(4, 8, 11, 8);
      p.drawLine(9, 6, 11, 8);
      p.drawLine(9, 10, 11, 8);
      break;
    case Shape::Gear:
      p.drawEllipse(2, 2, 12, 12);
      p.setBrush(Qt::white);
      p.drawEllipse(6, 6, 4, 4);
      break;
    case Shape::Search:
      p.setBrush(Qt::white);
      p.drawEllipse(1, 1, 9, 9);
      p.setPen(QPen(t.colour, 2));
      p.drawLine(9, 9, 14, 14);
      break;
    case Shape::Page:
      p.setBrush(Qt::white);
      p.drawRect(3, 1, 10, 13);
      p.setPen(t.colour);
      // Gives lines at 4, 7 and 10; the next, 13, would be past the limit.
      for (int ly = 4; ly <= 11; ly += 3) p.drawLine(5, ly, 11, ly);
      break;
  }
  p.restore();
}

// The image has no alpha channel, so the mask is what makes the background transparent. Only
// pixels of exactly the key colour match, so the drawing must not blend its edges into it.
QIcon IconFromImage(const QImage& image) {
  QPixmap pm = QPixmap::fromImage(image);
  pm.setMask(pm.createMaskFromColor(kFuchsia, Qt::MaskInColor));
  return QIcon(pm);
}

}  // namespace

QImage DefaultTreeImagesSheet() {
  // Four columns by nine rows, room for 36 tiles. More entries would need a taller sheet, as the
  // loader takes its count from the sheet's size.
  QImage sheet(64, 144, QImage::Format_RGB32);
  sheet.fill(kFuchsia);
  QPainter p(&sheet);
  // Fills row by row: tile 14 goes to column 2, row 3, at 32, 48.
  for (int i = 0; i < kTreeImageCount; ++i) DrawTile(p, kTiles[i], (i % 4) * 16, (i / 4) * 16);
  return sheet;
}

void LoadDefaultTreeImages(TImageList& List) {
  const QImage sheet = DefaultTreeImagesSheet();
  // Rows must be the outer loop to match the order of drawing. The icons get the indexes of the
  // table only when the list is empty at the start.
  for (int row = 0; row < sheet.height() / 16; ++row)
    for (int col = 0; col < sheet.width() / 16; ++col) List.Add(IconFromImage(sheet.copy(col * 16, row * 16, 16, 16)));
}

void LoadReservedFileImages(TImageList& List) {
  const int s = List.Size();
  // Draws at 16 by 16 whatever the list's size, so that the painting code can use the tile
  // coordinates.
  auto make = [s](auto draw) {
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(kFuchsia);
    QPainter p(&image);
    // Smoothed edges would mix with the fuchsia and stay behind as a pink fringe, since the mask
    // takes exact matches only.
    p.setRenderHint(QPainter::Antialiasing, false);
    draw(p);
    p.end();
    // The default scaling picks existing pixels and blends none, so the key colour survives it.
    // Masking therefore can come last.
    return IconFromImage(image.scaled(s, s));
  };
  List.Add(make([](QPainter& p) { DrawTile(p, Tile{Shape::Folder, QColor(220, 180, 60)}, 0, 0); }));  // <DIRECTORY>
  List.Add(make([](QPainter& p) {  // Sort_ASC
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(80, 80, 80));
    p.drawPolygon(QPolygon({QPoint(3, 11), QPoint(13, 11), QPoint(8, 4)}));
  }));
  List.Add(make([](QPainter& p) {  // Sort_DESC
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(80, 80, 80));
    p.drawPolygon(QPolygon({QPoint(3, 5), QPoint(13, 5), QPoint(8, 12)}));
  }));
  List.Add(make([](QPainter& p) { DrawTile(p, Tile{Shape::Audio, QColor(170, 60, 160)}, 0, 0); }));  // AudioAttachment
}

QIcon DrawFileIcon(const std::string& Text, int ShellIndex, int Size) {
  QPixmap pm(Size, Size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  // Spreads neighbouring indexes over the colour wheel: 1 gives hue 47, 2 gives 94, 8 gives 376 -
  // 360 = 16. As 47 and 360 share no factor, indexes from 0 up repeat a hue only after 360 steps.
  const QColor colour = QColor::fromHsv((ShellIndex * 47) % 360, 140, 190);
  p.setPen(QPen(colour.darker(170), 1));
  p.setBrush(Qt::white);
  const int m = Size / 8;
  // The extra 1 leaves room for the outline: at size 32 the margin is 4 and the width 23, which
  // covers pixels 4 to 27 and leaves 4 free on the right.
  p.drawRect(m, 0, Size - 2 * m - 1, Size - 1);
  p.setBrush(colour);
  p.drawRect(m, Size / 2, Size - 2 * m - 1, Size / 2 - 1);
  // The text is a quarter of the size high, so below 24 it would have fewer than 6 pixels and is
  // left out.
  if (Size >= 24 && !Text.empty()) {
    QFont f = p.font();
    f.setPixelSize(Size / 4);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    // Cut after the conversion from UTF-8, so a character of several bytes isn't split in the
    // middle of them.
    p.drawText(QRect(m, Size / 2, Size - 2 * m, Size / 2), Qt::AlignCenter, QString::fromStdString(Text).left(4));
  }
  // Painting has to end before the pixmap is copied into the icon.
  p.end();
  return QIcon(pm);
}

}  // namespace tw
