#include "reelhouse/app/TimeLineDraw.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <string>

#include "core/testing/TempDir.h"
#include "platform/ui/UiTesting.h"

namespace tw {
namespace {

DayTime Utc(int y, int mo, int d, int h = 0) { return EncodeDateTime({y, mo, d, h, 0, 0, 0}); }

class TimeLineDrawTest : public ::testing::Test {
 protected:
  void Mouse(QEvent::Type type, int x, Qt::MouseButtons buttons) {
    QMouseEvent e(type, QPointF(x, 20), fLine.mapToGlobal(QPointF(x, 20)), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(&fLine, &e);
  }
  // Pixels of the off-screen picture in the plot colour, in column x.
  int PlotRows(int x) {
    int n = 0;
    for (int y = 0; y < fLine.RenderHeight(); ++y)
      if (QColor(fLine.Picture().pixel(x, y)) == fLine.PlotColor()) ++n;
    return n;
  }

  // The labels after a display position of left: at least `least` of them,
  // on whole hundreds of pixels, each its own position's text, apart.
  void ExpectLabelsApartFrom(int left, size_t least) {
    const std::vector<std::pair<int, std::string>>& labels = fLine.Labels();
    ASSERT_GE(labels.size(), least);
    const QFontMetrics fm(fLine.LabelFont());
    const int ppp = fLine.PositionsPerPixel();
    EXPECT_LE(labels[0].first, 0);
    for (size_t i = 0; i < labels.size(); ++i) {
      const auto& [x, text] = labels[i];
      EXPECT_EQ((left + x * ppp) % (100 * ppp), 0) << x;
      EXPECT_EQ(text, fLine.LabelText(left + x * ppp)) << x;
      EXPECT_LT(x, fLine.width());
      if (i + 1 < labels.size()) {
        EXPECT_LE(x + fm.horizontalAdvance(QString::fromStdString(text)) + 8, labels[i + 1].first)
            << "\"" << text << "\" runs into \"" << labels[i + 1].second << "\"";
      }
    }
    if (labels.size() > 1) {
      EXPECT_GT(labels[1].first, 0) << "the first label is the last one at or before the left edge";
    }
  }

  bool fApplication = EnsureTestApplication() != nullptr;  // before the control
  TTimeLineDraw fLine;
};

TEST_F(TimeLineDrawTest, PositionsAndPixelsOfTheView) {
  fLine.resize(600, 120);
  fLine.SetMaxLength(864000);
  fLine.SetTimeScale(wphs3);
  fLine.SetDisplayPosition(3000);
  struct Row {
    int x, position;
  } positions[] = {{-1, -1}, {601, -2}, {0, 3000}, {100, 3300}, {600, 4800}};
  for (const Row& r : positions) EXPECT_EQ(fLine.PositionAt(r.x), r.position) << r.x;
  struct Back {
    int position, pixel;
  } pixels[] = {{2999, -1}, {3000, 0}, {3302, 100}, {4800, 600}, {4803, -2}};
  for (const Back& b : pixels) EXPECT_EQ(fLine.PixelAt(b.position), b.pixel) << b.position;
  EXPECT_TRUE(fLine.IsVisible(4800));
  EXPECT_FALSE(fLine.IsVisible(4801));

  // Scale 14 does not exist; a scale change keeps the display position.
  fLine.SetTimeScale(14);
  EXPECT_EQ(fLine.TimeScale(), wphs3);
  fLine.SetTimeScale(wphs1440);
  EXPECT_EQ(fLine.PositionsPerPixel(), 1440);
  EXPECT_EQ(fLine.DisplayPosition(), 3000);
  EXPECT_EQ(fLine.PositionAt(1), 3000 + 1440);
}

TEST_F(TimeLineDrawTest, DisplayPositionStopsAtMaxLengthAndNeverGoesNegative) {
  fLine.resize(400, 120);  // 1200 positions at scale 3
  fLine.SetMaxLength(10000);
  fLine.SetDisplayPosition(20000);
  EXPECT_EQ(fLine.LeftPosition(), 10000);
  fLine.SetCenterPosition(true);
  fLine.SetDisplayPosition(20000);
  EXPECT_EQ(fLine.LeftPosition(), 9400);
  EXPECT_EQ(fLine.DisplayPosition(), 10000);
  fLine.SetDisplayPosition(100);
  EXPECT_EQ(fLine.LeftPosition(), 0);
}

TEST_F(TimeLineDrawTest, AnAlwaysVisibleCursorScrollsToThreeQuartersOrAQuarter) {
  fLine.resize(400, 120);
  fLine.SetMaxLength(864000);
  TTimeLineDisplayCursorInfo& c = fLine.Cursor();
  c.SetActive(true);
  c.SetPosition(600);  // visible: nothing scrolls
  EXPECT_EQ(fLine.LeftPosition(), 0);
  c.SetAlwaysVisible(true);
  c.SetPosition(5000);
  EXPECT_EQ(fLine.PixelAt(5000), 300);
  c.SetPosition(1000);
  EXPECT_EQ(fLine.PixelAt(1000), 100);
  // Without AlwaysVisible the view stays where it is.
  c.SetAlwaysVisible(false);
  c.SetPosition(90000);
  EXPECT_EQ(fLine.LeftPosition(), 700);
  EXPECT_EQ(c.Position(), 90000);
  c.SetPosition(-5);  // ignored
  EXPECT_EQ(c.Position(), 90000);
}

TEST_F(TimeLineDrawTest, ATallControlPlotsIn226RowsAndOnlyWhereTheOwnerSaysAudio) {
  fLine.resize(600, 300);
  fLine.SetMaxLength(864000);
  fLine.Refresh();
  EXPECT_EQ(fLine.RenderHeight(), 226);
  EXPECT_EQ(PlotRows(150), 0) << "no data source, no bars";

  int asked = -1, perPixel = 0;
  fLine.OnRequestData = [&](TTimeLineDraw&, int position, int count, int ppp, uint8_t* plot) {
    asked = count;
    perPixel = ppp;
    EXPECT_EQ(position, 0);
    for (int i = 0; i < count; ++i) plot[i] = (i >= 100 && i < 200) ? 200 : (i == 300 ? 128 : 0);
  };
  fLine.Refresh();
  EXPECT_EQ(asked, 600);
  EXPECT_EQ(perPixel, 3);
  // The band between the rows of 172 and 84 of the 196 rows above the bar.
  EXPECT_EQ(fLine.PlotRow(172), 63);
  EXPECT_EQ(fLine.PlotRow(84), 130);
  EXPECT_EQ(PlotRows(150), 130 - 63);
  EXPECT_EQ(QColor(fLine.Picture().pixel(150, 62)), fLine.BackGround());
  EXPECT_EQ(QColor(fLine.Picture().pixel(150, 63)), fLine.PlotColor());
  EXPECT_EQ(PlotRows(50), 0);
  EXPECT_EQ(PlotRows(300), 0) << "128 is no audio";
  // Near the end of MaxLength only the pixels before it are asked for.
  fLine.SetMaxLength(900);
  fLine.Refresh();
  EXPECT_EQ(asked, 300);
  fLine.show();
  QApplication::processEvents();
  SaveScreenshot(fLine, "ReelhouseTimeLine", TW_SCREENSHOT_DIR);
}

TEST_F(TimeLineDrawTest, LabelsShowLocalTimeInAZoneOffByHalfAnHour) {
  testing::ScopedTimeZone zone("IST-5:30");
  fLine.resize(600, 100);
  fLine.SetMaxLength(864000);
  fLine.SetUseUtcTime(true);
  fLine.SetTimeBarLabelStartDateTime(Utc(2005, 3, 14));
  EXPECT_EQ(fLine.LabelText(36000), "06:30:00 -- Mon");
  EXPECT_EQ(fLine.LabelText(-36000), "-06:30:00 -- Mon");
  fLine.SetDisplayPosition(450);
  ExpectLabelsApartFrom(450, 2);
  // Without a start date the labels are times from zero, without a day:
  // narrow enough for one every 100 pixels.
  fLine.SetTimeBarLabelStartDateTime(-3);
  EXPECT_EQ(fLine.TimeBarLabelStartDateTime(), 0);
  fLine.SetUseUtcTime(false);
  EXPECT_EQ(fLine.LabelText(36000), "01:00:00");
  ExpectLabelsApartFrom(450, 6);
  EXPECT_EQ(fLine.Labels()[0], (std::pair<int, std::string>{-50, "00:00:30"}));
  EXPECT_EQ(fLine.Labels()[1].first, 50);
}

// Labels at whole hundreds of pixels from a tick at or before the left edge,
// each the text of its position, and never running into the next one; in
// any font, and at every scale.
TEST_F(TimeLineDrawTest, LabelsWithADayKeepTheirGapsInAnyFontAndAtEveryScale) {
  testing::ScopedTimeZone zone("UTC0");
  fLine.resize(1000, 100);
  fLine.SetMaxLength(864000);
  fLine.SetUseUtcTime(true);
  fLine.SetTimeBarLabelStartDateTime(Utc(2026, 12, 16));
  const QFont standard = fLine.font();
  for (int size : {7, 9, 12, 16}) {
    QFont font = standard;
    font.setPointSize(size);
    fLine.setFont(font);
    fLine.SetLabelFont(font);
    for (int scale = 0; scale <= kTimeLineMaxScale; ++scale) {
      SCOPED_TRACE("font " + std::to_string(size) + " pt, scale " + std::to_string(scale));
      fLine.SetTimeScale(static_cast<TTimeLinePlotHorScales>(scale));
      fLine.SetDisplayPosition(12960);  // a whole number of pixels at every scale
      ExpectLabelsApartFrom(fLine.DisplayPosition(), 3);
    }
  }
  fLine.setFont(standard);
  fLine.SetLabelFont(standard);
  fLine.SetTimeScale(wphs180);
  fLine.SetDisplayPosition(0);
  fLine.show();
  QApplication::processEvents();
  SaveScreenshot(fLine, "ReelhouseTimeLineLabels", TW_SCREENSHOT_DIR);
}

TEST_F(TimeLineDrawTest, TheMouseMakesASelectionAndMovesTheCursor) {
  fLine.resize(600, 100);
  fLine.SetMaxLength(864000);
  fLine.Cursor().SetActive(true);
  int starts = 0, ends = 0;
  fLine.OnScrubStart = [&](TTimeLineDraw&) { ++starts; };
  fLine.OnScrubEnd = [&](TTimeLineDraw&) { ++ends; };
  Mouse(QEvent::MouseButtonPress, 100, Qt::LeftButton);
  EXPECT_TRUE(fLine.Marking());
  Mouse(QEvent::MouseMove, 200, Qt::LeftButton);
  Mouse(QEvent::MouseButtonRelease, 200, Qt::NoButton);
  EXPECT_FALSE(fLine.Marking());
  EXPECT_EQ(fLine.SelectedStart(), 300);
  EXPECT_EQ(fLine.SelectedLength(), 300);
  EXPECT_EQ(fLine.Cursor().Position(), 600);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(ends, 1);
  // Without MouseSelect a click only moves the cursor.
  fLine.SetMouseSelect(false);
  Mouse(QEvent::MouseButtonPress, 400, Qt::LeftButton);
  Mouse(QEvent::MouseButtonRelease, 400, Qt::NoButton);
  EXPECT_EQ(fLine.Cursor().Position(), 1200);
  EXPECT_EQ(fLine.SelectedStart(), 300);
}

}  // namespace
}  // namespace tw
