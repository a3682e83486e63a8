#pragma once
// Starting the installation of a downloaded update package. The package is
// handed over as an open descriptor, so that the installer reads the very
// file that was checked, whatever happens to its name.
#include <string>
#include <vector>

namespace tw {

class TPackageLauncher {
 public:
  virtual ~TPackageLauncher() = default;
  // Starts installing the package open at handle (path: its name, beside
  // which the installer may keep its log) and returns without waiting.
  // False with the reason in *error.
  virtual bool Launch(int handle, const std::string& path, std::string* error) = 0;
};

// "dpkg -i -- /proc/self/fd/<handle>", detached, in the package's folder,
// with this process's environment; its output is appended to <path>.log.
class TDpkgPackageLauncher final : public TPackageLauncher {
 public:
  explicit TDpkgPackageLauncher(std::string dpkg = "/usr/bin/dpkg");
  bool Launch(int handle, const std::string& path, std::string* error) override;
  std::vector<std::string> Argv(int handle) const;

 private:
  std::string fDpkg;
};

}  // namespace tw
