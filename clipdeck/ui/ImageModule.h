#pragma once
// The shared image list of the player's windows: one icon per index, as the
// actions and list items name them. The pictures are the style's own
// standard icons, so they need no files and look at home in every style.
#include <QIcon>

namespace tw {

// The indexes the windows use.
enum TPlayerImage : int {
  kImgSettings = 2,
  kImgAdd = 3,
  kImgDelete = 4,
  kImgChange = 5,
  kImgFolder = 6,
  kImgBack = 7,
  kImgConnect = 8,
  kImgPlay = 9,
  kImgStop = 10,
  kImgMenu = 11,
  kImgZoomIn = 12,
  kImgZoomOut = 13,
  kImgExtract = 14,
  kImgClose = 15,
  kImgHome = 16,
  kImgParent = 17,
  kImgSearch = 18,
  kImgServer = 19,
  kImgSelect = 20,
  kImgAhead = 21,
  kImgGoto = 22,
  kImgExtractReady = 23,
  kImgExtractDone = 48,
  kImgSortDateAscending = 86,
  kImgSortDateDescending = 87,
  kImgSortNameDescending = 89,
  kImgSortNameAscending = 90,
};

class TImageModule {
 public:
  TImageModule() = default;
  // The icon of an index; an empty icon for an index without one (and -1).
  QIcon Icon(int index) const;
};

// The icon from the process's image module (made on first use).
QIcon PlayerIcon(int index);

}  // namespace tw
