/*
 * Hands a file or folder to the program folder's owner when run as root.
 */
#include "dialwright/app/FileOwner.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tw {

bool AdoptFolderOwner(const std::string& path, const std::string& folder) {
  if (geteuid() != 0) return true;
  struct stat dir {};
  if (stat(folder.c_str(), &dir) != 0 || dir.st_uid == 0) return true;
  struct stat st {};
  // lstat and lchown act on a symbolic link itself, not on its target.
  if (lstat(path.c_str(), &st) != 0) return false;
  if (st.st_uid == dir.st_uid && st.st_gid == dir.st_gid) return true;
  return lchown(path.c_str(), dir.st_uid, dir.st_gid) == 0;
}

}  // namespace tw
