#pragma once
// The pictures of the file-share browser, drawn by the program itself: the
// 36 tree images (cut as 16 x 16 tiles from one 64 x 144 sheet, four a row,
// fuchsia transparent), and the reserved images of the file lists
// (directory, sort ascending, sort descending, audio attachment).
#include <QIcon>
#include <QImage>
#include <string>
#include <vector>

namespace tw {

// An ordered list of pictures; a position is an image index.
class TImageList {
 public:
  explicit TImageList(int Size = 16) : fSize(Size) {}
  int Count() const { return static_cast<int>(fIcons.size()); }
  int Size() const { return fSize; }
  // The new position.
  int Add(const QIcon& Icon);
  // A null icon outside the list.
  QIcon Icon(int Index) const;
  void Clear() { fIcons.clear(); }

 private:
  int fSize;
  std::vector<QIcon> fIcons;
};

inline constexpr int kTreeImageCount = 36;

// The resource sheet "DEFAULTTREEIMAGESNEW": 64 x 144, fuchsia background.
QImage DefaultTreeImagesSheet();
// The sheet cut into its 36 tiles, fuchsia made transparent.
void LoadDefaultTreeImages(TImageList& List);
// The reserved images of a file list at the given size: positions 0 to 3.
void LoadReservedFileImages(TImageList& List);
// A page picture for a file type: the text (an extension) on a sheet in a
// colour chosen by the shell index.
QIcon DrawFileIcon(const std::string& Text, int ShellIndex, int Size);

}  // namespace tw
