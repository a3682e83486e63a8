#pragma once
// Clipdeck's folders, laid out so that several of the station's client
// applications can share one data folder beside the user's documents:
//
//   <base>/QUVMobile                          SharedAppDataPath
//   <base>/QUVMobile/Database                 DataBasePath
//   <base>/QUVMobile/Database/AudioStore      AudioStorePath
//   <base>/QUVMobile/<app>/Settings           AppSharedConfigPath
//   <base>/QUVMobile/<app>/Working            AppSharedWorkingPath
//   <config>/<app>/Settings                   AppSecureConfigPath
//
// <base> (BaseSharedPath) is the parent of the documents folder (see
// platform/store's UserDocumentsFolder); where that parent would lie above
// $HOME (documents at $HOME itself, or at "/"), ~/Documents stands for the
// documents folder, so that the base is $HOME. <config> is the user's
// settings folder ($XDG_CONFIG_HOME, else ~/.config). Every function but
// BaseSharedPath creates its folder when missing and returns the path even
// when that fails (the first file operation in it then reports the failure).
// Paths carry no trailing '/'.
#include <string>

namespace tw {

enum TQUVMobileAppIdent : int { QUV_VOXLET, QUV_NOTATOR, QUV_SENTROVA };

// "QUVVoxlet", "QUVNotator", "QUVSentrova"; "Other" for any other value.
std::string AppIdentName(TQUVMobileAppIdent AppIdent);

class TDefaultPaths {
 public:
  TDefaultPaths() = delete;

  // The documents folder the tree is built beside.
  static std::string DocumentsPath();
  static std::string BaseSharedPath();
  static std::string SharedAppDataPath();
  static std::string DataBasePath();
  static std::string AudioStorePath();
  static std::string AppSecureConfigPath(TQUVMobileAppIdent AppIdent);
  static std::string AppSharedConfigPath(TQUVMobileAppIdent AppIdent);
  static std::string AppSharedWorkingPath(TQUVMobileAppIdent AppIdent);

  // Creates the folder with every missing parent (a relative path is taken
  // from the working folder); false when that fails or the path is empty.
  static bool EnsureFolder(const std::string& folder);
};

}  // namespace tw
