#pragma once
// Where the programs find their files.
#include <string>

namespace tw {

// The folder of the running executable, or $TAPEWARDEN_HOME when set.
// Always without a trailing '/'.
std::string ProgramFolder();
// Full path of the running executable.
std::string ProgramPath();
// The system-wide data folder that holds the registry store:
// $TAPEWARDEN_DATA, else $TAPEWARDEN_HOME/.system when TAPEWARDEN_HOME is set,
// else /var/lib/tapewarden for root, else $XDG_DATA_HOME (or ~/.local/share)/tapewarden.
std::string SystemDataFolder();
// The per-user data folder: $TAPEWARDEN_USER_DATA, else $TAPEWARDEN_HOME/.user
// when TAPEWARDEN_HOME is set, else $XDG_DATA_HOME (or ~/.local/share)/tapewarden.
std::string UserDataFolder();
// Environment variable or a default.
std::string GetEnvOr(const char* name, const std::string& def);

}  // namespace tw
