#pragma once
// A named mutex as the programs use it: a mark that a copy of a program is
// running, which never stops another copy. It is a lock file
// "<name>.lock" in the user's runtime folder ($XDG_RUNTIME_DIR, else
// /tmp/tapewarden-<uid>), held with a shared lock for the life of the
// object; the lock goes with the process, however it ends.
#include <string>

namespace tw {

class TNamedMutex {
 public:
  // Creates (or opens) the lock file and takes the shared lock; Held() tells
  // whether that worked (the program runs either way).
  explicit TNamedMutex(const std::string& name);
  ~TNamedMutex();
  TNamedMutex(const TNamedMutex&) = delete;
  TNamedMutex& operator=(const TNamedMutex&) = delete;

  bool Held() const { return fFd >= 0; }
  const std::string& FileName() const { return fFileName; }

  // The lock file of a name.
  static std::string LockFileName(const std::string& name);
  // True while some process (this one included) holds the name.
  static bool Exists(const std::string& name);

 private:
  std::string fFileName;
  int fFd = -1;
};

}  // namespace tw
