/*
 * Checks the recording bars, the labels and the time scale that the time line draws for a given
 * start, segment count and size. The fixture's Paint draws into a recording device and turns the
 * recorded lines into pixel intervals, which the tests compare with positions worked out from the
 * seconds per pixel. The zoom index, which sets the seconds per segment, and the ranges must be
 * set before Paint. Painting also updates the seconds per pixel that the line reports. The last
 * test paints a real widget and looks at its pixels.
 */
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/testing/TempDir.h"
#include "platform/time/Clock.h"
#include "platform/time/DateFormat.h"
#include "platform/ui/UiTesting.h"
#include "clipdeck/ui/QuvTimeLine.h"
#include "clipdeck/ui/tests/PaintHost.h"
#include "clipdeck/ui/tests/RecordingPaintDevice.h"

namespace tw {
namespace {

// All times are in March 2026. The default day, the 7th, is a Saturday, which the expected day
// labels rely on.
DayTime TimeAt(int h, int mi, int s = 0, int ms = 0, int day = 7) { return EncodeDateTime({2026, 3, day, h, mi, s, ms}); }

struct Interval {
  double from, to;
};

// What one paint drew: the recording bars merged into pixel intervals, and
// the texts in drawing order.
struct Painted {
  std::vector<Interval> bars;
  std::vector<TRecordedText> texts;
  // Counts everything drawn, so 0 means that the paint returned without touching the canvas.
  size_t commands = 0;
};

class QuvTimeLineTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureTestApplication(); }

  // The defaults give segments of 120 pixels; at the initial zoom of 300 s per segment that is 2.5
  // s per pixel.
  Painted Paint(DayTime start, uint16_t segments = 5, double width = 600, double height = 60) {
    TRecordingPaintDevice device(static_cast<int>(width), static_cast<int>(height));
    {
      // The painter lives in its own block so that it has ended before the recording is read.
      QPainter p(&device);
      fLine.PaintTimeLine(start, segments, p, QPointF(0, 0), QSizeF(width, height));
    }
    Painted out;
    for (const TRecordedLine& l : device.Engine().Lines) {
      // Only lines in the bars' green count; lines in other colours are left out.
      if (l.Pen.color() != QColor::fromRgba(0xFF008000)) continue;
      double a = l.Line.x1(), b = l.Line.x2();
      if (b - a < 1e-6) continue;
      // Joins a piece to the one before when they meet within 0.01 pixel, so 96 to 120 and 120 to
      // 240 become 96 to 240. Only the last interval is compared, so this relies on the pieces
      // being drawn from left to right.
      if (!out.bars.empty() && std::abs(out.bars.back().to - a) < 0.01)
        out.bars.back().to = b;
      else
        out.bars.push_back({a, b});
    }
    out.texts = device.Engine().Texts;
    out.commands = device.Engine().CommandCount();
    return out;
  }

  testing::ScopedTimeZone fZone{"UTC0"};
  ScopedFormatLocale fLocale{"C"};
  TQuvTimeLine fLine;
};

std::string Describe(const std::vector<Interval>& v) {
  std::string s;
  for (const Interval& i : v) s += "[" + std::to_string(i.from) + ", " + std::to_string(i.to) + "] ";
  return s;
}

TEST_F(QuvTimeLineTest, RecordingBarIntervals) {
  struct Case {
    const char* what;
    int zoom;
    DayTime start;
    std::vector<TQuvTimeLineTimeRange> ranges;
    // A pixel is the seconds since the start divided by the seconds per pixel: 12:03:30 is 210 /
    // 2.5 = 84. It may lie beyond the 600 wide canvas: from a start of 12:02:30, 12:30 is 1650 /
    // 2.5 = 660, inside the sixth segment that ends at 720.
    std::vector<Interval> bars;  // pixels from the left edge
  };
  // 600 pixels, 5 segments of 120: 300 s per segment is 2.5 s per pixel,
  // 3600 s per segment 30 s per pixel.
  const Case cases[] = {
      {"gaps inside a segment", 3, TimeAt(12, 0),
       {{TimeAt(12, 1), TimeAt(12, 2)}, {TimeAt(12, 3, 30), TimeAt(12, 10)}},
       {{24, 48}, {84, 240}}},
      {"a range that began before the left edge", 3, TimeAt(12, 0), {{TimeAt(11, 0), TimeAt(12, 0, 5)}}, {{0, 2}}},
      {"a range over several segments", 3, TimeAt(12, 0), {{TimeAt(12, 4), TimeAt(12, 21)}}, {{96, 504}}},
      {"ranges that touch run on", 3, TimeAt(12, 0), {{TimeAt(12, 1), TimeAt(12, 5)}, {TimeAt(12, 5), TimeAt(12, 7)}}, {{24, 168}}},
      {"after the right edge", 3, TimeAt(12, 0), {{TimeAt(12, 26), TimeAt(13, 0)}}, {}},
      {"hour segments", 8, TimeAt(10, 0), {{TimeAt(10, 30), TimeAt(12, 15)}, {TimeAt(13, 0), TimeAt(18, 0)}}, {{60, 270}, {360, 600}}},
      // r = 0: n segments end at the right edge; otherwise one segment more,
      // partly beyond it.
      {"start on a boundary", 3, TimeAt(12, 0), {{TimeAt(11, 0), TimeAt(14, 0)}}, {{0, 600}}},
      {"start inside a segment", 3, TimeAt(12, 2, 30), {{TimeAt(11, 0), TimeAt(14, 0)}}, {{0, 720}}},
      {"hour segments, start inside one", 8, TimeAt(10, 20), {{TimeAt(9, 0), TimeAt(20, 0)}}, {{0, 720}}},
      {"a range ending inside the extra segment", 3, TimeAt(12, 2, 30), {{TimeAt(12, 25), TimeAt(12, 30)}}, {{540, 660}}},
      {"no ranges", 3, TimeAt(12, 0), {}, {}},
  };
  for (const Case& c : cases) {
    fLine.SetZoomScaleIdx(c.zoom);
    fLine.fValidDateTimeRanges = c.ranges;
    const Painted p = Paint(c.start);
    // Stops here on a different count, since the loop below indexes both lists.
    ASSERT_EQ(p.bars.size(), c.bars.size()) << c.what << ": " << Describe(p.bars);
    for (size_t i = 0; i < c.bars.size(); ++i) {
      EXPECT_NEAR(p.bars[i].from, c.bars[i].from, 0.01) << c.what << ": " << Describe(p.bars);
      EXPECT_NEAR(p.bars[i].to, c.bars[i].to, 0.01) << c.what << ": " << Describe(p.bars);
    }
  }
}

TEST_F(QuvTimeLineTest, ARangeEndingBeforeItStartsIsPassedOver) {
  // The reversed range comes first, so the bar of the second one, 360 / 2.5 = 144 to 420 / 2.5 =
  // 168, proves that the scan goes on past it.
  fLine.fValidDateTimeRanges = {{TimeAt(12, 3), TimeAt(12, 1)}, {TimeAt(12, 6), TimeAt(12, 7)}};
  const Painted p = Paint(TimeAt(12, 0));  // returns at all
  ASSERT_EQ(p.bars.size(), 1u) << Describe(p.bars);
  EXPECT_NEAR(p.bars[0].from, 144, 0.01);
  EXPECT_NEAR(p.bars[0].to, 168, 0.01);
  EXPECT_FALSE(fLine.IsValidTime(TimeAt(12, 2)));
}

// Half a second rounds down and anything above rounds up. So 12:00:00.500 is still on the
// boundary, while .501 becomes 12:00:01, which moves the label 120 / 300 = 0.4 pixel left and adds
// a sixth segment. 23:59:59.600 rolls over into the next day.
TEST_F(QuvTimeLineTest, StartIsRoundedToAWholeSecond) {
  struct Case {
    DayTime start;
    const char* day;
    const char* time;
    double labelX;  // the first day label, 0.33 of a tick step right of the boundary
    double barEnd;  // a bar over everything: n or n + 1 segments
  };
  // A tenth of a 120 pixel segment.
  const double tick = 12;
  const Case cases[] = {
      {TimeAt(23, 59, 59, 600), "Sun 08", "00:00:00", 0.33 * tick, 600},
      {TimeAt(12, 0, 0, 500), "Sat 07", "12:00:00", 0.33 * tick, 600},
      {TimeAt(12, 0, 0, 501), "Sat 07", "12:00:00", 0.33 * tick - 120.0 / 300, 720},
      {TimeAt(12, 4, 59, 499), "Sat 07", "12:00:00", 0.33 * tick - 120.0 * 299 / 300, 720},
  };
  // Reaches into the 8th, so that the case that rounds up to midnight is covered by a bar as well.
  fLine.fValidDateTimeRanges = {{TimeAt(0, 0), TimeAt(12, 0, 0, 0, 8)}};
  for (const Case& c : cases) {
    const Painted p = Paint(c.start);
    // Texts come in pairs, the day and then the time; both are read below.
    ASSERT_GE(p.texts.size(), 2u);
    EXPECT_EQ(p.texts[0].Text.toStdString(), c.day) << FormatDayTime(c.start, true);
    EXPECT_EQ(p.texts[1].Text.toStdString(), c.time) << FormatDayTime(c.start, true);
    EXPECT_NEAR(p.texts[0].Position.x(), c.labelX, 0.02) << FormatDayTime(c.start, true);  // text positions are in 1/64 px
    ASSERT_EQ(p.bars.size(), 1u) << FormatDayTime(c.start, true);
    EXPECT_NEAR(p.bars[0].to, c.barEnd, 0.01) << FormatDayTime(c.start, true);
  }
}

TEST_F(QuvTimeLineTest, SegmentCountsAndWidths) {
  EXPECT_FLOAT_EQ(fLine.CalcNewSecondsPerPixel(5, 600), 2.5f);
  // A count above the limit falls back to 10 and not to the nearest allowed value: 25 gives 10 *
  // 300 / 600 = 5, while 20 on the next line is used as it stands.
  EXPECT_FLOAT_EQ(fLine.CalcNewSecondsPerPixel(25, 600), 5.0f);  // taken as 10
  EXPECT_FLOAT_EQ(fLine.CalcNewSecondsPerPixel(20, 600), 10.0f);
  EXPECT_FLOAT_EQ(fLine.CalcNewSecondsPerPixel(0, 600), 0.5f);   // taken as 1

  struct Case {
    uint16_t segments;
    double spp;
    size_t labels;  // two texts per boundary up to one label width past the right edge
  };
  // From a start on a boundary, n segments have n + 1 boundaries in view, both edges included: 6
  // for 5 segments, 11 for the 10 that stand in for 25, and 2 for the 1 that stands in for 0.
  const Case cases[] = {{5, 2.5, 6}, {25, 5.0, 11}, {0, 0.5, 2}};
  for (const Case& c : cases) {
    const Painted p = Paint(TimeAt(12, 0), c.segments);
    EXPECT_DOUBLE_EQ(fLine.GetSecondsPerPixel(), c.spp) << c.segments;
    EXPECT_EQ(p.texts.size(), 2 * c.labels) << c.segments;
  }

  // A segment of one pixel or less paints nothing and keeps the seconds per pixel.
  Paint(TimeAt(12, 0), 5, 600);
  // The paint just before sets 2.5 as the value to be kept. Five segments in 5 pixels are exactly
  // one pixel each, which is already too narrow; 6 pixels give 1.2 and are painted.
  for (double width : {5.0, 4.0, 0.0}) {
    const Painted p = Paint(TimeAt(12, 0), 5, width);
    EXPECT_EQ(p.commands, 0u) << width;
    EXPECT_DOUBLE_EQ(fLine.GetSecondsPerPixel(), 2.5) << width;
  }
  EXPECT_GT(Paint(TimeAt(12, 0), 5, 6).commands, 0u);
}

TEST_F(QuvTimeLineTest, LabelsShowLocalTimesOfTheUtcBoundaries) {
  // Half an hour off the full hour, so labels made from local hours instead of UTC boundaries
  // would read differently.
  testing::ScopedTimeZone india("IST-5:30");
  fLine.SetZoomScaleIdx(8);  // hours
  // 18:20 UTC: the boundary at or before is 18:00 UTC, 23:30 local.
  const Painted p = Paint(TimeAt(18, 20));
  // Seven boundaries, 18:00 to 00:00 UTC, stand at -40 to 680 pixels. The day changes after the
  // first, as local midnight falls between 23:30 and 00:30.
  const std::vector<std::string> expected = {"Sat 07", "23:30:00", "Sun 08", "00:30:00", "Sun 08", "01:30:00",
                                             "Sun 08", "02:30:00", "Sun 08", "03:30:00", "Sun 08", "04:30:00",
                                             "Sun 08", "05:30:00"};
  std::vector<std::string> texts;
  for (const TRecordedText& t : p.texts) texts.push_back(t.Text.toStdString());
  EXPECT_EQ(texts, expected);
  // The labels stand at the UTC boundaries: 20 minutes (40 pixels) left of the start, then every 120 pixels.
  for (size_t i = 0; i < p.texts.size(); i += 2) {
    const double lx = -40 + 0.33 * 12 + 120.0 * static_cast<double>(i / 2);
    EXPECT_NEAR(p.texts[i].Position.x(), lx, 0.02) << i;
    const double width = QFontMetricsF(p.texts[i + 1].Font).horizontalAdvance(p.texts[i + 1].Text);
    // The day text starts at lx but the time is centred there, so half its width is added to its
    // left edge.
    EXPECT_NEAR(p.texts[i + 1].Position.x() + width / 2, lx, 1.0) << i;  // centred on it
  }
}

TEST_F(QuvTimeLineTest, ZoomIndexAndRanges) {
  EXPECT_EQ(fLine.ZoomScaleIdx(), 3);
  EXPECT_EQ(fLine.TimeSegmentDuration(), 300);
  // The value before any paint; it doesn't yet follow from the zoom.
  EXPECT_DOUBLE_EQ(fLine.GetSecondsPerPixel(), 1.0);
  EXPECT_EQ(fLine.MaxZoomScaleIdx(), 13);
  // One below and one above the valid indexes 0 to 13. Such a value is ignored, not clamped, so
  // index and duration stay as they were.
  for (int bad : {-1, 14}) {
    fLine.SetZoomScaleIdx(bad);
    EXPECT_EQ(fLine.ZoomScaleIdx(), 3);
    EXPECT_EQ(fLine.TimeSegmentDuration(), 300);
  }
  fLine.SetZoomScaleIdx(13);
  EXPECT_EQ(fLine.TimeSegmentDuration(), 14400);
  fLine.SetZoomScaleIdx(0);
  EXPECT_EQ(fLine.TimeSegmentDuration(), 60);

  // Without ranges no time is valid and the total range is zero at both ends.
  EXPECT_FALSE(fLine.IsValidTime(TimeAt(12, 0)));
  EXPECT_EQ(fLine.GetTotalTimeRange().StartDateTime, 0);
  EXPECT_EQ(fLine.GetTotalTimeRange().EndDateTime, 0);
  fLine.fValidDateTimeRanges = {{TimeAt(10, 0), TimeAt(11, 0)}, {TimeAt(12, 0), TimeAt(13, 0)}};
  // Both ends of a range belong to it.
  EXPECT_TRUE(fLine.IsValidTime(TimeAt(10, 0)));
  EXPECT_TRUE(fLine.IsValidTime(TimeAt(13, 0)));
  EXPECT_FALSE(fLine.IsValidTime(TimeAt(11, 30)));
  // The total runs from the first start to the last end and takes in the gap at 11:30, which isn't
  // a valid time itself.
  EXPECT_EQ(fLine.GetTotalTimeRange().StartDateTime, TimeAt(10, 0));
  EXPECT_EQ(fLine.GetTotalTimeRange().EndDateTime, TimeAt(13, 0));
}

TEST_F(QuvTimeLineTest, Screenshot) {
  fLine.fValidDateTimeRanges = {{TimeAt(11, 0), TimeAt(12, 3)}, {TimeAt(12, 5, 30), TimeAt(12, 9)}, {TimeAt(12, 11), TimeAt(12, 40)}};
  // Starts 40 s into a segment, so the picture also shows a segment cut off at the left edge.
  TPaintHost host(720, 60, [&](QPainter& p) { fLine.PaintTimeLine(TimeAt(12, 0, 40), 6, p, {0, 0}, QSizeF(720, 60)); });
  EXPECT_FALSE(SaveScreenshot(host, "player-timeline", TW_SCREENSHOT_DIR).empty());
  // The bars reach the pixels too: green on the bar row inside the first range.
  QImage image = host.grab().toImage();
  // Six segments of 300 s over 720 pixels are 2.5 s per pixel, so x = 30 is 75 s after the start,
  // 12:01:55, before the first range ends at 12:03.
  const QRgb bar = image.pixel(30, static_cast<int>(0.33 * 18));
  // Matches the green that the fixture's Paint filters by.
  EXPECT_EQ(qGreen(bar), 0x80);
  EXPECT_EQ(qRed(bar), 0);
}

}  // namespace
}  // namespace tw
