#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "platform/ui/UiTesting.h"
#include "clipdeck/ui/Gradient.h"
#include "clipdeck/ui/VuMeter.h"
#include "clipdeck/ui/tests/PaintHost.h"

namespace tw {
namespace {

// The bars' rows at 0.4 of their height show the zone colours at full
// strength: 255 where lit, at most 0x8B where unlit.
bool IsLit(QRgb p) { return std::max(qRed(p), qGreen(p)) >= 0xC0; }

class VuMeterTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureTestApplication(); }

  // Draws into a fresh image of the meter's size and keeps it.
  void Draw(int left, int right) { Paint([&](QPainter& p) { fMeter.Draw(p, 0, 0, left, right, true); }); }
  void DrawStopped() { Paint([&](QPainter& p) { fMeter.DrawStopped(p, 0, 0); }); }

  template <class F>
  void Paint(F paint) {
    fImage = QImage(static_cast<int>(fMeter.Width()), static_cast<int>(fMeter.Height()), QImage::Format_ARGB32);
    fImage.fill(Qt::black);
    QPainter p(&fImage);
    paint(p);
  }

  // The lit columns of a bar (0 = the bar's first column), probed on the row
  // at 0.4 of its height.
  std::vector<int> LitColumns(int barLeft, int barTop, int barWidth, int barHeight) const {
    std::vector<int> lit;
    const int row = barTop + static_cast<int>(barHeight * 0.4);
    for (int c = 0; c < barWidth; ++c)
      if (IsLit(fImage.pixel(barLeft + c, row))) lit.push_back(c);
    return lit;
  }
  std::vector<int> LeftLit() const { return LitColumns(2, 2, 98, 28); }
  std::vector<int> RightLit() const { return LitColumns(2, 31, 98, 28); }

  static std::vector<int> Range(int from, int to) {  // from..to - 1
    std::vector<int> r;
    for (int c = from; c < to; ++c) r.push_back(c);
    return r;
  }

  TNLEVUMeter fMeter;
  QImage fImage;
};

TEST_F(VuMeterTest, FullScaleLightsAllButTheLastFourPixelsInThreeZones) {
  Draw(TNLEVUMeter::kFullScale, TNLEVUMeter::kFullScale);
  EXPECT_EQ(LeftLit(), Range(0, 94));
  EXPECT_EQ(RightLit(), Range(0, 94));
  // Green up to half the 98-pixel bar, yellow up to 0.79432 of it, red beyond.
  const int row = 2 + 11;
  auto zone = [&](int column) {
    QRgb p = fImage.pixel(2 + column, row);
    return std::string(qRed(p) > 0xC0 ? "R" : "") + (qGreen(p) > 0xC0 ? "G" : "");
  };
  EXPECT_EQ(zone(0), "G");
  EXPECT_EQ(zone(48), "G");
  EXPECT_EQ(zone(49), "RG");
  EXPECT_EQ(zone(77), "RG");
  EXPECT_EQ(zone(78), "R");
  EXPECT_EQ(zone(93), "R");
}

TEST_F(VuMeterTest, HalfScaleLightsTheGreenZoneOnly) {
  Draw(16384, 0);
  EXPECT_EQ(LeftLit(), Range(0, 47));
  for (int c : LeftLit()) EXPECT_LT(qRed(fImage.pixel(2 + c, 13)), 0x40) << c;
  EXPECT_TRUE(RightLit().empty());
}

TEST_F(VuMeterTest, PeakMarkHeldForNineLowerReadings) {
  Draw(TNLEVUMeter::kFullScale, 0);
  // Level 1000 lights 3 pixels; the 2-pixel mark of the peak ends at 94.
  std::vector<int> held = Range(0, 3);
  held.push_back(92);
  held.push_back(93);
  for (int i = 1; i <= 9; ++i) {
    Draw(1000, 0);
    EXPECT_EQ(LeftLit(), held) << "lower reading " << i;
  }
  Draw(1000, 0);
  EXPECT_EQ(LeftLit(), Range(0, 3));
  EXPECT_TRUE(RightLit().empty());
}

TEST_F(VuMeterTest, DrawStoppedShowsUnlitBarsAndForgetsThePeaks) {
  Draw(TNLEVUMeter::kFullScale, 20000);
  DrawStopped();
  EXPECT_TRUE(LeftLit().empty());
  EXPECT_TRUE(RightLit().empty());
  Draw(0, 0);
  EXPECT_TRUE(LeftLit().empty());
  EXPECT_TRUE(RightLit().empty());
}

TEST_F(VuMeterTest, SideBySideBarsShareTheWidth) {
  fMeter.SetDrawSideBySide(true);
  Draw(TNLEVUMeter::kFullScale, TNLEVUMeter::kFullScale);
  // Cells of 48 x 58 at x = 2 and x = 2 + 48 + 1; 44 lit pixels each.
  EXPECT_EQ(LitColumns(2, 2, 48, 58), Range(0, 44));
  EXPECT_EQ(LitColumns(51, 2, 48, 58), Range(0, 44));
}

TEST_F(VuMeterTest, RendersOnlyWhenAPropertyChanges) {
  Draw(100, 100);
  Draw(200, 200);
  EXPECT_EQ(fMeter.RenderCount(), 1);
  fMeter.SetWidth(fMeter.Width());
  fMeter.SetHeight(fMeter.Height());
  fMeter.SetSize(fMeter.Width(), fMeter.Height());
  fMeter.SetBgColor(fMeter.BgColor());
  fMeter.SetDrawSideBySide(fMeter.DrawSideBySide());
  Draw(100, 100);
  EXPECT_EQ(fMeter.RenderCount(), 1);

  int expected = 1;
  auto changed = [&](const char* what, auto change) {
    change();
    Draw(100, 100);
    Draw(100, 100);
    EXPECT_EQ(fMeter.RenderCount(), ++expected) << what;
  };
  changed("width", [&] { fMeter.SetWidth(120); });
  changed("height", [&] { fMeter.SetHeight(40); });
  changed("size", [&] { fMeter.SetSize(100, 60); });
  changed("colour", [&] { fMeter.SetBgColor(0xFF404040); });
  changed("layout", [&] { fMeter.SetDrawSideBySide(true); });

  // A cell of 4 pixels or less is rendered again at every paint.
  fMeter.SetSize(12, 60);  // side by side: cell width 4
  Draw(100, 100);
  Draw(100, 100);
  EXPECT_EQ(fMeter.RenderCount(), expected + 2);
}

TEST(GradientTest, ScaleColorAndShades) {
  struct Case {
    TAlphaColor color;
    float factor;
    TAlphaColor expected;
  };
  const Case cases[] = {
      {0xFF808080, 1.33f, 0xFFAAAAAA},
      {0xFF00FF00, 0.67f, 0xFF00AB00},
      {0xFF00FF00, 1.33f, 0xFF00FF00},  // kept at 255
      {0xFFC08040, 1.33f, 0xFFFFAA55},
      {0x80102030, 2.0f, 0x80204060},   // alpha unchanged
      {0xFF123456, 0.0f, 0xFF000000},
      {0xFF123456, -1.0f, 0xFF000000},  // kept at 0
  };
  for (const Case& c : cases)
    EXPECT_EQ(ScaleColor(c.color, c.factor), c.expected) << std::hex << c.color << " x " << c.factor;
  TColorShades s = ColorShades(0xFF808080);
  EXPECT_EQ(s.Light, 0xFFAAAAAAu);
  EXPECT_EQ(s.Dark, 0xFF565656u);
  EXPECT_EQ(s.Base, 0xFF808080u);
}

TEST(GradientTest, BitmapsAndTwoGradients) {
  QImage bitmap;
  PrepareBitmap(bitmap, 1, 0, 0xFF112233);
  EXPECT_EQ(bitmap.size(), QSize(2, 2));
  EXPECT_EQ(bitmap.pixel(1, 1), 0xFF112233u);
  PrepareBitmap(bitmap, 4, 101, 0xFF000000);
  ASSERT_EQ(bitmap.size(), QSize(4, 101));
  // Red at the top to green at 0.4 of the height, on to blue at the bottom.
  FillBitmapTwoGradients(bitmap, 0xFFFF0000, 0xFF00FF00, 0.4f, 0xFF0000FF);
  auto near = [](QRgb p, int r, int g, int b) {
    return std::abs(qRed(p) - r) <= 8 && std::abs(qGreen(p) - g) <= 8 && std::abs(qBlue(p) - b) <= 8;
  };
  EXPECT_TRUE(near(bitmap.pixel(0, 0), 255, 0, 0));
  EXPECT_TRUE(near(bitmap.pixel(3, 20), 128, 128, 0));
  EXPECT_TRUE(near(bitmap.pixel(2, 40), 0, 255, 0));
  EXPECT_TRUE(near(bitmap.pixel(1, 70), 0, 128, 128));
  EXPECT_TRUE(near(bitmap.pixel(0, 100), 0, 0, 255));
  // A band leaves the rest alone.
  FillLinearGradient(bitmap, 0xFFFFFFFF, 0xFFFFFFFF, 90, 101);
  EXPECT_TRUE(near(bitmap.pixel(0, 80), 0, 88, 167));
  EXPECT_EQ(bitmap.pixel(0, 95), 0xFFFFFFFFu);
}

TEST(VuMeterScreenshot, LitAndStopped) {
  EnsureTestApplication();
  TNLEVUMeter lit, stopped, side;
  side.SetDrawSideBySide(true);
  side.SetSize(120, 60);
  TPaintHost host(340, 80, [&](QPainter& p) {
    for (int i = 0; i < 12; ++i) lit.Draw(p, 10, 10, 32767 - i * 2000, 16000, true);
    stopped.DrawStopped(p, 120, 10);
    side.Draw(p, 210, 10, 12000, 30000, true);
  });
  EXPECT_FALSE(SaveScreenshot(host, "player-vumeter", TW_SCREENSHOT_DIR).empty());
}

}  // namespace
}  // namespace tw
