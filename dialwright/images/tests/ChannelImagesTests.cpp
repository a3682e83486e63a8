#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>

#include "core/testing/TempDir.h"
#include "dialwright/images/ChannelImages.h"
#include "core/Files.h"

void PrintTo(const QRect& r, std::ostream* os) {
  *os << "(" << r.x() << "," << r.y() << " " << r.width() << "x" << r.height() << ")";
}

namespace tw {
namespace {

// One offscreen GUI application for the whole binary (the JPEG codec and
// the painter on images want one).
class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (QCoreApplication::instance() == nullptr) {
      qputenv("QT_QPA_PLATFORM", "offscreen");
      static int argc = 1;
      static char name[] = "tw_dialwright_images_tests";
      static char* argv[] = {name, nullptr};
      app_ = new QGuiApplication(argc, argv);
    }
  }
  QGuiApplication* app_ = nullptr;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

QImage Solid(int w, int h, QColor c) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(c);
  return img;
}

void SavePng(const QImage& img, const std::string& path) { ASSERT_TRUE(img.save(QString::fromStdString(path), "PNG")); }

const QSize kThumb(36, 36);

struct GeometryCase {
  QSize picture;
  QRect expected;
};

TEST(ChannelThumbnailTest, TargetRectangleKeepsProportionsAndCentres) {
  const GeometryCase cases[] = {
      {{144, 96}, {0, 6, 36, 24}},   // wide: 24 high, top 6
      {{50, 100}, {9, 0, 18, 36}},   // tall: 18 wide, left 9
      {{100, 100}, {0, 0, 36, 36}},  // square fills it
      {{1, 1}, {0, 0, 36, 36}},
      {{72, 10}, {0, 15, 36, 5}},    // 5.0 exactly, offset (36-5)/2 = 15
      {{8, 1}, {0, 16, 36, 4}},      // 4.5 rounds to even 4, offset (36-4)/2 = 16
      {{8, 3}, {0, 11, 36, 14}},     // 13.5 rounds to even 14, offset 11
      {{1, 8}, {16, 0, 4, 36}},      // 4.5 -> 4 on the width too
      {{5, 7}, {5, 0, 26, 36}},      // 25.714 -> 26, offset 5
      {{1000, 1}, {0, 18, 36, 0}},   // flattened to nothing, no division by zero
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ThumbnailTargetRect(c.picture, kThumb), c.expected)
        << c.picture.width() << "x" << c.picture.height();
  }
  // An odd band is split with the extra pixel below / right.
  EXPECT_EQ(ThumbnailTargetRect({40, 20}, {35, 35}), QRect(0, 8, 35, 18));  // 17.5 -> 18, (35-18)/2 = 8
}

TEST(ChannelThumbnailTest, WidePictureIsDrawnOnMaskBandsAt24Bits) {
  TChannelImageInfo info;
  info.SetImage(Solid(144, 96, Qt::red), kThumb);
  const QImage& t = info.ThumbImage();
  ASSERT_EQ(t.size(), kThumb);
  EXPECT_EQ(t.depth(), 24);
  EXPECT_EQ(t.pixel(18, 2), kChannelImageMaskColor);   // band above
  EXPECT_EQ(t.pixel(18, 33), kChannelImageMaskColor);  // band below
  EXPECT_EQ(t.pixel(18, 6), qRgb(255, 0, 0));          // first picture row
  EXPECT_EQ(t.pixel(0, 29), qRgb(255, 0, 0));          // last picture row
  EXPECT_EQ(qRed(kChannelImageMaskColor), 3);
  EXPECT_EQ(qGreen(kChannelImageMaskColor), 2);
  EXPECT_EQ(qBlue(kChannelImageMaskColor), 1);

  info.SetImage(Solid(20, 20, Qt::blue), kThumb);
  EXPECT_EQ(info.ThumbImage().pixel(0, 0), qRgb(0, 0, 255));
  EXPECT_EQ(info.ThumbImage().pixel(35, 35), qRgb(0, 0, 255));
}

TEST(ChannelImagesTest, FileNamesAndIndexing) {
  EXPECT_EQ(ChannelImageFileName(0, TChannelImageType::Png), "ChannelImage(1).png");
  EXPECT_EQ(ChannelImageFileName(15, TChannelImageType::Jpeg), "ChannelImage(16).jpg");
  EXPECT_EQ(ChannelImageFileName(2, TChannelImageType::Bitmap), "ChannelImage(3).bmp");

  TChannelImages images(8, kThumb);
  EXPECT_EQ(images.Count(), 0);
  images.FillImageList(MakeDefaultChannelPicture());
  EXPECT_EQ(images.Count(), 16);
  EXPECT_EQ(images.GetImageInfoByIndex(-1), nullptr);
  EXPECT_EQ(images.GetImageInfoByIndex(16), nullptr);
  ASSERT_NE(images.GetImageInfoByIndex(15), nullptr);
  EXPECT_EQ(images.GetImageInfoByIndex(15)->ChannelImage().size(), QSize(144, 144));
  EXPECT_TRUE(images.GetImageInfoByIndex(15)->OrgFileName().empty());
}

TEST(ChannelImagesTest, LoadingSingleFileReplacesOnlyOnSuccess) {
  testing::TempDir dir;
  const std::string good = dir.File("logo.png"), bad = dir.File("broken.png");
  SavePng(Solid(50, 100, Qt::green), good);
  testing::WriteFile(bad, "not a picture at all");

  TChannelImages images(8, kThumb);
  EXPECT_FALSE(images.LoadImageFromFile(0, good));  // no list yet
  images.FillImageList(MakeDefaultChannelPicture());
  EXPECT_TRUE(images.LoadImageFromFile(3, good));
  EXPECT_EQ(images.ImageInfo(3)->ChannelImage().size(), QSize(50, 100));
  EXPECT_EQ(images.ImageInfo(3)->OrgFileName(), good);
  EXPECT_EQ(images.ImageInfo(3)->ThumbImage().pixel(0, 0), kChannelImageMaskColor);  // left band

  EXPECT_FALSE(images.LoadImageFromFile(3, bad));
  EXPECT_FALSE(images.LoadImageFromFile(4, dir.File("missing.png")));
  // What is not a regular file is refused unread: a FIFO does not block, a
  // device is not read without end.
  ASSERT_EQ(::mkfifo(dir.File("fifo.png").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.File("zero.png").c_str()), 0);
  for (const std::string& f : {dir.File("fifo.png"), dir.File("zero.png")}) {
    EXPECT_FALSE(images.LoadImageFromFile(3, f));
    EXPECT_NE(images.ImageInfo(3)->LoadError().find(f), std::string::npos) << images.ImageInfo(3)->LoadError();
  }
  EXPECT_FALSE(images.LoadImageFromFile(16, good));
  EXPECT_EQ(images.ImageInfo(3)->OrgFileName(), good);  // unchanged by the failures
  EXPECT_EQ(images.ImageInfo(4)->ChannelImage().size(), QSize(144, 144));
}

TEST(ChannelImagesTest, LoadingFolderFallsBackToDefault) {
  const QImage def = MakeDefaultChannelPicture();
  testing::TempDir dir;
  TChannelImages images(8, kThumb);
  bool used = true;
  EXPECT_FALSE(images.LoadImagesFromPath(dir.Path(), def, used, TChannelImageType::Png));  // no list
  EXPECT_FALSE(used);

  images.FillImageList(def);
  SavePng(Solid(10, 10, Qt::yellow), dir.File("pick.png"));
  ASSERT_TRUE(images.LoadImageFromFile(5, dir.File("pick.png")));
  // A missing folder changes nothing and leaves the flag clear.
  used = true;
  EXPECT_FALSE(images.LoadImagesFromPath(dir.File("nothere"), def, used, TChannelImageType::Png));
  EXPECT_FALSE(used);
  EXPECT_EQ(images.ImageInfo(5)->ChannelImage().size(), QSize(10, 10));

  // Only channel 3's file: index 2 gets it, everyone else the default, flag set.
  const std::string masters = dir.File("Masters");
  ASSERT_TRUE(ForceDirectories(masters));
  SavePng(Solid(30, 20, Qt::cyan), JoinPath(masters, "ChannelImage(3).png"));
  EXPECT_TRUE(images.LoadImagesFromPath(masters, def, used, TChannelImageType::Png));
  EXPECT_TRUE(used);
  EXPECT_EQ(images.ImageInfo(2)->ChannelImage().size(), QSize(30, 20));
  EXPECT_EQ(images.ImageInfo(5)->ChannelImage().size(), QSize(144, 144));
  EXPECT_TRUE(images.ImageInfo(5)->OrgFileName().empty());

  // All 16 present, channel 1's file broken: default for it, flag stays clear.
  for (int i = 0; i < 16; ++i) SavePng(Solid(8 + i, 8, Qt::gray), JoinPath(masters, ChannelImageFileName(i, TChannelImageType::Png)));
  testing::WriteFile(JoinPath(masters, "ChannelImage(1).png"), "\x89PNG broken");
  EXPECT_TRUE(images.LoadImagesFromPath(masters, def, used, TChannelImageType::Png));
  EXPECT_FALSE(used);
  EXPECT_EQ(images.ImageInfo(0)->ChannelImage().size(), QSize(144, 144));
  EXPECT_EQ(images.ImageInfo(15)->ChannelImage().size(), QSize(23, 8));
}

TEST(ChannelImagesTest, SavingWritesFullPicturesInBothFormats) {
  testing::TempDir dir;
  TChannelImages images(8, kThumb);
  images.FillImageList(MakeDefaultChannelPicture());
  const std::string src = dir.File("wide.png");
  SavePng(Solid(200, 80, QColor(200, 40, 40)), src);
  ASSERT_TRUE(images.LoadImageFromFile(15, src));

  const std::string masters = dir.Path() + "/Images/Masters", server = dir.Path() + "/Images/Server";
  std::string error;
  ASSERT_TRUE(images.SavePngImagesToPath(masters, &error)) << error;
  ASSERT_TRUE(images.SaveJpegImagesToPath(server, &error)) << error;
  for (int i = 0; i < 16; ++i) {
    EXPECT_TRUE(FileExists(JoinPath(masters, ChannelImageFileName(i, TChannelImageType::Png)))) << i;
    EXPECT_TRUE(FileExists(JoinPath(server, ChannelImageFileName(i, TChannelImageType::Jpeg)))) << i;
  }
  // Full size, not the thumbnail; formats by content.
  QImageReader png(QString::fromStdString(JoinPath(masters, "ChannelImage(16).png")));
  EXPECT_EQ(png.format(), "png");
  EXPECT_EQ(png.size(), QSize(200, 80));
  QImageReader jpg(QString::fromStdString(JoinPath(server, "ChannelImage(16).jpg")));
  EXPECT_EQ(jpg.format(), "jpeg");
  const QImage back = jpg.read();
  ASSERT_EQ(back.size(), QSize(200, 80));
  EXPECT_NEAR(qRed(back.pixel(100, 40)), 200, 6);
  EXPECT_NEAR(qGreen(back.pixel(100, 40)), 40, 6);
  // Readable by the service and the other programs; no temporary left over.
  struct stat st {};
  ASSERT_EQ(stat(JoinPath(server, "ChannelImage(1).jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::string listing;
  testing::RunProgram({"ls", "-A", server}, &listing);
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 16) << listing;

  // A second save replaces the files; a picture loaded from the saved master round-trips.
  TChannelImages again(8, kThumb);
  again.FillImageList(MakeDefaultChannelPicture());
  bool used = true;
  ASSERT_TRUE(again.LoadImagesFromPath(masters, MakeDefaultChannelPicture(), used, TChannelImageType::Png));
  EXPECT_FALSE(used);
  EXPECT_EQ(again.ImageInfo(15)->ChannelImage().pixel(10, 10), qRgb(200, 40, 40));
  EXPECT_TRUE(again.SavePngImagesToPath(masters));
}

TEST(ChannelImagesTest, SaveFailuresAreReportedAndKeepOldFiles) {
  testing::TempDir dir;
  TChannelImages empty(8, kThumb);
  EXPECT_FALSE(empty.SavePngImagesToPath(dir.File("x")));

  TChannelImages images(8, kThumb);
  images.FillImageList(MakeDefaultChannelPicture());
  // The folder cannot be created below a plain file.
  testing::WriteFile(dir.File("plain"), "x");
  std::string error;
  EXPECT_FALSE(images.SaveJpegImagesToPath(dir.File("plain") + "/Server", &error));
  EXPECT_FALSE(error.empty());

  // A folder where channel 2's file should be: the loop ends there, files
  // before it stay, the one after is not written.
  const std::string server = dir.File("Server");
  ASSERT_TRUE(ForceDirectories(JoinPath(server, "ChannelImage(2).jpg")));
  EXPECT_FALSE(images.SaveJpegImagesToPath(server, &error));
  EXPECT_NE(error.find("ChannelImage(2).jpg"), std::string::npos) << error;
  EXPECT_TRUE(FileExists(JoinPath(server, "ChannelImage(1).jpg")));
  EXPECT_FALSE(FileExists(JoinPath(server, "ChannelImage(3).jpg")));
}

}  // namespace
}  // namespace tw
