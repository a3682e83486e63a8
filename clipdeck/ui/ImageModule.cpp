/*
 * Turns the player's icon numbers into icons of the current application style. A lookup table in
 * the form of a switch picks the style's standard pixmap, and the style then supplies the icon.
 * Nothing is cached here, so each call asks the style that is set at that moment.
 */
#include "clipdeck/ui/ImageModule.h"

#include <QApplication>
#include <QStyle>

namespace tw {

namespace {

// Writes sp and returns true for a known index; for any other it returns false and leaves sp as it
// was. Several indexes may share one pixmap.
bool StandardPixmapOf(int index, QStyle::StandardPixmap& sp) {
  switch (index) {
    case kImgSettings: sp = QStyle::SP_FileDialogDetailedView; return true;
    case kImgAdd: sp = QStyle::SP_FileDialogNewFolder; return true;
    case kImgDelete: sp = QStyle::SP_TrashIcon; return true;
    case kImgChange: sp = QStyle::SP_FileDialogContentsView; return true;
    case kImgFolder: sp = QStyle::SP_DirOpenIcon; return true;
    case kImgBack: sp = QStyle::SP_ArrowBack; return true;
    case kImgConnect: sp = QStyle::SP_DriveNetIcon; return true;
    case kImgPlay: sp = QStyle::SP_MediaPlay; return true;
    case kImgStop: sp = QStyle::SP_MediaStop; return true;
    case kImgMenu: sp = QStyle::SP_TitleBarUnshadeButton; return true;
    case kImgZoomIn: sp = QStyle::SP_ArrowUp; return true;
    case kImgZoomOut: sp = QStyle::SP_ArrowDown; return true;
    case kImgExtract: sp = QStyle::SP_DialogSaveButton; return true;
    case kImgClose: sp = QStyle::SP_DialogCloseButton; return true;
    case kImgHome: sp = QStyle::SP_DirHomeIcon; return true;
    case kImgParent: sp = QStyle::SP_FileDialogToParent; return true;
    case kImgSearch: sp = QStyle::SP_FileDialogInfoView; return true;
    case kImgServer: sp = QStyle::SP_ComputerIcon; return true;
    case kImgSelect: sp = QStyle::SP_DialogApplyButton; return true;
    case kImgAhead: sp = QStyle::SP_ArrowForward; return true;
    case kImgGoto: sp = QStyle::SP_ArrowRight; return true;
    case kImgExtractReady: sp = QStyle::SP_MediaPlay; return true;
    case kImgExtractDone: sp = QStyle::SP_DialogApplyButton; return true;
    // Ascending orders share the up arrow and descending ones the down arrow, whether the sort is
    // by date or by name.
    case kImgSortDateAscending:
    case kImgSortNameAscending: sp = QStyle::SP_ArrowUp; return true;
    case kImgSortDateDescending:
    case kImgSortNameDescending: sp = QStyle::SP_ArrowDown; return true;
    default: return false;
  }
}

}  // namespace

QIcon TImageModule::Icon(int index) const {
  QStyle::StandardPixmap sp{};
  // The index is checked first, so an unknown one gives an empty icon without touching the style.
  if (!StandardPixmapOf(index, sp) || !QApplication::style()) return QIcon();
  return QApplication::style()->standardIcon(sp);
}

QIcon PlayerIcon(int index) {
  // A function-local static is built on the first call and shared by all later ones.
  static const TImageModule module;
  return module.Icon(index);
}

}  // namespace tw
