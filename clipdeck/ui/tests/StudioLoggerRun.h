#pragma once
// A run of the player's windows against the real logger: the logger on its
// virtual sound devices with group 1's first channel named "Studio A", a
// player home of its own, the program folder of this build (for the
// program's picture) and a scripted prompter. Start the logger first.
#include <string>

#include "core/testing/TempDir.h"
#include "platform/ui/Prompt.h"
#include "clipdeck/ui/tests/PlayerHome.h"
#include "service/testing/ProgramHarness.h"

namespace tw::testing {

inline TLoggerSetup StudioLoggerSetup(const std::string& prefix) {
  TLoggerSetup setup;
  setup.Prefix = prefix;
  setup.Options = [](TAudioLoggerOptions& o) { o.ChannelGroup(0)->DisplayName1 = "Studio A"; };
  return setup;
}

struct TStudioLoggerRun {
  explicit TStudioLoggerRun(const std::string& prefix) : Logger(StudioLoggerSetup(prefix)) {}
  TRunningLogger Logger;
  TPlayerHome Home;
  ScopedEnv ProgramFolder{"TAPEWARDEN_HOME", TW_BIN_DIR};
  TScriptedPrompter Prompter;
  TScopedPrompter Scoped{&Prompter};
};

}  // namespace tw::testing
