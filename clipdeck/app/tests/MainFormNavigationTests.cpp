// Moving the cursor of the main window: the clamp into the recorded ranges,
// drags, the wheel, pan and pinch gestures, zoom, the time picker, calendar
// taps in zones west and east of UTC, and the month steps.
#include <gtest/gtest.h>

#include <QAction>
#include <QPushButton>
#include <string>
#include <vector>

#include "clipdeck/app/tests/MainFormHarness.h"
#include "clipdeck/ui/QuvCalendar.h"
#include "clipdeck/ui/QuvTimeLine.h"
#include "clipdeck/ui/SelectTimeForm.h"

namespace tw {
namespace {

using namespace tw::testing;

// The press point for the drags and pans; it lies within the 900 by 70 time line. Movement is
// measured from it, so the tests' sums use offsets from it rather than its own coordinates.
const QPointF kAt(400, 30);

class MainFormNavigationTest : public ::testing::Test {
 protected:
  // Checks the layout that the later arithmetic relies on. A fatal failure here keeps the test
  // body from running, so a changed default width shows up as itself and not as a wrong cursor
  // time.
  void SetUp() override {
    fRig.Connect();
    ASSERT_EQ(Form().ChannelComboBox->count(), 3);
    ASSERT_EQ(Form().TimeLinePaintBox->width(), 900);
    ASSERT_EQ(Form().fQuvTimeLineSegments, 7);
  }
  TMainForm& Form() { return fRig.Form(); }
  void Put(DayTime t) { Form().SetTimeLineTime(t, true, TRepositionAutoPlayMode::NoChange); }

  // Declared before the rig, so the zone is set before the form is built and restored only after
  // the form is gone.
  ScopedTimeZone fZone{"UTC0"};
  // True gives the rig a settings window, which the tap setting needs.
  TMainFormRig fRig{true};
};

TEST_F(MainFormNavigationTest, TheCursorDropsMillisecondsAndIsClampedIntoTheRangesButNotOutOfAGap) {
  // The fixture's ranges: Apr 30 10:00 - 11:00 and May 1 10:00 - 10:30.
  struct Case {
    const char* what;
    DayTime asked, cursor;
    bool playable;
    const char* button;
  } cases[] = {
      {"milliseconds dropped", Utc(2024, 5, 1, 10, 0, 5, 900), Utc(2024, 5, 1, 10, 0, 5), true, "10:00:05 AM"},
      {"before the first range", Utc(2024, 4, 1), Utc(2024, 4, 30, 10), true, "10:00:00 AM"},
      {"after the last range", Utc(2024, 6, 1), Utc(2024, 5, 1, 10, 30), true, "10:30:00 AM"},
      {"in the gap", Utc(2024, 4, 30, 23, 15, 7, 400), Utc(2024, 4, 30, 23, 15, 7), false, "11:15:07 PM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(c.asked);
    // Times are in days, so 1e-9 is about 0.09 ms. The 900 ms of the first case would be about
    // 1e-5 days and fail if kept.
    EXPECT_NEAR(Form().GetTimeLineTime(), c.cursor, 1e-9);
    // The end of a range counts as playable: the cursor clamped to 10:30:00 still enables Play,
    // while 23:15:07 between the two ranges does not.
    EXPECT_EQ(Form().PlaySelectionAct->isEnabled(), c.playable);
    EXPECT_EQ(Form().SetMarker1Act->isEnabled(), c.playable);
    EXPECT_EQ(Form().TimeEdit1->text().toStdString(), c.button);
    EXPECT_EQ(Form().QuvCalendar()->SelectedDate(), std::floor(c.cursor));
  }
}

TEST_F(MainFormNavigationTest, DragsUnderASecondAreIgnoredAndDraggingRightGoesBack) {
  const DayTime start = Utc(2024, 5, 1, 10, 15);
  Put(start);
  const double spp = Form().GetSecondsPerPixel();
  // 300 s a segment over 128.57 pixels gives 2.333 s a pixel, the factor behind the drag distances
  // below.
  ASSERT_NEAR(spp, 300.0 / (900.0 / 7), 1e-9);
  Form().TimeLineMouseDown(Qt::LeftButton, kAt);
  Form().TimeLineMouseMove(Qt::LeftButton, kAt + QPointF(0.4, 0));  // 0.93 s
  EXPECT_EQ(Form().GetTimeLineTime(), start);
  EXPECT_FALSE(Form().fTimeLineInMousePan);
  // Because the press position is kept, small moves add up: the next move is measured from the
  // press, not from the ignored one.
  EXPECT_EQ(Form().fTimeLineLastMousePos, kAt) << "the press position stays";
  // 50 pixels are about 117 s, far over the one-second threshold, so only the second button can be
  // what stops this move.
  Form().TimeLineMouseMove(Qt::LeftButton | Qt::RightButton, kAt + QPointF(50, 0));
  EXPECT_EQ(Form().GetTimeLineTime(), start) << "only with the left button alone";
  // 10:15:00 less 23.33 s is 10:14:36.67, and dropping the fraction gives 10:14:36, which is 24 s
  // back.
  Form().TimeLineMouseMove(Qt::LeftButton, kAt + QPointF(10, 0));  // 23.3 s back, to a whole second
  EXPECT_NEAR(Form().GetTimeLineTime(), start - 24 * kOneSecond, 1e-9);
  EXPECT_TRUE(Form().fTimeLineInMousePan);
  Form().TimeLineMouseUp(Qt::LeftButton, kAt + QPointF(10, 0));
  EXPECT_FALSE(Form().fTimeLineInMousePan);
  EXPECT_TRUE(Form().fTimeLineLastMousePos.isNull());

  // A tap moves the cursor to the tapped point only when the setting says so.
  const DayTime cursor = Form().GetTimeLineTime();
  Form().TimeLineMouseDown(Qt::LeftButton, QPointF(1, 30));
  Form().TimeLineMouseUp(Qt::LeftButton, QPointF(1, 30));
  EXPECT_EQ(Form().GetTimeLineTime(), cursor);
  fRig.Settings().SetTimebarTapRepositions(true);
  Form().TimeLineMouseDown(Qt::LeftButton, QPointF(1, 30));
  Form().TimeLineMouseUp(Qt::LeftButton, QPointF(1, 30));
  // The cursor sits at the centre, x = 450, so x = 1 is 449 pixels or 1047.67 s earlier: 10:14:36
  // becomes 09:57:08 after the fraction is dropped. That lies in the gap before May 1 10:00, where
  // the cursor is not clamped.
  EXPECT_NEAR(Form().GetTimeLineTime(), std::floor((cursor - 449 * spp * kOneSecond) * 86400) / 86400, 1e-9);

  // A pan gesture that begins on the time line drags it like the mouse.
  Put(start);
  Form().TimeLinePanGesture(TGesturePhase::Begin, kAt);
  EXPECT_TRUE(Form().fTimeLineInPanGesture);
  Form().TimeLinePanGesture(TGesturePhase::Move, kAt - QPointF(0.3, 0));
  EXPECT_EQ(Form().GetTimeLineTime(), start);
  Form().TimeLinePanGesture(TGesturePhase::Move, kAt - QPointF(10, 0));  // left: ahead in time
  // The same 23.33 s gives 23 here and 24 when going back, since the fraction is dropped towards
  // the earlier second in both directions.
  EXPECT_NEAR(Form().GetTimeLineTime(), start + 23 * kOneSecond, 1e-9);
  Form().TimeLinePanGesture(TGesturePhase::End, kAt);
  EXPECT_FALSE(Form().fTimeLineInPanGesture);
  // Where the gesture begins decides: the 100 pixels that follow would be 233 s on the time line,
  // yet the cursor stays.
  Form().TimeLinePanGesture(TGesturePhase::Begin, QPointF(400, 500));  // below the time line
  Form().TimeLinePanGesture(TGesturePhase::Move, QPointF(300, 500));
  EXPECT_NEAR(Form().GetTimeLineTime(), start + 23 * kOneSecond, 1e-9);
  Form().TimeLinePanGesture(TGesturePhase::End, QPointF());
}

TEST_F(MainFormNavigationTest, TheWheelStepsAtLeastASecondAndZoomsWithTheMiddleButton) {
  const DayTime start = Utc(2024, 5, 1, 10, 15);
  Form().SetTimeLineScale(false, 0);  // 60 s a segment: 0.47 s a pixel
  Put(start);
  Form().TimeLineMouseWheel(120, Qt::NoButton, Qt::NoModifier);
  EXPECT_NEAR(Form().GetTimeLineTime(), start + kOneSecond, 1e-9);
  // Two notches back from one second ahead end one second before the start.
  Form().TimeLineMouseWheel(-120, Qt::NoButton, Qt::NoModifier);
  Form().TimeLineMouseWheel(-120, Qt::NoButton, Qt::NoModifier);
  EXPECT_NEAR(Form().GetTimeLineTime(), start - kOneSecond, 1e-9);
  Form().TimeLineMouseWheel(120, Qt::NoButton, Qt::ShiftModifier);
  EXPECT_NEAR(Form().GetTimeLineTime(), start - kOneSecond, 1e-9) << "not with a key held";

  // "Increase" stops one below the largest index, the middle button does not.
  EXPECT_FALSE(Form().DecreaseTimeScaleAct->isEnabled());
  Form().SetTimeLineScale(true, 12);
  EXPECT_FALSE(Form().IncreaseTimeScaleAct->isEnabled());
  EXPECT_TRUE(Form().DecreaseTimeScaleAct->isEnabled());
  Form().IncreaseTimeScaleAct->trigger();
  EXPECT_EQ(Form().QuvTimeLine()->ZoomScaleIdx(), 12);
  Form().TimeLineMouseWheel(120, Qt::MiddleButton, Qt::NoModifier);
  EXPECT_EQ(Form().QuvTimeLine()->ZoomScaleIdx(), 13);
  // 13 is the largest index, so a further notch leaves it there.
  Form().TimeLineMouseWheel(120, Qt::MiddleButton, Qt::NoModifier);
  EXPECT_EQ(Form().QuvTimeLine()->ZoomScaleIdx(), 13);
  Form().DecreaseTimeScaleAct->trigger();
  Form().DecreaseTimeScaleAct->trigger();
  EXPECT_EQ(Form().QuvTimeLine()->ZoomScaleIdx(), 11);
  Form().IncreaseTimeScaleAct->trigger();
  EXPECT_EQ(Form().QuvTimeLine()->ZoomScaleIdx(), 12);
  EXPECT_NEAR(Form().GetTimeLineTime(), start - kOneSecond, 1e-9) << "zooming holds the cursor time";
}

TEST_F(MainFormNavigationTest, APinchMustCloseByMoreThanEightUnitsToZoomOut) {
  Put(Utc(2024, 5, 1, 10, 15));
  const int index = Form().QuvTimeLine()->ZoomScaleIdx();
  struct Step {
    TGesturePhase phase;
    int distance, index;
  } steps[] = {
      {TGesturePhase::Begin, 100, index},   // the first event only remembers
      {TGesturePhase::Move, 92, index},     // closed by 8
      {TGesturePhase::Move, 83, index + 1}, // by 9
      {TGesturePhase::Move, 84, index},     // spread by 1
      {TGesturePhase::End, 300, index},
      {TGesturePhase::Move, 10, index},     // no gesture: nothing to compare with
  };
  // The steps share one gesture state, so their order matters. Each distance is compared with the
  // one before: 92 to 83 closes by 9 and zooms out, then 83 to 84 zooms back in, as spreading
  // needs no such margin. End forgets the distance, so neither the jump to 300 nor the later 10
  // zooms.
  for (const Step& s : steps) {
    Form().TimeLineZoomGesture(s.phase, s.distance);
    EXPECT_EQ(Form().QuvTimeLine()->ZoomScaleIdx(), s.index) << s.distance;
  }
  EXPECT_EQ(Form().GetTimeLineTime(), Utc(2024, 5, 1, 10, 15));
}

TEST_F(MainFormNavigationTest, TheSegmentsFollowTheWidthAndThePickerSetsTheTimeOfTheSelectedDay) {
  for (const auto& [width, segments] : std::vector<std::pair<int, int>>{{239, 1}, {600, 5}, {900, 7}}) {
    Form().TimeLinePaintBox->resize(width, 70);
    EXPECT_EQ(Form().fQuvTimeLineSegments, segments) << width;
    // Integer division: 900 / 7 gives a box of 128 pixels.
    EXPECT_EQ(Form().CursorCenterBox->width(), width / segments);
  }

  TSelectTimeFrm picker;
  // The form reaches the picker through this pointer. It is cleared at the end because the rig
  // outlives the local picker.
  fRig.fModules.SelectTimeFrm = &picker;
  Put(Utc(2024, 4, 30, 10, 20, 30));
  Form().TimeEdit1->click();
  EXPECT_TRUE(picker.isVisible());
  // The picker works on a fixed date, so only the time of day counts; the form adds the selected
  // day, here Apr 30, when the choice comes back.
  EXPECT_EQ(picker.SelectedTime(), Utc(1899, 12, 30, 10, 20, 30));
  picker.SetSelectedTime(Utc(1899, 12, 30, 10, 45, 5));
  ASSERT_TRUE(picker.OnTimeSelected());
  picker.OnTimeSelected()();
  EXPECT_NEAR(Form().GetTimeLineTime(), Utc(2024, 4, 30, 10, 45, 5), 1e-9);
  picker.close();
  fRig.fModules.SelectTimeFrm = nullptr;
}

TEST_F(MainFormNavigationTest, TheMonthStepsStayInsideTheRecordedSpan) {
  // The span runs from Apr 30 to May 1; the strip starts with Apr 30.
  EXPECT_TRUE(Form().AdvanceDateAct->isEnabled());
  EXPECT_FALSE(Form().DecreaseDateAct->isEnabled());
  Form().AdvanceDateAct->trigger();
  EXPECT_EQ(Form().CalanderDate, Utc(2024, 5, 1)) << "a month on is past the end: its day";
  EXPECT_FALSE(Form().AdvanceDateAct->isEnabled());
  EXPECT_TRUE(Form().DecreaseDateAct->isEnabled());
  // A month back from May 1 is Apr 1, before the span, so the step lands on the span's first day.
  Form().DecreaseDateAct->trigger();
  EXPECT_EQ(Form().CalanderDate, Utc(2024, 4, 30));
}

// The centre of a local day on the last paint of the calendar.
bool DayPoint(const TQuvCalendar& calendar, DayTime day, QPointF& point) {
  const DateTimeParts p = DecodeDateTime(day);
  // The list describes the last paint, so callers repaint before asking for a point.
  for (const TQuvCalendarInfo& m : calendar.CalendarInfoList()) {
    if (m.CalendarYear != p.year || m.CalendarMonth != p.month) continue;
    // Cell index in a grid of seven columns. With FirstDayNumber 3, day 5 gives k = 7: column 0 of
    // the second row, centred half a cell across and one and a half down.
    const int k = m.FirstDayNumber + p.day - 1;
    point = m.DaysBounds.topLeft() + QPointF((k % 7 + 0.5) * m.DaySize.width(), (k / 7 + 0.5) * m.DaySize.height());
    return true;
  }
  // The month is not on display; point is left unchanged.
  return false;
}

TEST(MainFormCalendarTest, ATapTakesTheFirstAndTheLastLocalDayWestAndEastOfUtc) {
  // One range from May 1 03:00 to May 3 20:00 UTC: in Hawaii it begins on
  // Apr 30, in Japan it ends on May 4.
  struct Tap {
    // A calendar day in the case's local zone, not in UTC.
    DayTime day;
    bool taken;
  };
  struct Case {
    // POSIX zone strings count west as positive: HST10 is ten hours behind UTC and JST-9 nine
    // hours ahead. The range is thus Apr 30 17:00 to May 3 10:00 in the first and May 1 12:00 to
    // May 4 05:00 in the second.
    const char* zone;
    std::vector<Tap> taps;
  } cases[] = {
      {"HST10", {{Utc(2024, 4, 30), true}, {Utc(2024, 4, 30), false}, {Utc(2024, 4, 29), false},
                 {Utc(2024, 5, 4), false}, {Utc(2024, 5, 3), true}}},
      {"JST-9", {{Utc(2024, 5, 1), true}, {Utc(2024, 5, 4), true}, {Utc(2024, 5, 5), false}}},
  };
  // The taps of a zone build on each other. The second tap on Apr 30 is not taken because that day
  // is already selected, and in Japan the tap on May 1 first leaves May 4, where connecting put
  // the cursor.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedTimeZone zone(c.zone);
    TMainFormRig rig;
    // Set before connecting, since that is when the sessions are requested.
    rig.fLogger.SetReply("sessions", TFakeReply::Text(SessionsReply({{Utc(2024, 5, 1, 3), Utc(2024, 5, 3, 20)}})));
    rig.Connect();
    TMainForm& form = rig.Form();
    // Two months must be on display, or DayPoint finds no cell for the April days.
    form.QuvCalendar()->SetCalendars(2);
    for (const Tap& tap : c.taps) {
      SCOPED_TRACE(FormatDayTime(tap.day));
      form.CalendarPaintBox->repaint();
      QPointF at;
      ASSERT_TRUE(DayPoint(*form.QuvCalendar(), tap.day, at));
      DayTime found = 0;
      // Checks the computed point against the calendar's own hit test; otherwise a point that
      // missed the day could pass as a tap not taken.
      ASSERT_TRUE(form.QuvCalendar()->GetCalendarDateAtPoint(at, found));
      ASSERT_EQ(found, tap.day);
      const DayTime selected = form.QuvCalendar()->SelectedDate();
      const DayTime cursor = form.GetTimeLineTime();
      form.CalendarMouseDown(Qt::LeftButton, at);
      form.CalendarMouseUp(Qt::LeftButton, at);
      if (tap.taken) {
        EXPECT_EQ(form.QuvCalendar()->SelectedDate(), tap.day);
        // The cursor is in UTC and must be converted before the day is cut off: in Hawaii, Apr 30
        // 17:00 is already May 1 in UTC.
        EXPECT_EQ(std::floor(UtcToLocal(form.GetTimeLineTime())), tap.day) << "the cursor on that local day";
      } else {
        EXPECT_EQ(form.QuvCalendar()->SelectedDate(), selected);
        EXPECT_EQ(form.GetTimeLineTime(), cursor);
      }
    }
    // A drag that begins on a recorded day is no tap.
    const DayTime selected = form.QuvCalendar()->SelectedDate();
    QPointF at;
    form.CalendarPaintBox->repaint();
    // Two days before the selection is May 1 in Hawaii and May 2 in Japan, both recorded and not
    // selected, so a plain tap there would have moved the selection.
    ASSERT_TRUE(DayPoint(*form.QuvCalendar(), selected - 2, at));
    form.CalendarMouseDown(Qt::LeftButton, at);
    form.CalendarMouseMove(at + QPointF(-3, -3));
    EXPECT_TRUE(form.fCalendarLastMousePanning);
    form.CalendarMouseUp(Qt::LeftButton, at + QPointF(-3, -3));
    EXPECT_EQ(form.QuvCalendar()->SelectedDate(), selected);
    SaveScreenshot(form, std::string("ClipdeckCalendar-") + c.zone, TW_SCREENSHOT_DIR);
  }
}

}  // namespace
}  // namespace tw
