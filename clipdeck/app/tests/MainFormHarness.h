#pragma once
// The main window with the modules it works with, against the scripted
// logger: a home of its own, the server list, the request module, the
// playback module on the virtual sound backend and play by id, a scripted
// prompter, and (when asked for) the settings window. Connect adds the
// logger to the list and connects as the user does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QObject>
#include <functional>
#include <QLabel>

#include <memory>
#include <string>

#include "core/Numbers.h"
#include "core/testing/TempDir.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiTesting.h"
#include "platform/ui/UiThread.h"
#include "clipdeck/app/MainForm.h"
#include "client/audio/AudioPlaybackModule.h"
#include "client/audio/tests/PlaybackTestSupport.h"
#include "client/logger/PlayObjectsById.h"
#include "client/logger/SentrovaRequestModule.h"
#include "clipdeck/store/ServerInfoModule.h"
#include "client/testing/FakeLogger.h"
#include "clipdeck/ui/SettingsForm.h"
#include "clipdeck/ui/tests/PlayerHome.h"

namespace tw::testing {


// Runs the event loop until pred holds; false after ms.

// A UTC date-time.
inline DayTime Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return EncodeDateTime({y, mo, d, h, mi, s, ms});
}

// A sessions reply of ranges (UTC).
inline std::string SessionsReply(const std::vector<std::pair<DayTime, DayTime>>& ranges) {
  std::string text = "\"StartTime:F\",\"EndTime:F\",\"ByteSize:F\"\r\n";
  for (const auto& r : ranges) text += FormatFloat(r.first) + "," + FormatFloat(r.second) + ",1000\r\n";
  return text;
}

// A markers reply of (start, end) pairs (UTC).
inline std::string MarkersReply(const std::vector<std::pair<DayTime, DayTime>>& marks) {
  std::string text = "\"UtcStartDateTime:F\",\"UtcEndDateTime:F\"\r\n";
  for (const auto& m : marks) text += FormatFloat(m.first) + "," + FormatFloat(m.second) + "\r\n";
  return text;
}

// The start of the fixture's second session (its mp3 reply is dated so).
inline DayTime FixtureStart() { return Utc(2024, 5, 1, 10); }

struct TMainFormRig {
  explicit TMainFormRig(bool withSettings = false) {
    fModules.ServerInfo = &fDb;
    fModules.RequestMod = &fMod;
    fModules.Playback = &fPlayback;
    fModules.PlayObjects = &fPlay;
    if (withSettings) {
      fSettings = std::make_unique<TSettingsForm>(fModules);
      fModules.SettingsForm = fSettings.get();
    }
    fForm = std::make_unique<TMainForm>(fModules);
    fForm->resize(900, 600);
  }
  ~TMainFormRig() {
    if (fPlayback.PlayerActive()) fPlay.StopPlayObject();
    fForm.reset();
  }

  TMainForm& Form() { return *fForm; }
  TSettingsForm& Settings() { return *fSettings; }

  // Shows the window, adds the logger to the list and connects.
  void Connect(const std::string& comment = "Fake") {
    fForm->show();
    fForm->FormActivate();
    fForm->NewServerEditDone(fLogger.HostPort(), "secret", comment);
    fForm->ServerConnect();
    QApplication::processEvents();
  }

  // The requests of one command, in order.
  std::vector<TFakeRequest> Requests(const std::string& command) const {
    std::vector<TFakeRequest> out;
    for (const TFakeRequest& r : fLogger.Requests())
      if (r.Command == command) out.push_back(r);
    return out;
  }

  bool fApplication = EnsureTestApplication() != nullptr;
  TPlayerHome fHome;
  TScriptedPrompter fPrompter;
  TScopedPrompter fScoped{&fPrompter};
  TFakeLogger fLogger;
  TVirtualRender fRender{audio::PcmFormat{44100, 2, 16, false}};
  QObject fUiContext;
  TServerInfoDataModule fDb;
  TSentrovaRequestMod fMod;
  TAudioPlaybackModule fPlayback{QtPoster(&fUiContext)};
  TPlayObjectsById fPlay{fMod, fPlayback};
  TPlayerModules fModules;
  std::unique_ptr<TSettingsForm> fSettings;
  std::unique_ptr<TMainForm> fForm;
};

// A label's text.
inline std::string Label(const QLabel* l) { return l->text().toStdString(); }

}  // namespace tw::testing
