/*
 * Drives a time selection window through synthetic Qt events and checks the hour, minute and
 * second fields it ends up with. The fixture owns one form, sized, shown and painted before each
 * test, because the cells that the tests aim at exist only after a paint. Key events go to the
 * form itself, while mouse and wheel events go straight to its paint box. Most tests are tables
 * run against that single form, so the selected digit, the digit group and the last pointer
 * position carry over from case to case unless a loop resets them.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>
#include <string>

#include "platform/time/Clock.h"
#include "platform/time/DateFormat.h"
#include "platform/ui/UiTesting.h"
#include "clipdeck/ui/SelectTimeForm.h"

namespace tw {
namespace {

// A time that cannot be encoded is recorded as a test failure but does not stop the test, which
// goes on with whatever t then holds.
DayTime Time(int h, int m, int s, int ms = 0) {
  DayTime t = 0;
  EXPECT_TRUE(TryEncodeTime(h, m, s, ms, t));
  return t;
}

// Members are built in the order they are declared and destroyed in reverse, so the form goes
// first and the locale scope last. Keep the form at the end when adding members.
class SelectTimeFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fForm.resize(600, 420);
    fForm.show();
    // grab() renders at once instead of waiting for the event loop, so the cells are filled when
    // the next lines read them. A fatal failure in those checks makes gtest skip the test body,
    // which would otherwise index empty cell lists.
    fForm.grab();  // one paint: the background and the hit cells
    ASSERT_EQ(fForm.HourDigitCells().size(), 24u);
    ASSERT_GT(fForm.ClockRadius(), 1);
  }

  // Reads the three fields one by one rather than the label, whose text depends on the format
  // settings.
  std::string Shown() const {
    char buf[32];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d", fForm.CurHour(), fForm.CurMin(), fForm.CurSec());
    return buf;
  }

  void Key(Qt::Key key) { QTest::keyClick(&fForm, key); }
  void Type(const char* digits) {
    for (const char* d = digits; *d; ++d) QTest::keyClick(&fForm, *d);
  }
  // sendEvent delivers synchronously, so the event can live on the stack and its effect can be
  // checked as soon as the call returns. It also bypasses the window system, so the real mouse
  // pointer plays no part.
  void Send(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent e(type, at, fForm.PaintBox()->mapToGlobal(at), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(fForm.PaintBox(), &e);
  }
  // As Qt reports it, the button that caused a release is no longer among the held buttons, hence
  // LeftButton followed by NoButton.
  void Press(QPointF at) {
    Send(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
    Send(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
  }
  void Move(QPointF at) { Send(QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton); }
  // A drag with the left button: the pan gesture.
  void Pan(QPointF from, double dy) {
    // The drag arrives as four equal moves with the button held, followed by a release at the last
    // point. With dy = 100 the moves are at 25, 50, 75 and 100 below the start, so a handler that
    // added up total offsets instead of replacing them would overshoot.
    Send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    for (int i = 1; i <= 4; ++i) Send(QEvent::MouseMove, from + QPointF(0, dy * i / 4), Qt::NoButton, Qt::LeftButton);
    Send(QEvent::MouseButtonRelease, from + QPointF(0, dy), Qt::LeftButton, Qt::NoButton);
  }
  // The event always sits at the centre of the paint box, whatever field is meant. The field is
  // chosen by an earlier Move.
  void Wheel(int delta) {
    QPointF at = fForm.PaintBox()->rect().center();
    QWheelEvent e(at, fForm.PaintBox()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(fForm.PaintBox(), &e);
  }

  ScopedFormatLocale fLocale{"C"};
  bool fApplication = EnsureTestApplication() != nullptr;  // before the window
  TSelectTimeFrm fForm;
};

// Each case starts on the hour tens, sends its navigation keys, then types its digits. An accepted
// digit moves the selection one place right, up to the second units; a refused one leaves both
// time and selection alone.
TEST_F(SelectTimeFormTest, KeyTable) {
  struct Case {
    const char* what;
    DayTime start;
    std::vector<Qt::Key> keys;
    const char* typed;
    const char* expected;
    TTimeKeyboardDigit selected;
  };
  using D = TTimeKeyboardDigit;
  // Typing 2 over 14 would give 24, which is cut to 23; the 5 that follows would give 25 and is
  // refused. The arrows step one digit and wrap inside it without a carry: second units 0 goes
  // down to 9, turning 50 into 59, and hour units 9 of 19 goes up to 0, giving 10. Stepping the
  // hour tens can also leave the range, so 15 up would be 25 and becomes 23.
  const Case cases[] = {
      {"2 then 5 on the hour tens: 5 refused", Time(14, 25, 36), {}, "25", "23:25:36", D::tkdHourUnits},
      {"2 then 3", Time(14, 25, 36), {}, "23", "23:25:36", D::tkdMinuteTens},
      {"2 on hour units 9 keeps 20s below 24", Time(9, 0, 0), {}, "2", "23:00:00", D::tkdHourUnits},
      {"a full time", Time(0, 0, 0), {}, "123456", "12:34:56", D::tkdSecondUnits},
      {"6 refused on the minute tens", Time(10, 20, 30), {Qt::Key_Right, Qt::Key_Right}, "6", "10:20:30",
       D::tkdMinuteTens},
      {"up on hour tens 15", Time(15, 0, 0), {Qt::Key_Up}, "", "23:00:00", D::tkdHourTens},
      {"up on hour units 23 wraps", Time(23, 0, 0), {Qt::Key_Right, Qt::Key_Up}, "", "20:00:00", D::tkdHourUnits},
      {"up on hour units 19 wraps", Time(19, 0, 0), {Qt::Key_Right, Qt::Key_Up}, "", "10:00:00", D::tkdHourUnits},
      {"down on hour tens 0", Time(5, 0, 0), {Qt::Key_Down}, "", "23:00:00", D::tkdHourTens},
      {"down on minute tens 0", Time(8, 7, 0), {Qt::Key_Right, Qt::Key_Right, Qt::Key_Down}, "", "08:57:00",
       D::tkdMinuteTens},
      {"up on second tens 5", Time(8, 7, 59), {Qt::Key_Right, Qt::Key_Right, Qt::Key_Right, Qt::Key_Right, Qt::Key_Up},
       "", "08:07:09", D::tkdSecondTens},
      {"down on second units 0",
       Time(8, 7, 50),
       {Qt::Key_Right, Qt::Key_Right, Qt::Key_Right, Qt::Key_Right, Qt::Key_Right, Qt::Key_Down},
       "",
       "08:07:59",
       D::tkdSecondUnits},
      {"left to no digit: nothing to step or type", Time(8, 7, 5), {Qt::Key_Left, Qt::Key_Left, Qt::Key_Up}, "4",
       "08:07:05", D::tkdNone},
      {"right stops at the second units",
       Time(8, 7, 5),
       {Qt::Key_Right, Qt::Key_Right, Qt::Key_Right, Qt::Key_Right, Qt::Key_Right, Qt::Key_Right, Qt::Key_Right},
       "3",
       "08:07:03",
       D::tkdSecondUnits},
  };
  for (const Case& c : cases) {
    // Start from the hour tens.
    for (int i = 0; i < 7; ++i) Key(Qt::Key_Left);
    // Left stops at the state with no digit selected, which lies one step before the hour tens.
    // From the second units that is six steps, so seven lefts reach it from anywhere and one right
    // then lands on the hour tens. Without this a case would begin on the digit where the previous
    // one ended.
    Key(Qt::Key_Right);
    fForm.SetSelectedTime(c.start);
    for (Qt::Key k : c.keys) Key(k);
    Type(c.typed);
    EXPECT_EQ(Shown(), c.expected) << c.what;
    EXPECT_EQ(fForm.KeyboardSelectedDigit(), c.selected) << c.what;
  }
}

// Return and the select button both report the time and hide the window, while Escape and the back
// button hide it without reporting. The form has to be shown again after each close before the
// next action is tried.
TEST_F(SelectTimeFormTest, ReturnSelectsAndEscapeCloses) {
  int selected = 0;
  fForm.SetOnTimeSelected([&] { ++selected; });
  fForm.SetSelectedTime(Time(7, 8, 9));
  Key(Qt::Key_Escape);
  EXPECT_FALSE(fForm.isVisible());
  EXPECT_EQ(selected, 0);
  fForm.show();
  Key(Qt::Key_Return);
  EXPECT_FALSE(fForm.isVisible());
  EXPECT_EQ(selected, 1);
  fForm.show();
  fForm.DoSelectTimeBtn()->click();
  EXPECT_EQ(selected, 2);
  fForm.show();
  fForm.DoBackBtn()->click();
  EXPECT_FALSE(fForm.isVisible());
  EXPECT_EQ(selected, 2);
  EXPECT_EQ(fForm.SelectedTime(), Time(7, 8, 9));  // closing keeps the fields
}

// The cases form one sequence: each expected time builds on the one before, so they cannot be
// reordered or run alone.
TEST_F(SelectTimeFormTest, PressTable) {
  const auto& hours = fForm.HourDigitCells();
  const auto& tens = fForm.MinuteTensDigitCells();
  const auto& units = fForm.MinuteUnitDigitCells();
  struct Case {
    const char* what;
    QPointF at;
    const char* expected;
    TTimeDigitGroup group;
  };
  using G = TTimeDigitGroup;
  // Picking an hour hands the number pad to the minutes. A tens cell replaces only the tens digit
  // and a units cell only the units, so 34 becomes 54 and then 58. After a press on the seconds
  // display the same cells act on the seconds, taking 56 to 16 and then 12. The points are worked
  // out once here, so the form must keep its size during the loop.
  const Case cases[] = {
      {"hour 17", hours[17].center(), "17:34:56", G::tdgMinutes},
      {"hour 0", hours[0].center(), "00:34:56", G::tdgMinutes},
      {"tens 30 of the minutes", tens[3].center(), "00:34:56", G::tdgMinutes},
      {"tens 50", tens[5].center(), "00:54:56", G::tdgMinutes},
      {"tens 70 does nothing", tens[7].center(), "00:54:56", G::tdgMinutes},
      {"units 8", units[8].center(), "00:58:56", G::tdgMinutes},
      {"the hours display does nothing", fForm.ClockTimeHoursRect().center(), "00:58:56", G::tdgMinutes},
      {"the seconds display picks the seconds", fForm.ClockTimeSecondsRect().center(), "00:58:56", G::tdgSeconds},
      {"tens 10 of the seconds", tens[1].center(), "00:58:16", G::tdgSeconds},
      {"units 2 of the seconds", units[2].center(), "00:58:12", G::tdgSeconds},
      {"the minutes display picks the minutes", fForm.ClockTimeMinutesRect().center(), "00:58:12", G::tdgMinutes},
      {"outside every cell", QPointF(1, fForm.PaintBox()->height() - 2), "00:58:12", G::tdgMinutes},
  };
  fForm.SetSelectedTime(Time(9, 34, 56));
  for (const Case& c : cases) {
    Press(c.at);
    EXPECT_EQ(Shown(), c.expected) << c.what;
    EXPECT_EQ(fForm.NumberPadDigitGroup(), c.group) << c.what;
  }
  // The label puts a dot before the seconds, unlike the text from Shown().
  EXPECT_EQ(fForm.SelectedTimeLabel()->text().toStdString(), "00:58.12");
}

// A vertical drag that starts on a field of the display changes that field in proportion to the
// distance, with the face's diameter standing for the field's whole range. Dragging down raises
// the value, and the result stops at the ends of the range.
TEST_F(SelectTimeFormTest, PanTable) {
  const double R = fForm.ClockRadius();
  const QPointF hoursCell = fForm.ClockTimeHoursRect().center();
  const QPointF minutesCell = fForm.ClockTimeMinutesRect().center();
  const QPointF secondsCell = fForm.ClockTimeSecondsRect().center();
  // Inside the face, below the display and inside the hour ring: no cell.
  const QPointF outside = fForm.ClockTimeMinutesRect().center() + QPointF(0, 0.45 * R);
  struct Case {
    const char* what;
    DayTime start;
    QPointF from;
    double dy;
    const char* expected;
  };
  // The expected values follow start + range * dy / (2 * R). Half a radius down on the minutes
  // adds 60 / 4 = 15, so 30 becomes 45. The 2 pixel margins keep clear of rounding at a boundary:
  // a little under an eighth up takes just under 3 hours off 10, leaving 7 and a fraction, shown
  // as 07; a little over leaves 6 and a fraction, shown as 06. It is the sum that is truncated,
  // not the offset.
  const Case cases[] = {
      {"minutes down past the diameter", Time(10, 30, 20), minutesCell, 2 * R + 40, "10:59:20"},
      {"minutes up past the diameter", Time(10, 30, 20), minutesCell, -(2 * R + 40), "10:00:20"},
      {"minutes down a quarter", Time(10, 30, 20), minutesCell, 0.5 * R + 2, "10:45:20"},
      {"hours down half the diameter", Time(10, 30, 20), hoursCell, R + 2, "22:30:20"},
      {"hours up an eighth", Time(10, 30, 20), hoursCell, -(0.25 * R - 2), "07:30:20"},
      {"hours up a little more: truncated toward zero", Time(10, 30, 20), hoursCell, -(0.25 * R + 2), "06:30:20"},
      {"hours down past the diameter", Time(10, 30, 20), hoursCell, 3 * R, "23:30:20"},
      {"seconds up a quarter", Time(10, 30, 20), secondsCell, -(0.5 * R - 2), "10:30:05"},
      {"a pan from outside the display", Time(10, 30, 20), outside, R, "10:30:20"},
  };
  for (const Case& c : cases) {
    // Resetting the time makes each drag independent of the one before.
    fForm.SetSelectedTime(c.start);
    Pan(c.from, c.dy);
    EXPECT_EQ(Shown(), c.expected) << c.what;
  }
}

// The wheel acts on the field under the last mouse move, not at the position in the wheel event.
TEST_F(SelectTimeFormTest, WheelTable) {
  fForm.SetSelectedTime(Time(10, 30, 20));
  // This must run before the first Move, since afterwards the form has a pointer position to go
  // by.
  Wheel(-120);  // the pointer has not moved over the paint box yet
  EXPECT_EQ(Shown(), "10:30:20");
  struct Case {
    QPointF at;
    int delta;
    DayTime start;
    const char* expected;
  };
  const QPointF h = fForm.ClockTimeHoursRect().center();
  const QPointF m = fForm.ClockTimeMinutesRect().center();
  const QPointF s = fForm.ClockTimeSecondsRect().center();
  // A delta of 120, one notch of a common wheel, changes the field by one. The ends hold and
  // nothing carries: minute 59 stays 59 and the hour stays 10. Over an hour cell of the face the
  // wheel changes nothing.
  const Case cases[] = {
      {h, -120, Time(10, 30, 20), "09:30:20"}, {h, 120, Time(10, 30, 20), "11:30:20"},
      {h, 120, Time(23, 30, 20), "23:30:20"},  {h, -120, Time(0, 30, 20), "00:30:20"},
      {m, 120, Time(10, 59, 20), "10:59:20"},  {m, -120, Time(10, 30, 20), "10:29:20"},
      {s, 120, Time(10, 30, 20), "10:30:21"},  {s, -120, Time(10, 30, 0), "10:30:00"},
      {fForm.HourDigitCells()[3].center(), 120, Time(10, 30, 20), "10:30:20"},
  };
  for (const Case& c : cases) {
    fForm.SetSelectedTime(c.start);
    Move(c.at);
    Wheel(c.delta);
    EXPECT_EQ(Shown(), c.expected) << c.delta;
  }
}

TEST_F(SelectTimeFormTest, SelectedTimeDropsMillisecondsAndLabelFollows) {
  // The whole days, here 40000, and the 678 milliseconds are both dropped, and the result must
  // equal the plain time exactly.
  fForm.SetSelectedTime(40000.0 + Time(13, 14, 15, 678));
  EXPECT_EQ(fForm.SelectedTime(), Time(13, 14, 15));
  EXPECT_EQ(fForm.SelectedTimeLabel()->text().toStdString(), "13:14.15");
  TFormatSettings dots;
  // Only the first separator showed the locale before, as in 13:14.15; the second was a dot
  // already. With a dot as TimeSeparator both look the same.
  dots.TimeSeparator = ".";
  SetDefaultFormatSettings(dots);
  fForm.SetSelectedTime(Time(1, 2, 3));
  EXPECT_EQ(fForm.SelectedTimeLabel()->text().toStdString(), "01.02.03");  // the locale's time separator
}

TEST_F(SelectTimeFormTest, ZeroSizedPaintBoxKeepsTheBackground) {
  // QImage shares its data between copies, and cacheKey identifies the contents. Equal keys
  // therefore mean that the form neither replaced nor repainted its background.
  const QImage before = fForm.ClockBg();
  const auto cells = fForm.HourDigitCells();
  fForm.BuildClockBackground(0, 300, fForm.HourTextColor, fForm.MinSecSelecetdTextColor);
  fForm.BuildClockBackground(300, 0, fForm.HourTextColor, fForm.MinSecSelecetdTextColor);
  EXPECT_EQ(fForm.ClockBg().cacheKey(), before.cacheKey());
  EXPECT_EQ(fForm.HourDigitCells(), cells);
  // The same size keeps it too; another size builds it anew.
  fForm.BuildClockBackground(before.width() - 1, before.height() - 1, 0, 0);
  // The colours passed were different, so it is the size alone that decides whether the background
  // is built again.
  EXPECT_EQ(fForm.ClockBg().cacheKey(), before.cacheKey());
  fForm.BuildClockBackground(200, 200, fForm.HourTextColor, fForm.MinSecSelecetdTextColor);
  // The image is one pixel larger each way than the size asked for, which is why the call for the
  // same size subtracts 1.
  EXPECT_EQ(fForm.ClockBg().size(), QSize(201, 201));
}

TEST_F(SelectTimeFormTest, Screenshots) {
  fForm.SetSelectedTime(Time(14, 37, 52));
  Key(Qt::Key_Right);
  Key(Qt::Key_Right);
  EXPECT_FALSE(SaveScreenshot(fForm, "player-select-time", TW_SCREENSHOT_DIR).empty());
  // A second form, taller than wide, covers the other layout. It needs the application object that
  // the fixture has already created.
  TSelectTimeFrm tall;
  tall.resize(360, 600);
  tall.show();
  tall.SetSelectedTime(Time(6, 5, 4));
  EXPECT_FALSE(SaveScreenshot(tall, "player-select-time-portrait", TW_SCREENSHOT_DIR).empty());
  EXPECT_EQ(tall.MinuteTensDigitCells().size(), 10u);
}

}  // namespace
}  // namespace tw
