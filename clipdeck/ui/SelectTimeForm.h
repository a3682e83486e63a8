#pragma once
// The clock-face time picker: a ring of 24 hour numbers, a digital display of
// hours, minutes and seconds in the middle of the face, and two small dials
// for the tens and the units of the minutes or the seconds. Taps and clicks
// pick on the dials, a vertical drag (pan) on a display field runs it through
// its range, the wheel steps the field under the pointer, and the keyboard
// types or steps a selected digit. The window lives for the whole program:
// the caller sets SelectedTime and OnTimeSelected before each showing.
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QRgb>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/time/Clock.h"

class QLabel;
class QPainter;
class QToolButton;

namespace tw {

enum class TTimeDigitGroup { tdgNone, tdgHours, tdgMinutes, tdgSeconds };

enum class TTimeKeyboardDigit {
  tkdNone,
  tkdHourTens,
  tkdHourUnits,
  tkdMinuteTens,
  tkdMinuteUnits,
  tkdSecondTens,
  tkdSecondUnits
};

enum class TPanPhase { Begin, Move, End };

class TSelectTimeFrm : public QWidget {
  Q_OBJECT

 public:
  explicit TSelectTimeFrm(QWidget* parent = nullptr);
  ~TSelectTimeFrm() override;

  // A time of day with 0 milliseconds; setting drops the milliseconds.
  DayTime SelectedTime() const;
  void SetSelectedTime(DayTime value);
  // Called by the select button and the return key before the window closes.
  void SetOnTimeSelected(std::function<void()> handler) { fSelectTimeCompleted = std::move(handler); }
  const std::function<void()>& OnTimeSelected() const { return fSelectTimeCompleted; }

  QRgb HourTextColor = 0xFF00FFFF;
  QRgb MinSecTextColor = 0xFFF5F5F5;
  QRgb MinSecSelecetdTextColor = 0xFFF5DEB3;

  // The paint box's events, in its coordinates (its Qt events come here).
  void PaintBoxPaint(QPainter& canvas);
  void PaintBoxMouseDown(QPointF point);
  void PaintBoxMouseMove(QPointF point);
  void PaintBoxMouseWheel(int wheelDelta);
  void PaintBoxPan(TPanPhase phase, QPointF location);
  // Builds the face, display cells and dials for a paint box of W x H
  // (kept while the size stays); nothing when either is 0 or less.
  void BuildClockBackground(int width, int height, QRgb hourColor, QRgb dialColor);

  // What the window shows and edits.
  uint16_t CurHour() const { return fCurHour; }
  uint16_t CurMin() const { return fCurMin; }
  uint16_t CurSec() const { return fCurSec; }
  TTimeDigitGroup NumberPadDigitGroup() const { return fNumberPadDigitGroup; }
  TTimeKeyboardDigit KeyboardSelectedDigit() const { return fKeyboardSelectedDigit; }
  double ClockRadius() const { return fClockRadius; }
  const QImage& ClockBg() const { return fClockBg; }
  const std::vector<QRectF>& HourDigitCells() const { return fHourDigitCells; }
  const std::vector<QRectF>& MinuteTensDigitCells() const { return fMinuteTensDigitCells; }
  const std::vector<QRectF>& MinuteUnitDigitCells() const { return fMinuteUnitDigitCells; }
  QRectF ClockTimeHoursRect() const { return fClockTimeHoursRect; }
  QRectF ClockTimeMinutesRect() const { return fClockTimeMinutesRect; }
  QRectF ClockTimeSecondsRect() const { return fClockTimeSecondsRect; }
  QWidget* PaintBox() const { return fPaintBox; }
  QLabel* SelectedTimeLabel() const { return fSelectedTimeLabel; }
  QToolButton* DoBackBtn() const { return fDoBackBtn; }
  QToolButton* DoSelectTimeBtn() const { return fDoSelectTimeBtn; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  enum class TDial { None, Hours, Tens, Units };
  struct THit {
    TDial Dial = TDial::None;
    int Index = -1;
  };

  std::vector<QRectF> PaintDial(QPainter& canvas, int cells, int step, int highlighted, QRgb color, QRectF area);
  void FillDisplayCell(QPainter& canvas, QRectF cell);
  THit HitTestDials(QPointF point) const;
  void TypeDigit(int k);
  void StepSelectedDigit(bool up);
  void SelectTime();
  void TimeChanged();
  uint16_t& FieldOf(TTimeDigitGroup group);

  QImage fClockBg;
  std::vector<QRectF> fHourDigitCells;
  std::vector<QRectF> fMinuteTensDigitCells;
  std::vector<QRectF> fMinuteUnitDigitCells;
  QRectF fClockTimeHoursRect;
  QRectF fClockTimeMinutesRect;
  QRectF fClockTimeSecondsRect;
  uint16_t fCurHour = 0;
  uint16_t fCurMin = 0;
  uint16_t fCurSec = 0;
  QPointF fLastPanStart;
  int32_t fLastPanTimeDigitStartValue = 0;
  TTimeDigitGroup fPanTimeDigitGroup = TTimeDigitGroup::tdgNone;
  double fClockRadius = 0;
  TTimeDigitGroup fNumberPadDigitGroup = TTimeDigitGroup::tdgMinutes;
  QPointF fLastPaintBoxMousePos;
  TTimeKeyboardDigit fKeyboardSelectedDigit = TTimeKeyboardDigit::tkdHourTens;
  std::function<void()> fSelectTimeCompleted;

  QWidget* fPaintBox = nullptr;
  QLabel* fSelectedTimeLabel = nullptr;
  QToolButton* fDoBackBtn = nullptr;
  QToolButton* fDoSelectTimeBtn = nullptr;
};

}  // namespace tw
