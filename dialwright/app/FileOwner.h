#pragma once
// Files written by an elevated instance (running as root for the operator)
// would otherwise belong to root. They are handed to the owner of the
// program folder, so that the unelevated program and the service keep
// reading them; their mode is left as saved.
#include <string>

namespace tw {

// When this process runs as root and folder belongs to another user, gives
// path (a file or folder) that user and group. True when nothing needed to
// be done or the change succeeded.
bool AdoptFolderOwner(const std::string& path, const std::string& folder);

}  // namespace tw
