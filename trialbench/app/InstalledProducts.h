#pragma once
// The products installed on this computer, as the updater compares them
// with an update package: a product code is a Debian package name, and the
// installed version is the package's version while dpkg reports it
// installed.
#include <string>
#include <string_view>
#include <vector>

#include "platform/service/ServiceManager.h"

namespace tw {

// Debian's syntax of package names: at least two of a-z 0-9 + - ., the
// first a letter or digit.
bool IsDebianPackageName(std::string_view name);

class TInstalledProducts {
 public:
  virtual ~TInstalledProducts() = default;
  // The installed version of the product; "" when it is not installed, the
  // code is no package name or the query fails.
  virtual std::string InstalledVersion(const std::string& productCode) = 0;
};

// Asks dpkg-query: the ${Version} of the package when its status is
// "installed".
class TDpkgInstalledProducts final : public TInstalledProducts {
 public:
  // runner: not owned, nullptr for one of its own.
  explicit TDpkgInstalledProducts(CommandRunner* runner = nullptr, std::string dpkgQuery = "/usr/bin/dpkg-query");
  std::string InstalledVersion(const std::string& productCode) override;
  // The query's argument vector.
  std::vector<std::string> QueryArgv(const std::string& productCode) const;

 private:
  ProcessCommandRunner fOwnRunner;
  CommandRunner* fRunner;
  std::string fDpkgQuery;
};

}  // namespace tw
