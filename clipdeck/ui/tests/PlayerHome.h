#pragma once
// A home of its own for the player's windows: HOME and the settings folder
// point into a temporary folder, so the player's folder tree, settings and
// state files are made there.
#include <string>

#include "core/Files.h"
#include "core/testing/TempDir.h"
#include "platform/time/DateFormat.h"

namespace tw::testing {

struct TPlayerHome {
  TempDir Root{"tw-player-home"};
  std::string Home = Root.File("Operator");
  ScopedEnv EnvHome{"HOME", Home};
  ScopedEnv EnvConfig{"XDG_CONFIG_HOME", Home + "/.config"};
  ScopedEnv EnvData{"XDG_DATA_HOME", Home + "/.local/share"};
  ScopedFormatLocale Locale{"C"};
  bool Made = ForceDirectories(Home + "/.config");

  // The shared settings folder of the player.
  std::string Settings() const { return Home + "/QUVMobile/QUVSentrova/Settings"; }
};

}  // namespace tw::testing
