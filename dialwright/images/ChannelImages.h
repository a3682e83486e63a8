#pragma once
// The channel pictures: one per channel, kept in memory with a small
// thumbnail for tabs and buttons, and stored below the program folder as
//   Images/Masters/ChannelImage(<n>).png   the full pictures, read at start-up
//   Images/Server/ChannelImage(<n>).jpg    the copies the service serves
// where n is the 1-based channel number (channel index + 1).
#include <QImage>
#include <QRect>
#include <QRgb>
#include <QSize>
#include <memory>
#include <string>
#include <vector>

namespace tw {

enum class TChannelImageType { Jpeg, Png, Bitmap };

// Thumbnails are drawn on this colour ($010203: red 3, green 2, blue 1); the
// form's image list shows it as transparent.
inline constexpr QRgb kChannelImageMaskColor = 0xFF030201u;  // qRgb(3, 2, 1)

// Quality of the JPEG copies.
inline constexpr int kChannelJpegQuality = 90;

// "ChannelImage(" + (index + 1) + ")" + ".jpg" / ".png" / ".bmp".
std::string ChannelImageFileName(int index, TChannelImageType type);

// Where a picture of size picture lands in a thumbnail of size thumb: the
// proportions kept (the longer side fills the thumbnail, the other is rounded
// half to even), centred with truncating division.
QRect ThumbnailTargetRect(QSize picture, QSize thumb);

// A neutral built-in picture (144 x 144) for channels without their own.
QImage MakeDefaultChannelPicture();

class TChannelImageInfo {
 public:
  TChannelImageInfo() = default;

  // Loads the picture; on success keeps the file name, makes the thumbnail
  // and returns true. Any failure returns false and changes nothing.
  bool LoadImageFromFile(const std::string& aImageFileName, QSize ThumbSize);
  // Why the last LoadImageFromFile failed, naming the file.
  const std::string& LoadError() const { return fLoadError; }
  // Takes a picture that did not come from a file (empty file name).
  void SetImage(const QImage& picture, QSize ThumbSize);
  // Draws the thumbnail (24 bits per pixel) on the mask colour.
  void MakeThumbnail(QSize ThumbSize);

  const QImage& ChannelImage() const { return fChannelImage; }
  const QImage& ThumbImage() const { return fThumbImage; }
  const std::string& OrgFileName() const { return fOrgFileName; }

 private:
  QImage fChannelImage;
  QImage fThumbImage;
  std::string fOrgFileName;
  std::string fLoadError;
};

class TChannelImages {
 public:
  // MaxRecordDevices channel pairs: two pictures per pair once filled.
  TChannelImages(int MaxRecordDevices, QSize DefaultThumbSize);

  int Count() const { return static_cast<int>(fImageList.size()); }
  // nullptr when aIndex < 0 or >= Count.
  TChannelImageInfo* GetImageInfoByIndex(int aIndex);
  const TChannelImageInfo* GetImageInfoByIndex(int aIndex) const;
  TChannelImageInfo* ImageInfo(int aIndex) { return GetImageInfoByIndex(aIndex); }
  QSize DefaultThumbSize() const { return fDefaultThumbSize; }

  // Empties the list and adds 2 x pairs copies of the default picture.
  void FillImageList(const QImage& aDefaultImage);
  // Replaces the picture of one channel; false for an unknown index or a
  // file that cannot be loaded (the entry then stays as it was).
  bool LoadImageFromFile(int aIndex, const std::string& aImageFileName);
  // Loads every channel's file of the given kind from SavePath. A missing
  // file gives the default picture and sets DefaultImageUsed; a file that
  // cannot be read gives the default picture only. False without a list or
  // when the folder does not exist (nothing changes then).
  bool LoadImagesFromPath(const std::string& SavePath, const QImage& aDefaultImage, bool& DefaultImageUsed,
                          TChannelImageType ImageType);
  // Writes every channel's full picture into SavePath (created with its
  // parents), each file replaced atomically. The first failure ends the
  // loop and returns false with the reason in *error; files written before
  // it stay.
  bool SavePngImagesToPath(const std::string& SavePath, std::string* error = nullptr);
  bool SaveJpegImagesToPath(const std::string& SavePath, std::string* error = nullptr);

 private:
  bool SaveImagesToPath(const std::string& SavePath, TChannelImageType type, std::string* error);

  int fMaxRecordDevices;
  QSize fDefaultThumbSize;
  std::vector<std::unique_ptr<TChannelImageInfo>> fImageList;
};

// The picture encoded as a PNG (default compression) or a JPEG (quality 90);
// empty when it cannot be encoded.
std::string EncodeChannelImage(const QImage& picture, TChannelImageType type);

}  // namespace tw
