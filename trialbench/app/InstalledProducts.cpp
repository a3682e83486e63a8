/*
 * Finds the installed version of a product by running dpkg-query and reading its output. An
 * unusable name, a failed query and a package that is not installed all give an empty string.
 */
#include "trialbench/app/InstalledProducts.h"

#include "core/TextCodec.h"

namespace tw {

bool IsDebianPackageName(std::string_view name) {
  if (name.size() < 2) return false;
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerOrDigit(name[0])) return false;
  for (char c : name)
    if (!lowerOrDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

TDpkgInstalledProducts::TDpkgInstalledProducts(CommandRunner* runner, std::string dpkgQuery)
    : fRunner(runner ? runner : &fOwnRunner), fDpkgQuery(std::move(dpkgQuery)) {}

std::vector<std::string> TDpkgInstalledProducts::QueryArgv(const std::string& productCode) const {
  // The "--" ends the options, so the product code is read as a package name.
  return {fDpkgQuery, "-W", "--showformat=${db:Status-Status}\\t${Version}\\n", "--", productCode};
}

std::string TDpkgInstalledProducts::InstalledVersion(const std::string& productCode) {
  if (!IsDebianPackageName(productCode)) return {};
  std::string out;
  if (fRunner->Run(QueryArgv(productCode), &out) != 0) return {};
  // One line per architecture of the package: "<status>\t<version>".
  for (const std::string& line : SplitLines(out)) {
    const size_t tab = line.find('\t');
    // "installed\t1.2" gives "1.2"; "config-files\t1.2", left by a removed package, is passed
    // over. The first installed line wins.
    if (tab != std::string::npos && line.substr(0, tab) == "installed") return std::string(Trim(std::string_view(line).substr(tab + 1)));
  }
  return {};
}

}  // namespace tw
