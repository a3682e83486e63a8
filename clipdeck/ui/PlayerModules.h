#pragma once
// The windows and modules of the player, created once at start-up in a fixed
// order and living until the program ends. Each window finds the others
// here; a pointer is null while its object does not exist (before it is
// created, or in a test that leaves it out), and every reader copes with that.
class QWidget;

namespace tw {

class TAudioPlaybackModule;
class TExtractAudio;
class TImageModule;
class TPlayObjectsById;
class TSelectFileForm;
class TSelectTimeFrm;
class TSentrovaRequestMod;
class TServerInfoDataModule;
class TSettingsForm;

struct TPlayerModules {
  TImageModule* ImageModule = nullptr;
  QWidget* MainForm = nullptr;
  TSettingsForm* SettingsForm = nullptr;
  TServerInfoDataModule* ServerInfo = nullptr;
  TSentrovaRequestMod* RequestMod = nullptr;
  TAudioPlaybackModule* Playback = nullptr;
  // What plays (server audio or a local file), over the request and playback modules.
  TPlayObjectsById* PlayObjects = nullptr;
  TSelectFileForm* SelectFileForm = nullptr;
  TExtractAudio* ExtractAudio = nullptr;
  TSelectTimeFrm* SelectTimeFrm = nullptr;
};

}  // namespace tw
