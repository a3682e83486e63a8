#pragma once
// Test support of the classic player's windows: the event loop run until
// something holds, the decoder library of the build, virtual sound devices,
// a scripted prompter and a temporary program folder.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "reelhouse/audio/FrMp3DecDll.h"
#include "core/testing/TempDir.h"
#include "platform/audio/AudioDevice.h"
#include "platform/audio/VirtualAudio.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiTesting.h"

namespace tw::testing {

// Runs the event loop until pred holds; false after ms.
inline bool Pump(const std::function<bool()>& pred, int ms = 30000) { return PumpUntil(pred, ms); }

// Runs the event loop for a while.
inline void PumpFor(int ms) { PumpUntil([] { return false; }, ms); }

// The windows' world: the offscreen application, the build's decoder
// library, virtual sound devices, a prompter that records and answers, and
// an empty program folder (TAPEWARDEN_HOME).
class TReelhouseTest : public ::testing::Test {
 protected:
  TReelhouseTest() {
    EnsureTestApplication();
    SetMp3DecLibraryCandidates({TW_MP3DEC_LIBRARY});
    fBackend = audio::InstallVirtualBackend();
  }
  ~TReelhouseTest() override { audio::SetAudioBackend(nullptr); }

  TempDir fHome{"tw-reelhouse-home"};
  ScopedEnv fHomeEnv{"TAPEWARDEN_HOME", fHome.Path()};
  std::shared_ptr<audio::VirtualAudioBackend> fBackend;
  TScriptedPrompter fPrompter;
  TScopedPrompter fScoped{&fPrompter};
};

}  // namespace tw::testing
