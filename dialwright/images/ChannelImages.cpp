/*
 * Keeps a full picture and a thumbnail per channel in memory and moves the full pictures to and
 * from a folder of numbered files. A picture enters an entry through LoadImageFromFile or
 * SetImage, and both end in MakeThumbnail, so the thumbnail follows the picture. The list starts
 * empty, and loading and saving fail until FillImageList has made the entries. Folder loads and
 * saves take their names from ChannelImageFileName, which is why a saved folder can be read back.
 */
#include "dialwright/images/ChannelImages.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>

#include "core/Files.h"
#include "core/Numbers.h"

namespace tw {

namespace {

const char* ExtensionOf(TChannelImageType type) {
  switch (type) {
    case TChannelImageType::Jpeg: return ".jpg";
    case TChannelImageType::Png: return ".png";
    case TChannelImageType::Bitmap: return ".bmp";
  }
  // Reached only by a value outside the enumerators. WriterFormatOf falls back to PNG as well, so
  // name and content still agree.
  return ".png";
}

const char* WriterFormatOf(TChannelImageType type) {
  switch (type) {
    case TChannelImageType::Jpeg: return "jpg";
    case TChannelImageType::Png: return "png";
    case TChannelImageType::Bitmap: return "bmp";
  }
  return "png";
}

}  // namespace

std::string ChannelImageFileName(int index, TChannelImageType type) {
  return "ChannelImage(" + std::to_string(index + 1) + ")" + ExtensionOf(type);
}

QRect ThumbnailTargetRect(QSize picture, QSize thumb) {
  const int W = picture.width(), H = picture.height();
  int tw = thumb.width(), th = thumb.height();
  // Each branch divides by the larger side, so a side of 0 is never the divisor. The division is
  // done in double: 144 x 96 in a 36 x 36 thumbnail gives 96 / 144 * 36 = 24 rows, where whole
  // numbers would give 0. A square picture takes neither branch and gets the whole thumbnail.
  if (W > H) {
    th = static_cast<int>(RoundHalfEven(static_cast<double>(H) / W * thumb.height()));
  } else if (W < H) {
    tw = static_cast<int>(RoundHalfEven(static_cast<double>(W) / H * thumb.width()));
  }
  // 24 rows out of 36 start at (36 - 24) / 2 = 6. An odd rest puts the extra pixel below or to the
  // right: 18 rows out of 35 leave 8 above and 9 below.
  return QRect((thumb.width() - tw) / 2, (thumb.height() - th) / 2, tw, th);
}

QImage MakeDefaultChannelPicture() {
  // A grey tile with a plain loudspeaker glyph; drawn, so no font is needed.
  QImage img(144, 144, QImage::Format_RGB32);
  img.fill(QColor(0x6e, 0x74, 0x7a));
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xe8, 0xea, 0xec));
  QPainterPath speaker;
  speaker.moveTo(34, 58);
  speaker.lineTo(56, 58);
  speaker.lineTo(82, 34);
  speaker.lineTo(82, 110);
  speaker.lineTo(56, 86);
  speaker.lineTo(34, 86);
  speaker.closeSubpath();
  p.drawPath(speaker);
  QPen wave(QColor(0xe8, 0xea, 0xec), 7, Qt::SolidLine, Qt::RoundCap);
  p.setPen(wave);
  p.setBrush(Qt::NoBrush);
  // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock, so both
  // waves run from -50 to +50 degrees and bulge to the right.
  p.drawArc(QRectF(72, 50, 30, 44), -50 * 16, 100 * 16);
  p.drawArc(QRectF(70, 36, 50, 72), -50 * 16, 100 * 16);
  p.end();
  return img;
}

bool TChannelImageInfo::LoadImageFromFile(const std::string& aImageFileName, QSize ThumbSize) {
  try {
    // Only a regular file of at most 16 MiB: a FIFO would block the reader
    // and a device would never end.
    fLoadError.clear();
    const auto bytes = ReadRegularFile(aImageFileName, kStartupFileLimit, &fLoadError);
    if (!bytes) return false;
    // The reader works on buffer and buffer on data, so all three have to live until the picture
    // is decoded.
    QByteArray data(bytes->data(), static_cast<qsizetype>(bytes->size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The bytes decide the format, so a JPEG stored under a .png name still loads.
    reader.setDecideFormatFromContent(true);
    // Decoded into a local first: a broken file leaves the earlier picture, name and thumbnail in
    // place.
    QImage picture = reader.read();
    if (picture.isNull()) fLoadError = "The file " + aImageFileName + " holds no picture that can be read.";
    if (picture.isNull()) return false;
    fChannelImage = std::move(picture);
    fOrgFileName = aImageFileName;
    // Has to follow the assignment above, since the thumbnail is drawn from fChannelImage.
    MakeThumbnail(ThumbSize);
    return true;
  } catch (...) {
    return false;
  }
}

void TChannelImageInfo::SetImage(const QImage& picture, QSize ThumbSize) {
  fChannelImage = picture;
  fOrgFileName.clear();
  MakeThumbnail(ThumbSize);
}

void TChannelImageInfo::MakeThumbnail(QSize ThumbSize) {
  QImage work(ThumbSize, QImage::Format_RGB888);
  work.fill(QColor::fromRgb(kChannelImageMaskColor));
  // Without a picture the thumbnail is plain mask colour. An empty ThumbSize makes work null,
  // which a painter cannot draw on. The painter's scope ends with this block, before work is
  // moved.
  if (!fChannelImage.isNull() && !work.isNull()) {
    const QRect target = ThumbnailTargetRect(fChannelImage.size(), ThumbSize);
    QPainter p(&work);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, fChannelImage);
  }
  fThumbImage = std::move(work);
}

// A negative number of pairs counts as 0, so FillImageList then adds nothing.
TChannelImages::TChannelImages(int MaxRecordDevices, QSize DefaultThumbSize)
    : fMaxRecordDevices(MaxRecordDevices < 0 ? 0 : MaxRecordDevices), fDefaultThumbSize(DefaultThumbSize) {}

TChannelImageInfo* TChannelImages::GetImageInfoByIndex(int aIndex) {
  if (aIndex < 0 || aIndex >= Count()) return nullptr;
  return fImageList[static_cast<size_t>(aIndex)].get();
}

const TChannelImageInfo* TChannelImages::GetImageInfoByIndex(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) return nullptr;
  return fImageList[static_cast<size_t>(aIndex)].get();
}

// Destroys the old entries, so pointers obtained earlier from GetImageInfoByIndex become invalid.
// QImage shares its pixels between copies, so the entries share one full picture while each draws
// its own thumbnail.
void TChannelImages::FillImageList(const QImage& aDefaultImage) {
  fImageList.clear();
  for (int i = 0; i < 2 * fMaxRecordDevices; ++i) {
    auto info = std::make_unique<TChannelImageInfo>();
    info->SetImage(aDefaultImage, fDefaultThumbSize);
    fImageList.push_back(std::move(info));
  }
}

bool TChannelImages::LoadImageFromFile(int aIndex, const std::string& aImageFileName) {
  TChannelImageInfo* info = GetImageInfoByIndex(aIndex);
  return info != nullptr && info->LoadImageFromFile(aImageFileName, fDefaultThumbSize);
}

bool TChannelImages::LoadImagesFromPath(const std::string& SavePath, const QImage& aDefaultImage,
                                        bool& DefaultImageUsed, TChannelImageType ImageType) {
  // Cleared before the early returns, so a caller never sees a value left from an earlier call.
  DefaultImageUsed = false;
  if (fImageList.empty()) return false;
  if (!DirectoryExists(SavePath)) return false;
  try {
    for (int i = 0; i < Count(); ++i) {
      TChannelImageInfo& info = *fImageList[static_cast<size_t>(i)];
      const std::string file = JoinPath(SavePath, ChannelImageFileName(i, ImageType));
      if (FileExists(file)) {
        // A failed load keeps the earlier picture, so the default has to be set explicitly here.
        if (!info.LoadImageFromFile(file, fDefaultThumbSize)) info.SetImage(aDefaultImage, fDefaultThumbSize);
      } else {
        info.SetImage(aDefaultImage, fDefaultThumbSize);
        DefaultImageUsed = true;
      }
    }
  } catch (...) {
    // Entries handled before the exception keep their new pictures.
    return false;
  }
  return true;
}

std::string EncodeChannelImage(const QImage& picture, TChannelImageType type) {
  if (picture.isNull()) return {};
  QImage image;
  if (type == TChannelImageType::Png) {
    // Brings other pixel layouts to 32 bits, with an alpha channel only where the picture has one.
    image = picture.hasAlphaChannel() ? picture.convertToFormat(QImage::Format_ARGB32)
                                      : picture.convertToFormat(QImage::Format_RGB32);
  } else {
    // No alpha in these formats: see-through parts become white.
    image = QImage(picture.size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.drawImage(0, 0, picture);
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly)) return {};
  QImageWriter writer(&buffer, WriterFormatOf(type));
  if (type == TChannelImageType::Jpeg) writer.setQuality(kChannelJpegQuality);
  if (!writer.write(image)) return {};
  buffer.close();
  // The size is passed along because encoded data can contain zero bytes, which would otherwise
  // end the string early.
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

bool TChannelImages::SaveImagesToPath(const std::string& SavePath, TChannelImageType type, std::string* error) {
  if (fImageList.empty()) {
    if (error) *error = "There are no channel pictures.";
    return false;
  }
  if (!ForceDirectories(SavePath)) {
    if (error) *error = "Unable to create the folder \"" + SavePath + "\".";
    return false;
  }
  for (int i = 0; i < Count(); ++i) {
    const std::string file = JoinPath(SavePath, ChannelImageFileName(i, type));
    const std::string bytes = EncodeChannelImage(fImageList[static_cast<size_t>(i)]->ChannelImage(), type);
    // An empty result is EncodeChannelImage's sign of failure; stopping here keeps an empty file
    // from replacing a good one.
    if (bytes.empty()) {
      if (error) *error = "Unable to encode the picture of channel " + std::to_string(i + 1) + ".";
      return false;
    }
    std::string why;
    if (!SaveFileAtomic(file, bytes, 0644, &why)) {
      if (error) *error = "Unable to write \"" + file + "\": " + why;
      return false;
    }
  }
  return true;
}

bool TChannelImages::SavePngImagesToPath(const std::string& SavePath, std::string* error) {
  return SaveImagesToPath(SavePath, TChannelImageType::Png, error);
}

bool TChannelImages::SaveJpegImagesToPath(const std::string& SavePath, std::string* error) {
  return SaveImagesToPath(SavePath, TChannelImageType::Jpeg, error);
}

}  // namespace tw
