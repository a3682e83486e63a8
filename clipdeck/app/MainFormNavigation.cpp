// The main window's time line and calendar: how the cursor is moved (drags,
// the wheel, pan and pinch gestures, taps, the time picker), the zoom, the
// calendar's scrolling and taps, and the month steps.
#include <QAction>
#include <QGestureEvent>
#include <QMouseEvent>
#include <QPanGesture>
#include <QPinchGesture>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "clipdeck/app/MainForm.h"
#include "clipdeck/ui/QuvCalendar.h"
#include "clipdeck/ui/QuvTimeLine.h"
#include "clipdeck/ui/SelectTimeForm.h"
#include "clipdeck/ui/SettingsForm.h"

namespace tw {

namespace {


// Turns mouse, wheel, touch and time picker input into moves of the time line cursor, and into
// scrolling, day taps and month steps on the calendar. PaintBoxEvent sorts the events of the two
// paint boxes and passes them to handlers that end in SetTimeLineTime or a clamped scroll offset.
// The cursor is kept in UTC while calendar days are local, so values are converted where the two
// meet. Cursor moves during a drag leave playback alone; the end of the drag decides whether to
// play or stop.
DayTime WholeDay(DayTime d) { return std::floor(d); }
// Floor keeps the result from 0 up to 1, also for negative values; 45000.75 gives 0.75, which is
// 18:00.
DayTime TimeOfDay(DayTime d) { return d - std::floor(d); }

// The date n months on (back for n < 0), the day kept where the month has
// it and the last day otherwise; the time of day stays.
DayTime IncMonth(DayTime d, int n) {
  const DateTimeParts p = DecodeDateTime(WholeDay(d));
  // Counting months from year 0 carries over year ends: 31 January 2024 plus one month is 24289,
  // which splits into year 2024 and month 2, and the day drops to 29.
  const int months = p.year * 12 + (p.month - 1) + n;
  const int year = months / 12, month = months % 12 + 1;
  DayTime out = d;
  if (!TryEncodeDate(year, month, std::min(p.day, DaysInMonth(year, month)), out)) return d;
  return out + TimeOfDay(d);
}

}  // namespace

TRepositionAutoPlayMode TMainForm::GetRepositionAutoPlays() const {
  return fModules.SettingsForm && fModules.SettingsForm->RepositionAutoPlays() ? TRepositionAutoPlayMode::StartPlayer
                                                                              : TRepositionAutoPlayMode::StopPlayer;
}

bool TMainForm::GetTimebarTapRepositions() const {
  return fModules.SettingsForm && fModules.SettingsForm->TimebarTapRepositions();
}

// Divides the seconds one segment covers by the pixels it takes: 6 segments of 3600 seconds on 600
// pixels give 100 pixels each and so 36 seconds per pixel. The early 1.0 keeps a missing time line
// or a zero width out of the division.
double TMainForm::GetSecondsPerPixel() const {
  const int width = TimeLinePaintBox->width();
  if (!fQuvTimeLine || width <= 0) return 1.0;
  return static_cast<double>(fQuvTimeLine->TimeSegmentDuration()) /
         (static_cast<double>(width) / std::max<int>(1, fQuvTimeLineSegments));
}

// t is UTC and the selected date local, so t is converted before the days are compared; without a
// calendar the day counts as changed.
bool TMainForm::DayChanged(DayTime t) const {
  return !fQuvCalendar || WholeDay(fQuvCalendar->SelectedDate()) != WholeDay(UtcToLocal(t));
}

// The cursor is read before the zoom changes and put back after it, without touching playback.
void TMainForm::SetTimeLineScale(bool HoldSelectedTime, int TimeScaleIdx) {
  if (!fQuvTimeLine) return;
  const DayTime cursor = GetTimeLineTime();
  fQuvTimeLine->SetZoomScaleIdx(TimeScaleIdx);
  TimeLinePaintBox->update();
  if (HoldSelectedTime) SetTimeLineTime(cursor, false, TRepositionAutoPlayMode::NoChange);
  UpdateZoomActions();
}

void TMainForm::UpdateZoomActions() {
  const int index = fQuvTimeLine ? fQuvTimeLine->ZoomScaleIdx() : 0;
  IncreaseTimeScaleAct->setEnabled(fQuvTimeLine && index < fQuvTimeLine->MaxZoomScaleIdx() - 1);
  DecreaseTimeScaleAct->setEnabled(fQuvTimeLine && index > 0);
}

// ---- the time line's mouse ----

void TMainForm::TimeLineMouseDown(Qt::MouseButton button, QPointF pos) {
  fTimeLineLastMousePos = button == Qt::LeftButton ? pos : QPointF();
  fTimeLineInMousePan = false;
}

void TMainForm::TimeLineMouseMove(Qt::MouseButtons buttons, QPointF pos) {
  if (buttons != Qt::LeftButton || fTimeLineLastMousePos.isNull() || !fQuvTimeLine) return;
  const double s = (pos.x() - fTimeLineLastMousePos.x()) * GetSecondsPerPixel();
  // Steps under a second add up, because the last position is not moved on: at 0.25 seconds per
  // pixel, three pixels do nothing and the fourth moves the cursor by one second.
  if (std::fabs(s) < 1) return;
  fTimeLineInMousePan = true;
  fTimeLineLastMousePos = pos;
  // Dragging right moves back in time; playback goes on meanwhile.
  const DayTime t = GetTimeLineTime() - s / 86400.0;
  SetTimeLineTime(t, DayChanged(t), TRepositionAutoPlayMode::NoChange);
}

// Settles what the moves left open: after a pan the present cursor is set again, now with the play
// or stop setting, while a plain click jumps to the clicked pixel's time, counted from
// fQuvTimeTime at x = 0, if the settings allow it. The play or stop setting applies only while
// archive audio plays.
void TMainForm::TimeLineMouseUp(Qt::MouseButton button, QPointF pos) {
  if (button == Qt::LeftButton && !fTimeLineLastMousePos.isNull() && fQuvTimeLine) {
    const TRepositionAutoPlayMode mode =
        IsArchiveAudioPlaying() ? GetRepositionAutoPlays() : TRepositionAutoPlayMode::NoChange;
    if (fTimeLineInMousePan)
      SetTimeLineTime(GetTimeLineTime(), true, mode);
    else if (GetTimebarTapRepositions())
      SetTimeLineTime(fQuvTimeTime + pos.x() * GetSecondsPerPixel() / 86400.0, true, mode);
  }
  fTimeLineLastMousePos = QPointF();
  fTimeLineInMousePan = false;
}

void TMainForm::TimeLineMouseWheel(int delta, Qt::MouseButtons buttons, Qt::KeyboardModifiers keys) {
  if (!fQuvTimeLine) return;
  if (buttons == Qt::NoButton && keys == Qt::NoModifier) {
    // One wheel event moves the cursor by a pixel's worth of time but at least a second; a delta
    // of 0 counts as backwards.
    DayTime step = std::max(GetSecondsPerPixel(), 1.0) / 86400.0;
    if (delta < 1) step = -step;
    const DayTime t = GetTimeLineTime() + step;
    SetTimeLineTime(t, DayChanged(t), TRepositionAutoPlayMode::NoChange);
  } else if (buttons == Qt::MiddleButton) {
    if (delta > 0)
      SetTimeLineScale(true, fQuvTimeLine->ZoomScaleIdx() + 1);
    else if (delta < 0)
      SetTimeLineScale(true, fQuvTimeLine->ZoomScaleIdx() - 1);
  }
}

void TMainForm::ClearMouseTracking() {
  fTimeLineLastMousePos = QPointF();
  fCalendarLastMousePos = QPointF();
  fTimeLineInMousePan = false;
  fCalendarLastMousePanning = false;
}

// ---- the time line's gestures ----

void TMainForm::TimeLinePanGesture(TGesturePhase phase, QPointF location) {
  if (!fQuvTimeLine || !fQuvCalendar) return;
  fCalendarInPanGesture = false;
  // A pan gesture takes over from a mouse drag, so that one movement is not applied to the cursor
  // twice.
  fTimeLineInMousePan = false;
  fTimeLineLastMousePos = QPointF();
  if (phase == TGesturePhase::Move) {
    if (!fTimeLineInPanGesture) return;
    const double s = (location.x() - fQuvTimePanPosition.x()) * GetSecondsPerPixel();
    if (std::fabs(s) < 1) return;
    fQuvTimePanPosition = location;
    const DayTime t = GetTimeLineTime() - s / 86400.0;
    SetTimeLineTime(t, DayChanged(t), TRepositionAutoPlayMode::NoChange);
  } else if (phase == TGesturePhase::End) {
    fQuvTimePanPosition = QPointF();
    if (fTimeLineInPanGesture && IsArchiveAudioPlaying()) {
      if (GetRepositionAutoPlays() == TRepositionAutoPlayMode::StartPlayer) {
        // The old playback's ticks stop before the restart; PlayServerRequest starts the timer
        // again once new audio plays. The pan flag is still set here, which also keeps Timer1Timer
        // from moving the cursor before PlaySelection reads it.
        Timer1->stop();
        PlaySelection();
      } else {
        StopPlayer();
      }
    }
    fTimeLineInPanGesture = false;
    UpdateZoomActions();
  } else {
    fQuvTimePanPosition = location;
    fTimeLineInPanGesture = TimeLinePaintBox->rect().contains(location.toPoint());
    UpdateZoomActions();
  }
}

void TMainForm::TimeLineZoomGesture(TGesturePhase phase, int distance) {
  if (!fQuvTimeLine) return;
  fTimeLineLastMousePos = QPointF();
  if (phase == TGesturePhase::Move && fQuvTimeZoomDistance != 0) {
    // Spreading by any amount zooms in; closing must pass 8 units to zoom out.
    const int d = distance - fQuvTimeZoomDistance;
    if (d > 0)
      SetTimeLineScale(true, fQuvTimeLine->ZoomScaleIdx() - 1);
    else if (d < -8)
      SetTimeLineScale(true, fQuvTimeLine->ZoomScaleIdx() + 1);
  }
  // The base moves along with each call, so the next move is measured from this one and not from
  // the start; 0 means no pinch is under way.
  fQuvTimeZoomDistance = phase == TGesturePhase::End ? 0 : distance;
}

bool TMainForm::PaintBoxEvent(QWidget* box, QEvent* event) {
  const bool line = box == TimeLinePaintBox;
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* me = static_cast<QMouseEvent*>(event);
      if (line)
        TimeLineMouseDown(me->button(), me->position());
      else
        CalendarMouseDown(me->button(), me->position());
      return true;
    }
    case QEvent::MouseMove: {
      auto* me = static_cast<QMouseEvent*>(event);
      if (line)
        TimeLineMouseMove(me->buttons(), me->position());
      else
        CalendarMouseMove(me->position());
      return true;
    }
    case QEvent::MouseButtonRelease: {
      auto* me = static_cast<QMouseEvent*>(event);
      if (line)
        TimeLineMouseUp(me->button(), me->position());
      else
        CalendarMouseUp(me->button(), me->position());
      // Comes after the handlers, which still need the press position to tell a click from a drag.
      ClearMouseTracking();
      return true;
    }
    case QEvent::Wheel: {
      auto* we = static_cast<QWheelEvent*>(event);
      if (line)
        TimeLineMouseWheel(we->angleDelta().y(), we->buttons(), we->modifiers());
      else
        CalendarMouseWheel(we->angleDelta().y());
      return true;
    }
    case QEvent::Leave:
      ClearMouseTracking();
      return false;
    case QEvent::Gesture: {
      auto* ge = static_cast<QGestureEvent*>(event);
      if (auto* pan = static_cast<QPanGesture*>(ge->gesture(Qt::PanGesture))) {
        const TGesturePhase phase = GesturePhaseOf(pan->state());
        if (line)
          TimeLinePanGesture(phase, PanLocation(*pan, *box));
        else
          CalendarPanGesture(phase, PanLocation(*pan, *box));
        ge->accept(pan);
      }
      if (auto* pinch = static_cast<QPinchGesture*>(ge->gesture(Qt::PinchGesture)); pinch && line) {
        TimeLineZoomGesture(GesturePhaseOf(pinch->state()), PinchDistance(*pinch));
        ge->accept(pinch);
      }
      return true;
    }
    default:
      return false;
  }
}

// ---- the time picker ----

void TMainForm::TimeEditClick() {
  TSelectTimeFrm* picker = fModules.SelectTimeFrm;
  if (!picker) return;
  picker->SetSelectedTime(TimeOfDay(UtcToLocal(GetTimeLineTime())));
  picker->SetOnTimeSelected([this] { TimeSelected(); });
  ShowFormCentered(*picker);
}

void TMainForm::TimeSelected() {
  if (!fModules.SelectTimeFrm || !fQuvCalendar) return;
  // The picker gives just a time of day, so the day comes from the calendar; both are local and
  // are joined before converting to UTC.
  const DayTime local = WholeDay(fQuvCalendar->SelectedDate()) + TimeOfDay(fModules.SelectTimeFrm->SelectedTime());
  SetTimeLineTime(LocalToUtc(local), false, GetRepositionAutoPlays());
}

// ---- the calendar ----

void TMainForm::CalendarMouseWheel(int delta) {
  if (!fQuvCalendar) return;
  const QSizeF m = fQuvCalendar->GetCalendarMetrics();
  if (m.width() == 0 && m.height() == 0) return;
  // A wheel step scrolls by a tenth of the calendar's metrics on both axes, and the clamp below
  // limits the offsets.
  const float dx = static_cast<float>(m.width() / 10), dy = static_cast<float>(m.height() / 10);
  if (delta <= 0) {
    fCalendarScrollX -= dx;
    fCalendarScrollY -= dy;
  } else {
    fCalendarScrollX += dx;
    fCalendarScrollY += dy;
  }
  ClampCalendarScroll(fCalendarScrollX, fCalendarScrollY);
  CalendarPaintBox->update();
}

void TMainForm::CalendarMouseDown(Qt::MouseButton button, QPointF pos) {
  if (button == Qt::LeftButton) {
    fCalendarLastMousePos = pos;
    fCalendarLastMousePanning = false;
  } else {
    fCalendarLastMousePos = QPointF();
  }
}

void TMainForm::CalendarMouseMove(QPointF pos) {
  // No button is passed in; a null last position is what says that no left press is being tracked.
  if (fCalendarLastMousePos.isNull()) return;
  fTimeLineLastMousePos = QPointF();
  fTimeLineInMousePan = false;
  fTimeLineInPanGesture = false;
  const QPointF d = pos - fCalendarLastMousePos;
  if (d.isNull()) return;
  fCalendarScrollX += static_cast<float>(d.x());
  fCalendarScrollY += static_cast<float>(d.y());
  ClampCalendarScroll(fCalendarScrollX, fCalendarScrollY);
  fCalendarLastMousePos = pos;
  // Once set, the release no longer counts as a tap; a move of zero length has returned earlier
  // and so does not spoil a click.
  fCalendarLastMousePanning = true;
  CalendarPaintBox->update();
}

void TMainForm::CalendarMouseUp(Qt::MouseButton button, QPointF) {
  // A click without a drag is a tap where the button went down.
  if (button == Qt::LeftButton && !fCalendarLastMousePos.isNull() && !fCalendarLastMousePanning)
    CalendarTap(fCalendarLastMousePos);
  fCalendarLastMousePos = QPointF();
  fCalendarLastMousePanning = false;
}

void TMainForm::CalendarPanGesture(TGesturePhase phase, QPointF location) {
  // Clearing the press position means that a mouse release at the end of the pan is not taken for
  // a tap.
  ClearMouseTracking();
  fTimeLineInPanGesture = false;
  UpdateZoomActions();
  if (phase == TGesturePhase::Move) {
    if (!fCalendarInPanGesture) return;
    const QPointF d = location - fQuvCalendarPanPosition;
    fCalendarScrollX += static_cast<float>(d.x());
    fCalendarScrollY += static_cast<float>(d.y());
    ClampCalendarScroll(fCalendarScrollX, fCalendarScrollY);
    fQuvCalendarPanPosition = location;
    CalendarPaintBox->update();
  } else if (phase == TGesturePhase::End) {
    fQuvCalendarPanPosition = QPointF();
    fCalendarInPanGesture = false;
  } else {
    fQuvCalendarPanPosition = location;
    fCalendarInPanGesture = CalendarPaintBox->rect().contains(location.toPoint());
  }
}

void TMainForm::CalendarTap(QPointF point) {
  if (!fQuvCalendar) return;
  DayTime d = 0;
  if (!fQuvCalendar->GetCalendarDateAtPoint(point, d)) return;
  d = WholeDay(d);
  // The day is local; so are the first and the last recorded day it is held against.
  const DayTime first = WholeDay(UtcToLocal(fCalendarRange.StartDate));
  const DayTime last = WholeDay(UtcToLocal(fCalendarRange.EndDate));
  if (d == WholeDay(fQuvCalendar->SelectedDate()) || d > last || d < first) return;
  // The time of day is carried over: with the cursor at 14:30 local, tapping 5 May goes to 5 May
  // 14:30 local, converted to UTC for the time line.
  const DayTime t = d + TimeOfDay(UtcToLocal(GetTimeLineTime()));
  fQuvCalendar->SetSelectedDate(t);
  SetTimeLineTime(LocalToUtc(t), true, GetRepositionAutoPlays());
}

// ---- month steps ----

void TMainForm::AdvanceCalendarMonths(int n) {
  CalanderDate = IncMonth(CalanderDate, n);
  // A StartDate of 0 means no range is known, so nothing is clamped. Otherwise a step past the end
  // stops on the last day: from 20 February with an end of 10 March, one month on gives 10 March.
  if (fCalendarRange.StartDate != 0 && WholeDay(CalanderDate) > WholeDay(fCalendarRange.EndDate))
    CalanderDate = WholeDay(fCalendarRange.EndDate);
  CalendarPaintBox->update();
  UpdateMonthActions();
}

void TMainForm::DecreaseCalendarMonths(int n) {
  CalanderDate = IncMonth(CalanderDate, -n);
  if (fCalendarRange.StartDate != 0 && WholeDay(CalanderDate) < WholeDay(fCalendarRange.StartDate))
    CalanderDate = WholeDay(fCalendarRange.StartDate);
  CalendarPaintBox->update();
  UpdateMonthActions();
}

// Compares whole days, so a button goes off as soon as a step has been clamped to its end of the
// range.
void TMainForm::UpdateMonthActions() {
  const bool range = fCalendarRange.StartDate != 0;
  AdvanceDateAct->setEnabled(range && WholeDay(CalanderDate) < WholeDay(fCalendarRange.EndDate));
  DecreaseDateAct->setEnabled(range && WholeDay(CalanderDate) > WholeDay(fCalendarRange.StartDate));
}

}  // namespace tw
