#pragma once
// Clipdeck's windows and modules, made in the order the program relies on
// and kept for its whole life: the "QUVClipdeckActive" mark (which never
// stops a second copy), then the image list, the main window, the settings
// window (which reads the settings file), the server list, the request
// module, the playback module (with what it plays), the file browser, the extraction dialog and
// the time picker. Only the main window is shown; the others wait hidden
// until a command shows them. SaveState writes every window's state file, as
// the program does when it quits.
#include <memory>

#include "platform/store/NamedMutex.h"
#include "clipdeck/ui/PlayerModules.h"

namespace tw {

class TMainForm;

class TClipdeckProgram {
 public:
  static constexpr const char* kMutexName = "QUVClipdeckActive";

  TClipdeckProgram();
  ~TClipdeckProgram();
  TClipdeckProgram(const TClipdeckProgram&) = delete;
  TClipdeckProgram& operator=(const TClipdeckProgram&) = delete;

  TPlayerModules& Modules() { return fModules; }
  TMainForm& MainForm() { return *fMainForm; }
  const TNamedMutex& ActiveMutex() const { return fActive; }
  void SaveState();

 private:
  TNamedMutex fActive{kMutexName};
  TPlayerModules fModules;
  std::unique_ptr<TImageModule> fImageModule;
  std::unique_ptr<TMainForm> fMainForm;
  std::unique_ptr<TSettingsForm> fSettingsForm;
  std::unique_ptr<TServerInfoDataModule> fServerInfo;
  std::unique_ptr<TSentrovaRequestMod> fRequestMod;
  std::unique_ptr<TAudioPlaybackModule> fPlayback;
  std::unique_ptr<TPlayObjectsById> fPlayObjects;
  std::unique_ptr<TSelectFileForm> fSelectFileForm;
  std::unique_ptr<TExtractAudio> fExtractAudio;
  std::unique_ptr<TSelectTimeFrm> fSelectTimeFrm;
};

}  // namespace tw
