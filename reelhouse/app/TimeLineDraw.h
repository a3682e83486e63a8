#pragma once
// The classic player's time line: one day (or any span) of a channel as a
// horizontal strip with a plot of where audio exists, a cursor line for the
// play position, an optional selection and a bar of time labels along the
// bottom. It knows nothing of the logger: it asks its owner for one plot
// value per pixel (OnRequestData) and reports mouse scrubbing through events.
//
// Positions are whole tenths of a second (a day is 864000); position 0 is
// the moment TimeBarLabelStartDateTime. The zoom (TimeScale) gives the
// positions per pixel: 1, 2, 3, 6, 12, 30, 60, 120, 180, 240, 360, 720,
// 1080, 1440 for the scales 0 to 13, so 100 pixels span 10 seconds at the
// first and 4 hours at the last.
//
// The strip is rendered into an off-screen picture (2560 × 256) whenever
// something it shows changes; a paint copies it and draws the cursor over
// it (exclusive or, in the paint event). A control taller than 256 pixels
// renders 226 rows.
#include <QColor>
#include <QImage>
#include <QPoint>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/time/Clock.h"

class QMenu;

namespace tw {

enum TTimeLinePlotHorScales : int {
  wphs1 = 0,
  wphs2,
  wphs3,
  wphs6,
  wphs12,
  wphs30,
  wphs60,
  wphs120,
  wphs180,
  wphs240,
  wphs360,
  wphs720,
  wphs1080,
  wphs1440,
};
inline constexpr int kTimeLineMaxScale = wphs1440;
// Positions per pixel of a scale (0 outside 0 .. 13).
int TimeLinePositionsPerPixel(int Scale);

class TTimeLineDraw;

// The play-position line. Setting a property to its value does nothing;
// otherwise the matching event, when assigned, is called with the new value
// instead of storing it (the time line assigns all four to itself).
class TTimeLineDisplayCursorInfo {
 public:
  int Position() const { return fPosition; }
  void SetPosition(int v);
  QColor Color() const { return fColor; }
  void SetColor(QColor v);
  bool Active() const { return fActive; }
  void SetActive(bool v);
  bool AlwaysVisible() const { return fAlwaysVisible; }
  void SetAlwaysVisible(bool v);

  std::function<void(TTimeLineDisplayCursorInfo& Sender, bool Value)> OnCursorState;
  std::function<void(TTimeLineDisplayCursorInfo& Sender, bool Value)> OnCursorAlwaysVisibleState;
  std::function<void(TTimeLineDisplayCursorInfo& Sender, int Value)> OnCursorPosition;
  std::function<void(TTimeLineDisplayCursorInfo& Sender, QColor Value)> OnCursorColor;

 private:
  friend class TTimeLineDraw;
  int fPosition = -1;
  QColor fColor = Qt::white;
  bool fActive = false;
  bool fAlwaysVisible = false;
};

// (Sender, CurrentPosition, SamplesRequired, SamplesPerPixel, PlotData): the
// owner writes SamplesRequired values, the one of pixel i for the position
// CurrentPosition + i × SamplesPerPixel. Above 128 means audio.
using TTimeLineDisplayRequestData =
    std::function<void(TTimeLineDraw& Sender, int CurrentPosition, int SamplesRequired, int SamplesPerPixel,
                       uint8_t* PlotData)>;
using TScrubProc = std::function<void(TTimeLineDraw& Sender)>;
using TScrubPlayProc = std::function<void(TTimeLineDraw& Sender, int PlayPosition)>;
// A mouse button went down or up on the control, after the control's own handling.
using TTimeLineMouseProc = std::function<void(TTimeLineDraw& Sender, Qt::MouseButton Button, QPoint At)>;

class TTimeLineDraw : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kPictureWidth = 2560;
  static constexpr int kPictureHeight = 256;
  static constexpr int kBarHeight = 30;

  explicit TTimeLineDraw(QWidget* parent = nullptr);
  ~TTimeLineDraw() override;

  // ---- Properties ----
  bool AllowDrag() const { return fAllowDrag; }
  void SetAllowDrag(bool v) { fAllowDrag = v; }
  bool AutoScroll() const { return fAutoScroll; }
  void SetAutoScroll(bool v) { fAutoScroll = v; }
  QColor BackGround() const { return fBackGround; }
  void SetBackGround(QColor v);
  TTimeLineDisplayCursorInfo& Cursor() { return fCursor; }
  QColor SelectColor() const { return fSelectColor; }
  void SetSelectColor(QColor v);
  QColor PlotColor() const { return fPlotColor; }
  void SetPlotColor(QColor v);
  QColor MarkerColor() const { return fMarkerColor; }
  void SetMarkerColor(QColor v);
  // The position at the left edge, or at the centre with CenterPosition.
  int DisplayPosition() const;
  void SetDisplayPosition(int v);
  int TimeScale() const { return fTimeScale; }
  // Scales above 13 (and below 0) are ignored; the display position stays.
  void SetTimeScale(int v);
  bool ShowTimeBar() const { return fShowTimeBar; }
  void SetShowTimeBar(bool v);
  int MaxLength() const { return fMaxLength; }
  void SetMaxLength(int v);
  bool CenterPosition() const { return fCenterPosition; }
  void SetCenterPosition(bool v);
  int SelectedStart() const { return fSelectedStart; }
  void SetSelectedStart(int v);
  int SelectedLength() const { return fSelectedLength; }
  void SetSelectedLength(int v);
  bool MouseSelect() const { return fMouseSelect; }
  void SetMouseSelect(bool v) { fMouseSelect = v; }
  bool Marking() const { return fMarking; }
  bool UseUtcTime() const { return fUseUtcTime; }
  void SetUseUtcTime(bool v);
  DayTime TimeBarLabelStartDateTime() const { return fLabelStart; }
  void SetTimeBarLabelStartDateTime(DayTime v);
  void SetLabelFont(const QFont& f);
  const QFont& LabelFont() const { return fLabelFont; }

  TTimeLineDisplayRequestData OnRequestData;
  TScrubProc OnScrubStart;
  TScrubProc OnScrubEnd;
  TScrubPlayProc OnScrubPlay;
  TTimeLineMouseProc OnMouseDown;
  TTimeLineMouseProc OnMouseUp;
  // The control's size changed.
  std::function<void(TTimeLineDraw& Sender)> OnResize;
  // Shown on a right click (rebuilt by its owner as it opens).
  QMenu* PopupMenu = nullptr;

  // ---- Geometry ----
  int PositionsPerPixel() const { return fPositionsPerPixel; }
  int ClientWidth() const { return width(); }
  // -1 left of the control, -2 right of it, else the position of pixel x.
  int PositionAt(int x) const;
  // -1 left of the view, -2 right of it, else the pixel of the position.
  int PixelAt(int Position) const;
  bool IsVisible(int Position) const;
  // The left edge.
  int LeftPosition() const { return fLeft; }

  // Renders anew at the same left edge.
  void Refresh();

  // ---- What the last rendering made (for tests and screenshots) ----
  const QImage& Picture() const { return fPicture; }
  // The rows rendered: the client height, or 226 for a control taller than 256.
  int RenderHeight() const;
  // The labels of the bar: x and text.
  const std::vector<std::pair<int, std::string>>& Labels() const { return fLabels; }
  // The text of the label of a position.
  std::string LabelText(int Position) const;
  // The row of a plot value: (RenderHeight - bar) × (255 - v) div 256.
  int PlotRow(int Value) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void CursorState(bool v);
  void CursorAlwaysVisibleState(bool v);
  void CursorPosition(int p);
  void CursorColor(QColor c);
  // Places the cursor again (scrolling to it when it must stay visible).
  void PlaceCursor();
  int VisibleSpan() const { return width() * fPositionsPerPixel; }
  int LeftFor(int displayPosition) const;
  void SetLeft(int left, bool force);
  void Render();
  void RenderLabels(int W);
  void RequestData(int W);
  void RenderAndPaint();
  void StartDrag();

  bool fAllowDrag = true;
  bool fAutoScroll = false;
  QColor fBackGround = Qt::yellow;
  TTimeLineDisplayCursorInfo fCursor;
  QColor fSelectColor = QColor(0, 255, 0);
  QColor fPlotColor = QColor(0, 0, 128);
  QColor fMarkerColor = Qt::red;
  int fTimeScale = wphs3;
  bool fShowTimeBar = true;
  int fMaxLength = 0;
  bool fCenterPosition = false;
  int fSelectedStart = -1;
  int fSelectedLength = 0;
  bool fMouseSelect = true;
  bool fMarking = false;
  bool fUseUtcTime = false;
  DayTime fLabelStart = 0;
  QFont fLabelFont;

  int fLeft = 0;
  int fPositionsPerPixel = 3;
  QImage fPicture;
  QImage fLabelStrip;
  QImage fTile;        // the label bar's tile, 100 × 30
  QImage fCenterTile;  // the centre mark's tile
  std::vector<uint8_t> fPlot;
  std::vector<std::pair<int, std::string>> fLabels;
  int fAnchorMark = 0;
  int fEndMark = 0;
  bool fAnchorGrabbed = false;
  bool fEndGrabbed = false;
  bool fSizing = false;
  bool fScrubbing = false;
  bool fPressed = false;
  QPoint fPressPoint;
  int fLastX = 0;
  QSize fRenderedSize;
};

}  // namespace tw
