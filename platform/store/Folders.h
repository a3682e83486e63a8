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
// The user's home folder: $HOME, else the user's entry in the password
// database, else "/tmp"; without a trailing '/'.
std::string UserHomeFolder();
// Per-user settings: $XDG_CONFIG_HOME when it holds an absolute path, else
// ~/.config.
std::string UserConfigFolder();
// The user's documents folder: XDG_DOCUMENTS_DIR of user-dirs.dirs in the
// settings folder ("$HOME/..." or an absolute path), else ~/Documents.
std::string UserDocumentsFolder();
// Environment variable or a default.
std::string GetEnvOr(const char* name, const std::string& def);

}  // namespace tw
