/*
 * Builds the player's windows and modules and takes them down again. All of them meet in one
 * TPlayerModules table: the constructor creates an object, then enters its pointer, so a later
 * object can rely on the earlier ones, while a constructor must not use entries that come after
 * it.
 */
#include "clipdeck/app/ClipdeckProgram.h"

#include "platform/ui/UiThread.h"
#include "clipdeck/app/MainForm.h"
#include "client/audio/AudioPlaybackModule.h"
#include "client/logger/PlayObjectsById.h"
#include "client/logger/SentrovaRequestModule.h"
#include "clipdeck/store/ServerInfoModule.h"
#include "clipdeck/ui/ExtractAudioForm.h"
#include "clipdeck/ui/ImageModule.h"
#include "clipdeck/ui/SelectFileForm.h"
#include "clipdeck/ui/SelectTimeForm.h"
#include "clipdeck/ui/SettingsForm.h"

namespace tw {

TClipdeckProgram::TClipdeckProgram() {
  fImageModule = std::make_unique<TImageModule>();
  fModules.ImageModule = fImageModule.get();
  fMainForm = std::make_unique<TMainForm>(fModules);
  fModules.MainForm = fMainForm.get();
  fSettingsForm = std::make_unique<TSettingsForm>(fModules);
  fModules.SettingsForm = fSettingsForm.get();
  fServerInfo = std::make_unique<TServerInfoDataModule>();
  fModules.ServerInfo = fServerInfo.get();
  fRequestMod = std::make_unique<TSentrovaRequestMod>();
  fModules.RequestMod = fRequestMod.get();
  // The poster is bound to the main window, so that window has to exist by now.
  fPlayback = std::make_unique<TAudioPlaybackModule>(QtPoster(fMainForm.get()));
  fModules.Playback = fPlayback.get();
  fPlayObjects = std::make_unique<TPlayObjectsById>(*fRequestMod, *fPlayback);
  fModules.PlayObjects = fPlayObjects.get();
  fSelectFileForm = std::make_unique<TSelectFileForm>(fModules);
  fModules.SelectFileForm = fSelectFileForm.get();
  fExtractAudio = std::make_unique<TExtractAudio>(fModules);
  fModules.ExtractAudio = fExtractAudio.get();
  fSelectTimeFrm = std::make_unique<TSelectTimeFrm>();
  fModules.SelectTimeFrm = fSelectTimeFrm.get();
}

TClipdeckProgram::~TClipdeckProgram() {
  // The windows go before the modules they use; the modules before the mark.
  fSelectTimeFrm.reset();
  fExtractAudio.reset();
  fSelectFileForm.reset();
  fModules.ExtractAudio = nullptr;
  fModules.SelectFileForm = nullptr;
  fSettingsForm.reset();
  fModules.SettingsForm = nullptr;
  fMainForm.reset();
  // Cleared only after the main window is gone, because its destructor compares fModules.Playback
  // with the module it hooked before it unhooks.
  fModules = TPlayerModules();
  // It was given references to the request and playback modules, so it goes before both.
  fPlayObjects.reset();
  fPlayback.reset();
  fRequestMod.reset();
  fServerInfo.reset();
}

void TClipdeckProgram::SaveState() {
  fSettingsForm->SaveFormState();
  fMainForm->SaveFormState();
  fExtractAudio->SaveFormState();
  fSelectFileForm->SaveFormState();
}

}  // namespace tw
