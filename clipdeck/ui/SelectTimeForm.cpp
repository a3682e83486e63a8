/*
 * Keeps the picked hour, minute and second as three integers and lets dial taps, drags, the wheel
 * and the keyboard change them. Input on the drawing area reaches the form through a small child
 * widget, while keys go to the form itself. Each edit of the three values ends in one refresh step
 * that rewrites the label and asks for a repaint. Painting first builds a cached background, and
 * that build also records the rectangles used for hit testing, so pointer input finds nothing
 * until a background has been built. Confirming runs the caller's handler and then closes; going
 * back only closes.
 */
#include "clipdeck/ui/SelectTimeForm.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/time/DateFormat.h"
#include "platform/ui/Painting.h"

namespace tw {

namespace {

// The paint box: its events go to the window. A drag with the left button
// (or a finger, which Qt turns into one) is the pan gesture.
class TClockPaintBox final : public QWidget {
 public:
  // Mouse tracking delivers moves with no button held, which the wheel needs in order to know the
  // field under the pointer. Refusing focus keeps the keyboard with the form. The opaque attribute
  // tells Qt not to erase the background, so each paint must cover the whole widget; PaintBoxPaint
  // does this with its black fill.
  explicit TClockPaintBox(TSelectTimeFrm* form) : QWidget(form), fForm(form) {
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    fForm->PaintBoxPaint(painter);
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    // The press point is kept because a pan is recognised only later, and it must then start from
    // where the button went down.
    fPressAt = e->position();
    fPressed = true;
    fForm->PaintBoxMouseDown(e->position());
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    // Forwarded before the drag checks, so the hover position stays current both with and without
    // a button held.
    fForm->PaintBoxMouseMove(e->position());
    if (!fPressed || !(e->buttons() & Qt::LeftButton)) return;
    // Small jitters during a click stay below Qt's drag distance and never become a pan. Once the
    // distance is reached, Begin carries the original press point and Move follows in the same
    // event, so the distance already travelled counts.
    if (!fPanning && (e->position() - fPressAt).manhattanLength() >= QApplication::startDragDistance()) {
      fPanning = true;
      fForm->PaintBoxPan(TPanPhase::Begin, fPressAt);
    }
    if (fPanning) fForm->PaintBoxPan(TPanPhase::Move, e->position());
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    // End is sent only if Begin was, so a plain click produces no pan calls at all.
    if (fPanning) fForm->PaintBoxPan(TPanPhase::End, e->position());
    fPanning = fPressed = false;
  }
  void wheelEvent(QWheelEvent* e) override {
    // Only the vertical angle is passed on; a purely horizontal scroll arrives as 0 and is ignored
    // by the form.
    fForm->PaintBoxMouseWheel(e->angleDelta().y());
    e->accept();
  }

 private:
  TSelectTimeFrm* fForm;
  QPointF fPressAt;
  bool fPressed = false;
  bool fPanning = false;
};

QString TwoDigits(int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }

// The digit's field and whether it is the tens digit.
TTimeDigitGroup GroupOfDigit(TTimeKeyboardDigit d) {
  switch (d) {
    case TTimeKeyboardDigit::tkdHourTens:
    case TTimeKeyboardDigit::tkdHourUnits: return TTimeDigitGroup::tdgHours;
    case TTimeKeyboardDigit::tkdMinuteTens:
    case TTimeKeyboardDigit::tkdMinuteUnits: return TTimeDigitGroup::tdgMinutes;
    case TTimeKeyboardDigit::tkdSecondTens:
    case TTimeKeyboardDigit::tkdSecondUnits: return TTimeDigitGroup::tdgSeconds;
    // tkdNone ends here, and the tdgNone result is what makes StepSelectedDigit and TypeDigit do
    // nothing when no digit is selected.
    default: return TTimeDigitGroup::tdgNone;
  }
}

bool IsTensDigit(TTimeKeyboardDigit d) {
  return d == TTimeKeyboardDigit::tkdHourTens || d == TTimeKeyboardDigit::tkdMinuteTens ||
         d == TTimeKeyboardDigit::tkdSecondTens;
}

// Gives the radius of a circle that fills 95% of the shorter side: 200 x 100 gives 95 / 2 = 47.5.
// An area too small to draw in gives 1, and callers treat a radius of 1 or less as nothing to
// paint or drag.
double HalvedRadius(double w, double h) {
  const double a = 0.95 * w;
  const double b = 0.95 * h;
  if (a <= 1 || b <= 1) return 1;
  return std::min(a, b) / 2;
}

}  // namespace

TSelectTimeFrm::TSelectTimeFrm(QWidget* parent) : QWidget(parent, Qt::Window) {
  setWindowTitle(QStringLiteral("Select Time"));
  setFocusPolicy(Qt::StrongFocus);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("TopBar"));
  auto* barLayout = new QHBoxLayout(bar);
  // Neither button takes focus, so after a click the digit and arrow keys still reach
  // keyPressEvent.
  fDoBackBtn = new QToolButton(bar);
  fDoBackBtn->setObjectName(QStringLiteral("DoBackBtn"));
  fDoBackBtn->setText(QStringLiteral("Back"));
  fDoBackBtn->setFocusPolicy(Qt::NoFocus);
  auto* title = new QLabel(QStringLiteral("Select Time"), bar);
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
  title->setFont(titleFont);
  fSelectedTimeLabel = new QLabel(QStringLiteral("00:00.00"), bar);
  fSelectedTimeLabel->setObjectName(QStringLiteral("SelectedTimeLabel"));
  fSelectedTimeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  fDoSelectTimeBtn = new QToolButton(bar);
  fDoSelectTimeBtn->setObjectName(QStringLiteral("DoSelectTimeBtn"));
  fDoSelectTimeBtn->setText(QStringLiteral("Select"));
  fDoSelectTimeBtn->setFocusPolicy(Qt::NoFocus);
  barLayout->addWidget(fDoBackBtn);
  barLayout->addWidget(title);
  barLayout->addStretch(1);
  barLayout->addWidget(fSelectedTimeLabel);
  barLayout->addWidget(fDoSelectTimeBtn);
  layout->addWidget(bar);
  fPaintBox = new TClockPaintBox(this);
  fPaintBox->setObjectName(QStringLiteral("PaintBox1"));
  layout->addWidget(fPaintBox, 1);
  resize(520, 420);

  // Leaves without calling the handler; the edited time stays in the fields until it is set again.
  connect(fDoBackBtn, &QToolButton::clicked, this, [this] { close(); });
  connect(fDoSelectTimeBtn, &QToolButton::clicked, this, [this] { SelectTime(); });

  // Starts at the current local time, so the picker shows a sensible value even if SetSelectedTime
  // is not called first.
  const DateTimeParts now = DecodeDateTime(UtcToLocal(GetClock().NowDays()));
  fCurHour = static_cast<uint16_t>(now.hour);
  fCurMin = static_cast<uint16_t>(now.minute);
  fCurSec = static_cast<uint16_t>(now.second);
  // Must come after the label and the paint box are created, since it uses both.
  TimeChanged();
}

TSelectTimeFrm::~TSelectTimeFrm() = default;

DayTime TSelectTimeFrm::SelectedTime() const {
  DayTime t = 0;
  TryEncodeTime(fCurHour, fCurMin, fCurSec, 0, t);
  return t;
}

// Replaces all three fields but does not call the selection handler.
void TSelectTimeFrm::SetSelectedTime(DayTime value) {
  const DateTimeParts p = DecodeDateTime(value);
  fCurHour = static_cast<uint16_t>(p.hour);
  fCurMin = static_cast<uint16_t>(p.minute);
  fCurSec = static_cast<uint16_t>(p.second);
  TimeChanged();
}

// Call this after writing to a field: FieldOf hands out plain references, so nothing else notices
// the change. The label is updated even while the window is hidden, but a repaint is requested
// only when it is visible, as showing it paints anyway.
void TSelectTimeFrm::TimeChanged() {
  fSelectedTimeLabel->setText(QString::fromStdString(FormatDateTime("HH:NN.SS", SelectedTime())));
  if (isVisible()) fPaintBox->update();
}

// The handler runs while the window is still open and can read SelectedTime for the result.
void TSelectTimeFrm::SelectTime() {
  if (fSelectTimeCompleted) {
    try {
      fSelectTimeCompleted();
    } catch (...) {
      // The caller's handler reports its own failures; the window closes all the same.
    }
  }
  close();
}

// Returns a reference so that callers can edit the chosen field in place. Any group other than
// hours or seconds, tdgNone included, gives the minutes, so callers for whom tdgNone means no
// field must test for it first.
uint16_t& TSelectTimeFrm::FieldOf(TTimeDigitGroup group) {
  switch (group) {
    case TTimeDigitGroup::tdgHours: return fCurHour;
    case TTimeDigitGroup::tdgSeconds: return fCurSec;
    default: return fCurMin;
  }
}

// ---- Painting ----

std::vector<QRectF> TSelectTimeFrm::PaintDial(QPainter& canvas, int cells, int step, int highlighted, QRgb color,
                                              QRectF area) {
  std::vector<QRectF> hit;
  const double r = HalvedRadius(area.width(), area.height());
  const QPointF centre = area.center();
  // Each cell is a square whose side is an equal share of the full circumference: r = 100 with 24
  // cells gives about 26.2. The centres sit on a smaller ring of 0.85 r, so neighbouring squares
  // can overlap.
  const double v = 2 * std::numbers::pi * r / cells;
  // The widest label is estimated from cells * step: 24 gives two zeros, 10 * 10 gives three. The
  // font is then scaled from its current size until that text takes 70% of a cell, so several
  // dials can share one painter without their scaling adding up.
  const QString zeros(QString::number(cells * step).size(), QLatin1Char('0'));
  SetFontPixelSize(canvas, FontPixelSize(canvas) * 0.7 * v / TextWidth(canvas, zeros));
  for (int i = 0; i < cells; ++i) {
    // Starting at -90 degrees puts 0 at the top, and since y grows downwards the numbers run
    // clockwise: cell 6 of 24 has angle 0 and lies to the right.
    const double angle = (-90.0 + i * 360.0 / cells) * std::numbers::pi / 180.0;
    const QPointF c(centre.x() + 0.85 * r * std::cos(angle), centre.y() + 0.85 * r * std::sin(angle));
    const QRectF cell(c.x() - v / 2, c.y() - v / 2, v, v);
    // Dimmed cells are recorded too, so a cell's index always equals its position on the dial;
    // rejecting the unusable ones is left to PaintBoxMouseDown.
    hit.push_back(cell);
    if (i < highlighted) {
      canvas.setPen(QColor::fromRgba(color));
      // Usable numbers alternate between full and half opacity, which helps tell crowded
      // neighbours apart.
      canvas.setOpacity(i % 2 == 0 ? 1.0 : 0.5);
    } else {
      canvas.setPen(QColor::fromRgba(0xFF808080));
      canvas.setOpacity(0.2);
    }
    canvas.drawText(cell, Qt::AlignCenter | Qt::TextSingleLine | Qt::TextDontClip, QString::number(i * step));
  }
  canvas.setOpacity(1);
  return hit;
}

void TSelectTimeFrm::FillDisplayCell(QPainter& canvas, QRectF cell) {
  QLinearGradient g(cell.left() + cell.width(), cell.bottom(), cell.left() + cell.width(), cell.top());
  g.setColorAt(0, QColor::fromRgba(0xFFD3D3D3));
  g.setColorAt(1, QColor::fromRgba(0xFF808080));
  canvas.setOpacity(0.3);
  canvas.fillRect(cell, g);
  canvas.setOpacity(1);
}

void TSelectTimeFrm::BuildClockBackground(int width, int height, QRgb hourColor, QRgb dialColor) {
  if (width <= 0 || height <= 0) return;
  // The image is one pixel larger than the box each way, so the comparison adds the same 1. Size
  // is the only key: the colours passed in are used when an image is built, not when a cached one
  // is kept.
  if (!fClockBg.isNull() && fClockBg.width() == width + 1 && fClockBg.height() == height + 1) return;
  const double W = width;
  const double H = height;
  // The window's own shape decides the layout: a tall window puts the small dials side by side
  // below the face, a wide one stacks them to its right.
  const bool portrait = this->height() > this->width();
  const QRectF clockArea = portrait ? QRectF(0, 0, W, 0.667 * H) : QRectF(0, 0, 0.667 * W, H);

  fClockBg = QImage(width + 1, height + 1, QImage::Format_ARGB32_Premultiplied);
  fClockBg.fill(QColor::fromRgba(0xFF000000));
  QPainter canvas(&fClockBg);
  canvas.setRenderHint(QPainter::Antialiasing);
  fClockRadius = HalvedRadius(clockArea.width(), clockArea.height());
  const double R = fClockRadius;
  const QPointF centre = clockArea.center();
  const QRectF face(centre.x() - R, centre.y() - R, 2 * R, 2 * R);
  QRadialGradient faceFill(centre, R);
  faceFill.setColorAt(0, QColor::fromRgba(0xFF808080));
  faceFill.setColorAt(1, QColor::fromRgba(0xFFD3D3D3));
  canvas.setOpacity(0.66);
  canvas.setPen(Qt::NoPen);
  canvas.setBrush(faceFill);
  canvas.drawEllipse(face);
  canvas.setOpacity(1);

  const double bandW = 0.66 * face.width();
  const double bandH = 0.25 * face.width();
  const double bandLeft = centre.x() - bandW / 2;
  const double bandTop = centre.y() - bandH / 2;
  // Each field gets a third of the band but fills only 90% of it, leaving gaps. A press in a gap
  // hits no field.
  const double third = 0.333 * bandW;
  fClockTimeHoursRect = QRectF(bandLeft, bandTop, 0.9 * third, bandH);
  fClockTimeMinutesRect = QRectF(bandLeft + third, bandTop, 0.9 * third, bandH);
  fClockTimeSecondsRect = QRectF(bandLeft + 2 * third, bandTop, 0.9 * third, bandH);
  for (const QRectF& cell : {fClockTimeHoursRect, fClockTimeMinutesRect, fClockTimeSecondsRect})
    FillDisplayCell(canvas, cell);

  // All 24 hours are usable here. The tens dial below also has ten positions, but only the first
  // six, 0 to 50, are highlighted.
  fHourDigitCells = PaintDial(canvas, 24, 1, 24, hourColor, clockArea);
  // The small dials start at the edge of the face rather than of its area, so they stay close to
  // it when the face is limited by the other dimension.
  const QRectF tensArea = portrait ? QRectF(0, face.bottom(), 0.5 * W, 0.333 * H)
                                   : QRectF(face.right(), 0, 0.33 * W, 0.5 * H);
  fMinuteTensDigitCells = PaintDial(canvas, 10, 10, 6, dialColor, tensArea);
  const QRectF unitsArea = portrait ? QRectF(0.5 * W, face.bottom(), 0.5 * W, 0.333 * H)
                                    : QRectF(face.right(), 0.5 * H, 0.33 * W, 0.5 * H);
  fMinuteUnitDigitCells = PaintDial(canvas, 10, 1, 10, dialColor, unitsArea);
}

void TSelectTimeFrm::PaintBoxPaint(QPainter& canvas) {
  const int W = static_cast<int>(fPaintBox->width());
  const int H = static_cast<int>(fPaintBox->height());
  canvas.fillRect(fPaintBox->rect(), Qt::black);
  // Has to run before anything below, because it sets the radius and the field rectangles that the
  // rest of this method reads.
  BuildClockBackground(W, H, HourTextColor, MinSecSelecetdTextColor);
  DayTime valid = 0;
  if (fClockBg.isNull() || fClockRadius <= 1 || !TryEncodeTime(fCurHour, fCurMin, fCurSec, 0, valid)) return;
  canvas.setRenderHint(QPainter::Antialiasing);
  canvas.setOpacity(1);
  canvas.drawImage(QRectF(fPaintBox->rect()), fClockBg, QRectF(fClockBg.rect()));

  // Scales the font so that two zeros take 96% of a field's width; the three fields are equally
  // wide, so one size serves them all.
  SetFontPixelSize(canvas, FontPixelSize(canvas) * 0.96 * fClockTimeHoursRect.width() /
                               TextWidth(canvas, QStringLiteral("00")));
  const int centred = Qt::AlignCenter | Qt::TextSingleLine | Qt::TextDontClip;
  canvas.setPen(QColor::fromRgba(HourTextColor));
  canvas.drawText(fClockTimeHoursRect, centred, TwoDigits(fCurHour));
  // The field that the two small dials currently edit is drawn in the selected colour.
  auto fieldColor = [this](TTimeDigitGroup g) {
    return QColor::fromRgba(fNumberPadDigitGroup == g ? MinSecSelecetdTextColor : MinSecTextColor);
  };
  canvas.setPen(fieldColor(TTimeDigitGroup::tdgMinutes));
  canvas.drawText(fClockTimeMinutesRect, centred, TwoDigits(fCurMin));
  canvas.setPen(fieldColor(TTimeDigitGroup::tdgSeconds));
  canvas.drawText(fClockTimeSecondsRect, centred, TwoDigits(fCurSec));

  if (fKeyboardSelectedDigit != TTimeKeyboardDigit::tkdNone) {
    const TTimeDigitGroup g = GroupOfDigit(fKeyboardSelectedDigit);
    const QRectF cell = g == TTimeDigitGroup::tdgHours     ? fClockTimeHoursRect
                        : g == TTimeDigitGroup::tdgMinutes ? fClockTimeMinutesRect
                                                           : fClockTimeSecondsRect;
    // The outline covers the left half of the field for a tens digit and the right half for a
    // units digit.
    const double half = cell.width() / 2;
    const QRectF outline(IsTensDigit(fKeyboardSelectedDigit) ? cell.left() : cell.left() + half, cell.top(), half,
                         cell.height());
    canvas.setOpacity(0.5);
    canvas.setBrush(Qt::NoBrush);
    canvas.setPen(QPen(QColor::fromRgba(0xFF6495ED), 3, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    canvas.drawRect(outline);
    canvas.setOpacity(1);
  }
}

// ---- Pointer and keys ----

TSelectTimeFrm::THit TSelectTimeFrm::HitTestDials(QPointF point) const {
  // The first match wins, so where cells overlap the lower index is taken, and the small dials are
  // tried before the hour ring. No match returns TDial::None with index -1.
  const std::pair<TDial, const std::vector<QRectF>*> dials[] = {
      {TDial::Units, &fMinuteUnitDigitCells}, {TDial::Tens, &fMinuteTensDigitCells}, {TDial::Hours, &fHourDigitCells}};
  for (const auto& [dial, cells] : dials)
    for (size_t i = 0; i < cells->size(); ++i)
      if ((*cells)[i].contains(point)) return {dial, static_cast<int>(i)};
  return {};
}

void TSelectTimeFrm::PaintBoxMouseDown(QPointF point) {
  const THit hit = HitTestDials(point);
  uint16_t& field = FieldOf(fNumberPadDigitGroup);
  switch (hit.Dial) {
    case TDial::Hours:
      if (hit.Index > 23) return;
      fCurHour = static_cast<uint16_t>(hit.Index);
      break;
    case TDial::Tens:
      // The tens dial has cells for 60 to 90 as well; they are ignored so that the field stays
      // below 60.
      if (hit.Index > 5) return;
      // Only the tens change: 47 with cell 2 becomes 2 * 10 + 7 = 27. The units case does the
      // reverse, where 47 with cell 3 becomes 40 + 3 = 43.
      field = static_cast<uint16_t>(hit.Index * 10 + field % 10);
      break;
    case TDial::Units:
      if (hit.Index > 9) return;
      field = static_cast<uint16_t>(field / 10 * 10 + hit.Index);
      break;
    case TDial::None:
      // A press on the minutes or seconds display redirects the small dials to that field. The
      // hours display is not offered, as the ring sets the hour directly.
      if (fClockTimeMinutesRect.contains(point))
        fNumberPadDigitGroup = TTimeDigitGroup::tdgMinutes;
      else if (fClockTimeSecondsRect.contains(point))
        fNumberPadDigitGroup = TTimeDigitGroup::tdgSeconds;
      else
        return;
      break;
  }
  TimeChanged();
}

void TSelectTimeFrm::PaintBoxMouseMove(QPointF point) { fLastPaintBoxMousePos = point; }

void TSelectTimeFrm::PaintBoxMouseWheel(int wheelDelta) {
  // The origin doubles as the mark that no pointer position has been seen yet.
  if (fLastPaintBoxMousePos == QPointF(0, 0) || wheelDelta == 0) return;
  const QPointF p = fLastPaintBoxMousePos;
  uint16_t* field = nullptr;
  int maximum = 59;
  if (fClockTimeHoursRect.contains(p)) {
    field = &fCurHour;
    maximum = 23;
  } else if (fClockTimeMinutesRect.contains(p)) {
    field = &fCurMin;
  } else if (fClockTimeSecondsRect.contains(p)) {
    field = &fCurSec;
  }
  // Below, one wheel event moves the field by exactly 1 whatever the size of its delta, and
  // clamping makes it stop at 0 or the maximum instead of wrapping as the keyboard steps do.
  if (!field) return;
  *field = static_cast<uint16_t>(std::clamp(*field + (wheelDelta < 0 ? -1 : 1), 0, maximum));
  TimeChanged();
}

void TSelectTimeFrm::PaintBoxPan(TPanPhase phase, QPointF location) {
  if (phase == TPanPhase::Begin) {
    const std::pair<QRectF, TTimeDigitGroup> fields[] = {{fClockTimeHoursRect, TTimeDigitGroup::tdgHours},
                                                         {fClockTimeMinutesRect, TTimeDigitGroup::tdgMinutes},
                                                         {fClockTimeSecondsRect, TTimeDigitGroup::tdgSeconds}};
    // Cleared first, so a drag that begins outside the three fields leaves no group set and its
    // moves are ignored.
    fPanTimeDigitGroup = TTimeDigitGroup::tdgNone;
    fLastPanStart = QPointF(0, 0);
    for (const auto& [rect, group] : fields) {
      if (!rect.contains(location)) continue;
      fPanTimeDigitGroup = group;
      fLastPanStart = location;
      // Moves are calculated from this starting value rather than from the current one, so
      // truncation does not build up during a drag.
      fLastPanTimeDigitStartValue = FieldOf(group);
      break;
    }
    return;
  }
  if (phase == TPanPhase::End) {
    fPanTimeDigitGroup = TTimeDigitGroup::tdgNone;
    fLastPanStart = QPointF(0, 0);
    return;
  }
  if (fPanTimeDigitGroup == TTimeDigitGroup::tdgNone || fLastPanStart == QPointF(0, 0) ||
      location == fLastPanStart || fClockRadius <= 1)
    return;
  // A drag over the full face diameter covers the whole range, and dragging down increases the
  // value. With radius 100, moving 50 down gives 0.25, so minute 30 becomes 30 + 15 = 45; moving
  // 50 up from minute 10 gives -5, which is held at 0.
  const double f = std::clamp((location.y() - fLastPanStart.y()) / (2 * fClockRadius), -1.0, 1.0);
  const bool hours = fPanTimeDigitGroup == TTimeDigitGroup::tdgHours;
  const double value = std::clamp(fLastPanTimeDigitStartValue + f * (hours ? 24 : 60), 0.0, hours ? 23.0 : 59.0);
  FieldOf(fPanTimeDigitGroup) = static_cast<uint16_t>(std::trunc(value));
  TimeChanged();
}

void TSelectTimeFrm::StepSelectedDigit(bool up) {
  const TTimeDigitGroup group = GroupOfDigit(fKeyboardSelectedDigit);
  if (group == TTimeDigitGroup::tdgNone) return;
  uint16_t& field = FieldOf(group);
  const bool tens = IsTensDigit(fKeyboardSelectedDigit);
  int digit = tens ? field / 10 : field % 10;
  int maximum = 9;
  // The limit of the hour's units depends on its tens: 0 to 9 below 20, but 0 to 3 from 20 on.
  // Minutes and seconds allow tens up to 5 and any units.
  if (group == TTimeDigitGroup::tdgHours)
    maximum = tens ? 2 : (fCurHour < 20 ? 9 : 3);
  else if (tens)
    maximum = 5;
  // Steps wrap within the one digit and never carry into its neighbour: units going up from 59
  // give 50.
  if (up)
    digit = digit < maximum ? digit + 1 : 0;
  else
    digit = digit > 0 ? digit - 1 : maximum;
  field = static_cast<uint16_t>(tens ? digit * 10 + field % 10 : field / 10 * 10 + digit);
  // Changing the tens keeps the units, which can pass the end of the day: 19 stepped up becomes 29
  // and is cut to 23. TypeDigit needs the same cut.
  if (group == TTimeDigitGroup::tdgHours && tens && fCurHour > 23) fCurHour = 23;
  TimeChanged();
}

void TSelectTimeFrm::TypeDigit(int k) {
  const TTimeDigitGroup group = GroupOfDigit(fKeyboardSelectedDigit);
  if (group == TTimeDigitGroup::tdgNone) return;
  const bool tens = IsTensDigit(fKeyboardSelectedDigit);
  bool accepted = true;
  // A digit that cannot fit is dropped and the selection stays put: with hour 21, typing 7 on the
  // units does nothing.
  if (group == TTimeDigitGroup::tdgHours)
    accepted = tens ? k <= 2 : (fCurHour >= 20 ? k <= 3 : true);
  else if (tens)
    accepted = k <= 5;
  if (!accepted) return;
  uint16_t& field = FieldOf(group);
  field = static_cast<uint16_t>(tens ? k * 10 + field % 10 : field / 10 * 10 + k);
  if (group == TTimeDigitGroup::tdgHours && tens && fCurHour > 23) fCurHour = 23;
  // Moves to the next digit by adding 1, so it depends on the enumerators running from hour tens
  // to second units in order. Typing 1, 7, 4, 5 from the hour tens sets 17:45 and leaves the
  // second tens selected; the last digit stays selected.
  if (fKeyboardSelectedDigit != TTimeKeyboardDigit::tkdSecondUnits)
    fKeyboardSelectedDigit = static_cast<TTimeKeyboardDigit>(static_cast<int>(fKeyboardSelectedDigit) + 1);
  TimeChanged();
}

void TSelectTimeFrm::keyPressEvent(QKeyEvent* event) {
  const int last = static_cast<int>(TTimeKeyboardDigit::tkdSecondUnits);
  const int selected = static_cast<int>(fKeyboardSelectedDigit);
  switch (event->key()) {
    case Qt::Key_Left:
      // Going left from the hour tens reaches 0, which is tkdNone: the outline disappears and
      // digits and up or down are ignored until a move right selects a digit again.
      fKeyboardSelectedDigit = static_cast<TTimeKeyboardDigit>(std::max(selected - 1, 0));
      // Only the outline moves, not the time, so the repaint is requested directly.
      fPaintBox->update();
      break;
    case Qt::Key_Right:
      fKeyboardSelectedDigit = static_cast<TTimeKeyboardDigit>(std::min(selected + 1, last));
      fPaintBox->update();
      break;
    case Qt::Key_Up: StepSelectedDigit(true); break;
    case Qt::Key_Down: StepSelectedDigit(false); break;
    case Qt::Key_Return:
    case Qt::Key_Enter: SelectTime(); break;
    case Qt::Key_Escape: close(); break;
    default: {
      // Testing the typed text instead of key codes accepts digits from the main row and the
      // number pad alike.
      const QString text = event->text();
      if (text.size() == 1 && text[0] >= QLatin1Char('0') && text[0] <= QLatin1Char('9')) {
        TypeDigit(text[0].unicode() - '0');
        break;
      }
      // Other keys go to the base class, and the early return keeps them from being accepted here.
      QWidget::keyPressEvent(event);
      return;
    }
  }
  event->accept();
}

}  // namespace tw
