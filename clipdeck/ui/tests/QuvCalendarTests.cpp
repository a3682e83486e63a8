/*
 * Checks how the calendar lays out months, which date a point maps to, how days are marked, and
 * how the recorded ranges limit the current date. Painting is what computes the layout, so most
 * tests set ranges, date and slot count, call the fixture's Paint, and only then read the month
 * entries, metrics or hit results. Expected positions are worked out from the canvas size, while
 * day marks are read back from the painted pixels. The fixture runs in UTC with the C locale, so
 * that UTC ranges and local days coincide unless a test sets another zone.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cmath>
#include <map>
#include <string>

#include "core/testing/TempDir.h"
#include "platform/time/Clock.h"
#include "platform/time/DateFormat.h"
#include "platform/ui/UiTesting.h"
#include "clipdeck/ui/QuvCalendar.h"
#include "clipdeck/ui/tests/PaintHost.h"

namespace tw {
namespace {

// An impossible date is reported as a test failure, but the helper still returns and the test goes
// on.
DayTime Day(int y, int m, int d) {
  DayTime out = 0;
  EXPECT_TRUE(TryEncodeDate(y, m, d, out));
  return out;
}

// Serves for UTC range ends and for local times alike, which holds only while the zone in force is
// UTC.
DayTime At(int y, int m, int d, int h, int mi = 0) { return EncodeDateTime({y, m, d, h, mi, 0, 0}); }

// The zone and locale are declared before the calendar, so they are in force when it is built and
// are restored only after it is gone.
class QuvCalendarTest : public ::testing::Test {
 protected:
  // Runs before the test body, so the application exists before anything is painted.
  void SetUp() override { EnsureTestApplication(); }

  // Paints into an image of the area's size (black).
  void Paint(uint16_t months, int width, int height, QPointF pos = {0, 0}) {
    // A new image for each call keeps marks of an earlier paint from being read as marks of this
    // one.
    fImage = QImage(width, height, QImage::Format_ARGB32);
    fImage.fill(Qt::black);
    QPainter p(&fImage);
    fCalendar.PaintCalendars(months, p, pos, QSizeF(width, height));
  }

  // Entries follow the order of layout: with three months painted from January, entry 2 is March.
  const TQuvCalendarInfo& Entry(size_t i) const { return fCalendar.CalendarInfoList().at(i); }

  testing::ScopedTimeZone fZone{"UTC0"};
  ScopedFormatLocale fLocale{"C"};
  TQuvCalendar fCalendar;
  QImage fImage;
};

// One laid-out month as the layout rules place it: the origin of its grid
// (moved by one pixel) and its cell size.
struct ExpectedMonth {
  // firstDay is the column of the 1st, with 0 for Sunday: 4 for January 2026, which begins on a
  // Thursday.
  int year, month, firstDay, days;
  // top is that of the whole month with its title row, so the first week starts one cellH lower.
  // This differs from DaysBounds, which covers the weeks only.
  double left, top, cellW, cellH;
};

// Numbers the cells from the first column of the first week. January 31 has k = 4 + 31 - 1 = 34,
// so column 6 and row 4, and its centre is at 6.5 cell widths and 5.5 cell heights; the extra
// height is the title row.
void ExpectEveryDayHits(const TQuvCalendar& calendar, const ExpectedMonth& m) {
  for (int d = 1; d <= m.days; ++d) {
    const int k = m.firstDay + d - 1;
    const QPointF centre(m.left + (k % 7 + 0.5) * m.cellW, m.top + (k / 7 + 1.5) * m.cellH);
    // Starts at a value that no expected day has, so an output left unwritten can't pass.
    DayTime date = -1;
    ASSERT_TRUE(calendar.GetCalendarDateAtPoint(centre, date)) << m.year << "-" << m.month << "-" << d;
    EXPECT_EQ(date, Day(m.year, m.month, d)) << m.year << "-" << m.month << "-" << d;
  }
}

TEST_F(QuvCalendarTest, DateAtTheCentreOfEveryDayCellInBothLayouts) {
  fCalendar.SetCalenderUtcDateRanges({{At(2026, 1, 5, 8), At(2026, 3, 20, 8)}});
  // Lies inside the range set above, so the date isn't clamped and January is the first month
  // drawn.
  fCalendar.SetDate(Day(2026, 1, 15));
  fCalendar.SetCalendars(2);

  // Wide: months of 332.5 x 380 side by side, gaps of 35 / 3, 10 above; the
  // third month lies beyond the canvas and is placed one slot further.
  Paint(3, 700, 400);
  // Each of the two slots is 350 wide and a month takes 95 % of it, 332.5. The 35 left over are
  // shared by three gaps: before, between and after the months.
  const double g = 35.0 / 3;
  const double stepX = g + 332.5;
  // March starts at g + 2 * stepX + 1 = 701, just past the 700 wide canvas, and its days must
  // still be found.
  const ExpectedMonth wide[] = {{2026, 1, 4, 31, g + 1, 11, 47.5, 380.0 / 7},
                                {2026, 2, 0, 28, g + stepX + 1, 11, 47.5, 380.0 / 7},
                                {2026, 3, 0, 31, g + 2 * stepX + 1, 11, 47.5, 380.0 / 7}};
  for (const ExpectedMonth& m : wide) ExpectEveryDayHits(fCalendar, m);
  EXPECT_EQ(Entry(2).CalendarMonth, 3);

  // Tall: months of 380 x 427.5 stacked, 10 from the left, gaps of 15.
  Paint(3, 400, 900);
  const double stepY = 15 + 427.5;
  // The same rule turned on its side: 900 / 2 * 0.95 = 427.5, and the remaining 45 make three gaps
  // of 15. The width is 400 * 0.95 = 380, which leaves 10 on either side.
  const ExpectedMonth tall[] = {{2026, 1, 4, 31, 11, 15 + 1, 380.0 / 7, 427.5 / 7},
                                {2026, 2, 0, 28, 11, 15 + stepY + 1, 380.0 / 7, 427.5 / 7},
                                {2026, 3, 0, 31, 11, 15 + 2 * stepY + 1, 380.0 / 7, 427.5 / 7}};
  for (const ExpectedMonth& m : tall) ExpectEveryDayHits(fCalendar, m);

  // Scrolled by two slots: the months before the area are laid out too.
  Paint(3, 700, 400, QPointF(-2 * stepX, 0));
  // Moving the origin back by two steps puts March exactly where January stood in the unscrolled
  // paint.
  ExpectEveryDayHits(fCalendar, {2026, 3, 0, 31, g + 1, 11, 47.5, 380.0 / 7});
}

TEST_F(QuvCalendarTest, PointsOutsideEveryDayMiss) {
  fCalendar.SetDate(Day(2026, 1, 15));
  Paint(1, 700, 400);
  // One month of 506.54 x 380 (the aspect limit) at (96.73 + 1, 10 + 1).
  const TQuvCalendarInfo& e = Entry(0);
  ASSERT_EQ(e.FirstDayNumber, 4);  // Thursday
  // DaysBounds begins below the title row, so the points below count rows from the first week.
  const double left = e.DaysBounds.left(), top = e.DaysBounds.top();
  const double cw = e.DaySize.width(), chh = e.DaySize.height();
  EXPECT_NEAR(left, (700 - 1.333 * 380) / 2 + 1, 1e-6);
  EXPECT_NEAR(top, 10 + 1 + chh, 1e-6);
  // January fills cells 4 to 34, so cell 2 in the first row and cell 35 in the sixth are empty.
  // The first two points lie over real days, the 25th and the 3rd, and miss only because they are
  // too close to the outer edge.
  const struct {
    const char* what;
    QPointF point;
  } misses[] = {
      {"within one unit of the left edge", {left + 1, top + 4.5 * chh}},
      {"within one unit of the top edge", {left + 6.5 * cw, top + 0.5}},
      {"leading empty cell", {left + 2.5 * cw, top + 0.5 * chh}},
      {"trailing empty cell", {left + 0.5 * cw, top + 5.5 * chh}},  // the 31st is a Saturday
      {"title and weekday row", {left + 3.5 * cw, top - 0.5 * chh}},
      {"right edge", {e.DaysBounds.right(), top + 2.5 * chh}},
      {"bottom edge", {left + 2.5 * cw, e.DaysBounds.bottom()}},
      {"beside the month", {left - 20, top + 2.5 * chh}},
  };
  for (const auto& m : misses) {
    // Preset to a value that is neither a hit nor zero, to show that a miss resets the output to
    // 0.
    DayTime date = 12345;
    EXPECT_FALSE(fCalendar.GetCalendarDateAtPoint(m.point, date)) << m.what;
    EXPECT_EQ(date, 0) << m.what;
  }
  // The counterpart of the edge misses: 1.5 units inside is enough, where 1 unit from the left or
  // 0.5 from the top is not.
  DayTime date = 0;
  EXPECT_TRUE(fCalendar.GetCalendarDateAtPoint({left + 4 * cw + 1.5, top + 1.5}, date));  // just inside the 1st
  EXPECT_EQ(date, Day(2026, 1, 1));
}

// The mark on a day, read from the painted image: a full or a lower half disc,
// the dashed square of a day without audio, or nothing.
std::string MarkOf(const QImage& image, const TQuvCalendarInfo& e, int day) {
  const int k = e.FirstDayNumber + day - 1;
  const double cw = e.DaySize.width(), ch = e.DaySize.height();
  const double cellLeft = e.DaysBounds.left() + (k % 7) * cw;
  const double cellTop = e.DaysBounds.top() + (k / 7) * ch;
  // For a 700 x 300 canvas a cell is about 54.3 x 40.7, so fs is 18.5 and the probes sit some 4.6
  // pixels above and below the disc's centre.
  const double fs = std::min(ch / 2.2, cw / 2.2);  // below the font size: inside the disc
  const QPointF centre(cellLeft + 0.667 * cw, cellTop + 0.667 * ch);
  // Accepts a middle grey only, which leaves out the black background, bright text and coloured
  // marks.
  auto grey = [&](QPointF p) {
    QRgb c = image.pixel(static_cast<int>(p.x()), static_cast<int>(p.y()));
    return qRed(c) > 60 && qRed(c) < 140 && std::abs(qRed(c) - qBlue(c)) < 10;
  };
  const bool upper = grey(centre + QPointF(0, -0.25 * fs));
  const bool lower = grey(centre + QPointF(0, 0.25 * fs));
  // Both halves must be tested first, since a full disc also satisfies the test for the lower
  // half.
  if (upper && lower) return "full";
  if (lower) return "half";
  // A dashed outline has gaps, so one probe could miss it. The lower right quarter of the cell is
  // searched for a strongly red pixel instead.
  for (int y = static_cast<int>(cellTop + ch / 2); y < static_cast<int>(cellTop + ch); ++y)
    for (int x = static_cast<int>(cellLeft + cw / 2); x < static_cast<int>(cellLeft + cw); ++x) {
      QRgb c = image.pixel(x, y);
      if (qRed(c) > 120 && qGreen(c) < 40) return "none";
    }
  return "";
}

// Days without a mark get no key, so comparing whole maps also proves that no other day is marked.
std::map<int, std::string> MarksOfMonth(const QImage& image, const TQuvCalendarInfo& e) {
  std::map<int, std::string> marks;
  for (int d = 1; d <= e.DaysInMonth; ++d) {
    std::string m = MarkOf(image, e, d);
    if (!m.empty()) marks[d] = m;
  }
  return marks;
}

TEST_F(QuvCalendarTest, DayMarkers) {
  fCalendar.SetCalenderUtcDateRanges({
      {At(2026, 3, 2, 10), At(2026, 3, 4, 0)},   // ends at midnight: the 4th is touched
      {At(2026, 3, 6, 23), At(2026, 3, 7, 1)},   // 23:00 to 01:00
      {At(2026, 3, 10, 0), At(2026, 3, 10, 12)}, // two ranges over one day, the first
      {At(2026, 3, 10, 12), At(2026, 3, 11, 6)}, // covering only part of it
  });
  // The 1st lies before the first range and is clamped to the 2nd, 10:00, which still makes March
  // the month drawn.
  fCalendar.SetDate(Day(2026, 3, 1));
  Paint(1, 700, 300);
  // Only days between the first and the last range can be "none": the 1st and the 12th onwards
  // have no entry. The 10th is "half" although its two ranges together cover it, because neither
  // does so alone.
  const std::map<int, std::string> expected = {
      {2, "half"}, {3, "full"}, {4, "half"}, {5, "none"}, {6, "half"},
      {7, "half"}, {8, "none"}, {9, "none"}, {10, "half"}, {11, "half"},
  };
  EXPECT_EQ(MarksOfMonth(fImage, Entry(0)), expected);

  // Without ranges no day carries a mark.
  TQuvCalendar bare;
  bare.SetDate(Day(2026, 3, 1));
  QPainter p(&fImage);
  fImage.fill(Qt::black);
  bare.PaintCalendars(1, p, {0, 0}, QSizeF(700, 300));
  // Painting is finished before the pixels are read.
  p.end();
  EXPECT_TRUE(MarksOfMonth(fImage, bare.CalendarInfoList().at(0)).empty());
  EXPECT_EQ(bare.GetChannelMonthCount(), 0);
}

TEST_F(QuvCalendarTest, RangesAreConvertedWithTheRulesOfEachInstant) {
  // Replaces the fixture's UTC for this test. In this notation the sign is reversed: -1 means one
  // hour ahead of UTC.
  testing::ScopedTimeZone cet("CET-1CEST,M3.5.0,M10.5.0/3");  // summer time from 2026-03-29 02:00
  // Midnight to midnight local, across the change: 23:00 UTC (CET) to 22:00 UTC (CEST).
  fCalendar.SetCalenderUtcDateRanges({{At(2026, 3, 28, 23), At(2026, 3, 29, 22)}});
  ASSERT_EQ(fCalendar.ValidDateRanges().size(), 1u);
  // 23:00 UTC plus one hour and 22:00 UTC plus two hours are both local midnights. One offset for
  // both ends would put one of them an hour off.
  EXPECT_NEAR(fCalendar.ValidDateRanges()[0].StartDate, Day(2026, 3, 29), 1e-9);
  EXPECT_NEAR(fCalendar.ValidDateRanges()[0].EndDate, Day(2026, 3, 30), 1e-9);
  Paint(1, 700, 300);
  // The 29th has only 23 hours and still counts as full. The 30th is touched by the end at
  // midnight, hence half.
  EXPECT_EQ(MarksOfMonth(fImage, Entry(0)), (std::map<int, std::string>{{29, "full"}, {30, "half"}}));
}

TEST_F(QuvCalendarTest, CalendarsOutsideOneTo36AreClamped) {
  fCalendar.SetDate(Day(2026, 1, 1));
  // Returns the first two months, so that a change of either the month size or the gap shows up in
  // the comparison.
  auto layout = [&](uint16_t calendars) {
    fCalendar.SetCalendars(calendars);
    Paint(40, 3000, 300);
    return std::make_pair(Entry(0).DaysBounds, Entry(1).DaysBounds);
  };
  const auto zero = layout(0);
  // The clamp applies to the layout only; the getter gives back the raw value.
  EXPECT_EQ(fCalendar.Calendars(), 0);  // stored as given
  const auto one = layout(1);
  const auto above = layout(37);
  EXPECT_EQ(fCalendar.Calendars(), 37);
  const auto most = layout(36);
  const auto fewer = layout(35);
  EXPECT_EQ(zero, one);
  EXPECT_EQ(above, most);
  // Shows that one slot more or less is visible at this canvas size, so the equality of 37 and 36
  // above means something.
  EXPECT_NE(most, fewer);
}

TEST_F(QuvCalendarTest, AspectAndGapRules) {
  fCalendar.SetDate(Day(2026, 1, 1));
  struct Case {
    const char* what;
    uint16_t calendars, months;
    int width, height;
    double monthW, monthH, gap;  // gap between neighbouring months
  };
  // A month takes 95 % of its slot, but its long side is held to 1.333 times the short one where a
  // slot is too long: at 2000 x 300 the height is 285 and the width 379.9, not 1900.
  const Case cases[] = {
      {"very wide, one slot", 1, 1, 2000, 300, 1.333 * 285, 285, 0},
      {"very tall, one slot", 1, 1, 300, 2000, 285, 1.333 * 285, 0},
      {"wide, months fit", 3, 3, 900, 400, 285, 380, 45.0 / 4},
      {"wide, more months than slots", 1, 3, 1000, 400, 1.333 * 380, 380, 0.1 * 1.333 * 380},
      {"wide, more months, small gap", 2, 4, 700, 400, 332.5, 380, 35.0 / 3},
      {"tall, months fit", 2, 2, 400, 900, 380, 427.5, 15},
      {"tall, more months than slots", 1, 3, 400, 1000, 380, 1.333 * 380, 0.1 * 1.333 * 380},
  };
  for (const Case& c : cases) {
    fCalendar.SetCalendars(c.calendars);
    Paint(c.months, c.width, c.height);
    const TQuvCalendarInfo& first = Entry(0);
    // A month has seven rows, one for the title and six for weeks, so DaysBounds is one row
    // shorter than the month.
    const double cellH = c.monthH / 7;
    EXPECT_NEAR(first.DaysBounds.width(), c.monthW, 1e-6) << c.what;
    EXPECT_NEAR(first.DaysBounds.height(), c.monthH - cellH, 1e-6) << c.what;
    EXPECT_NEAR(first.DaySize.width(), c.monthW / 7, 1e-6) << c.what;
    const bool wide = c.width > c.height;
    if (wide) {
      // Free width shared by n + 1 gaps when the months fit; one margin above and below.
      const double g = c.months > c.calendars ? std::min((c.width - c.calendars * c.monthW) / (c.calendars + 1),
                                                         0.1 * c.monthW)
                                              : (c.width - c.calendars * c.monthW) / (c.calendars + 1);
      EXPECT_NEAR(first.DaysBounds.left(), g + 1, 1e-6) << c.what;
      EXPECT_NEAR(first.DaysBounds.top(), (c.height - c.monthH) / 2 + 1 + cellH, 1e-6) << c.what;
      EXPECT_NEAR(first.GapSize.width(), g, 1e-6) << c.what;
      if (c.months > 1) {
        EXPECT_NEAR(Entry(1).DaysBounds.left() - first.DaysBounds.right(), c.gap, 1e-6) << c.what;
      }
      EXPECT_NEAR(fCalendar.GetCalendarMetrics().width(), c.monthW + g, 1e-6) << c.what;
    } else {
      EXPECT_NEAR(first.DaysBounds.left(), (c.width - c.monthW) / 2 + 1, 1e-6) << c.what;
      if (c.months > 1) {
        // DaysBounds leaves out the title row, so the next month's row is taken off to get the gap
        // between whole months.
        EXPECT_NEAR(Entry(1).DaysBounds.top() - cellH - first.DaysBounds.bottom(), c.gap, 1e-6) << c.what;
      }
    }
  }
}

TEST_F(QuvCalendarTest, MetricsAndSelectedMonthOffset) {
  // Before the first paint there is no layout, and the sizes and the offset are all zero.
  TQuvCalendar fresh;
  EXPECT_EQ(fresh.GetCalendarMetrics(), QSizeF(0, 0));
  EXPECT_EQ(fresh.GetTotalDrawMetric(), QSizeF(0, 0));
  EXPECT_EQ(fresh.GetSelectedMonthStartOffSet(), QPointF(0, 0));

  fCalendar.SetDate(Day(2026, 1, 10));
  fCalendar.SetCalendars(2);
  Paint(4, 700, 400);
  const double stepX = 35.0 / 3 + 332.5;
  const double slotH = 380 + 10;  // days area + margin + title row
  EXPECT_NEAR(fCalendar.GetCalendarMetrics().width(), stepX, 1e-6);
  EXPECT_NEAR(fCalendar.GetCalendarMetrics().height(), slotH, 1e-6);
  // The leading gap, three steps to the fourth month, that month's width and the one pixel shift:
  // about 1377.7, far wider than the canvas, as scrolling needs the full extent.
  EXPECT_NEAR(fCalendar.GetTotalDrawMetric().width(), 35.0 / 3 + 3 * stepX + 332.5 + 1, 1e-6);
  EXPECT_NEAR(fCalendar.GetTotalDrawMetric().height(), 10 + 1 + 380, 1e-6);

  // The time of day is dropped from a selected date, unlike from the one given to SetDate.
  fCalendar.SetSelectedDate(At(2026, 3, 17, 15));
  EXPECT_EQ(fCalendar.SelectedDate(), Day(2026, 3, 17));
  // March is two months after the first month laid out. The offset is given along both axes,
  // whichever way the months run.
  EXPECT_NEAR(fCalendar.GetSelectedMonthStartOffSet().x(), 2 * stepX, 1e-6);
  EXPECT_NEAR(fCalendar.GetSelectedMonthStartOffSet().y(), 2 * slotH, 1e-6);
  fCalendar.SetSelectedDate(Day(2026, 9, 1));  // not laid out: the number of months
  EXPECT_NEAR(fCalendar.GetSelectedMonthStartOffSet().x(), 4 * stepX, 1e-6);
}

TEST_F(QuvCalendarTest, MonthCountAndDateClamp) {
  struct Case {
    DayTime start, end;
    int months;
  };
  // Each month touched counts, both ends included: December 2024 to January 2026 is 1 + 12 + 1 =
  // 14. An end at exactly midnight on January 1 still touches January.
  const Case cases[] = {
      {At(2026, 3, 2, 10), At(2026, 3, 30, 10), 1},
      {At(2025, 11, 20, 10), At(2026, 2, 3, 10), 4},  // over a year's end
      {At(2024, 12, 31, 23), At(2026, 1, 1, 1), 14},
      {At(2025, 12, 31, 23), At(2026, 1, 1, 0), 2},
  };
  for (const Case& c : cases) {
    // Two short ranges of 0.01 day stand at the ends, so the months of the gap between them must
    // be counted too.
    fCalendar.SetCalenderUtcDateRanges({{c.start, c.start + 0.01}, {c.end - 0.01, c.end}});
    EXPECT_EQ(fCalendar.GetChannelMonthCount(), c.months) << FormatDayTime(c.start);
  }

  fCalendar.SetCalenderUtcDateRanges({{At(2026, 2, 3, 9, 30), At(2026, 2, 4, 1)}, {At(2026, 2, 9, 8), At(2026, 2, 9, 17, 45)}});
  fCalendar.SetDate(Day(2025, 6, 1));
  EXPECT_EQ(fCalendar.Date(), At(2026, 2, 3, 9, 30));  // the first start, time of day included
  fCalendar.SetDate(Day(2027, 1, 1));
  EXPECT_EQ(fCalendar.Date(), At(2026, 2, 9, 17, 45));
  // Falls into the gap between the two ranges and is kept: only the first start and the last end
  // limit the date.
  fCalendar.SetDate(At(2026, 2, 5, 12));
  EXPECT_EQ(fCalendar.Date(), At(2026, 2, 5, 12));
  // New ranges clamp the date that was set.
  fCalendar.SetCalenderUtcDateRanges({{At(2026, 4, 1, 0), At(2026, 4, 2, 0)}});
  EXPECT_EQ(fCalendar.Date(), At(2026, 4, 1, 0));
}

TEST_F(QuvCalendarTest, Screenshots) {
  fCalendar.SetCalenderUtcDateRanges({
      {At(2026, 2, 24, 9), At(2026, 3, 4, 0)},
      {At(2026, 3, 6, 23), At(2026, 3, 7, 1)},
      {At(2026, 3, 10, 0), At(2026, 3, 10, 12)},
      {At(2026, 3, 10, 12), At(2026, 3, 18, 6)},
  });
  // Clamped to the first start, February 24, so February and March are the two months shown.
  fCalendar.SetDate(Day(2026, 2, 1));
  fCalendar.SetSelectedDate(Day(2026, 3, 7));
  fCalendar.SetCalendars(2);
  // The calendar is held by reference and laid out anew by each host's paint: side by side here,
  // stacked in the tall one.
  TPaintHost wide(760, 300, [&](QPainter& p) { fCalendar.PaintCalendars(2, p, {0, 0}, QSizeF(760, 300)); });
  EXPECT_FALSE(SaveScreenshot(wide, "player-calendar-wide", TW_SCREENSHOT_DIR).empty());
  TPaintHost tall(320, 760, [&](QPainter& p) { fCalendar.PaintCalendars(2, p, {0, 0}, QSizeF(320, 760)); });
  EXPECT_FALSE(SaveScreenshot(tall, "player-calendar-tall", TW_SCREENSHOT_DIR).empty());
}

}  // namespace
}  // namespace tw
