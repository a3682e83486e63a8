#include "core/testing/Floors.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;

namespace tw::testing {

namespace {

std::string TopFolder(const std::string& path) {
  const size_t slash = path.find('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool IsSourceFile(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".h" || ext == ".hpp" || ext == ".c" || ext == ".cpp";
}

// The floors a file may include: its own and those below, plus shared/ for
// the Qt helpers of platform/ui.
bool MayInclude(const std::string& file, int fileFloor, int includeFloor) {
  if (includeFloor <= fileFloor) return true;
  return includeFloor == 2 && file.rfind("platform/ui/", 0) == 0;
}

}  // namespace

int FloorOf(const std::string& relativePath) {
  const std::string top = TopFolder(relativePath);
  if (top == "core") return 0;
  if (top == "platform") return 1;
  if (top == "shared") return 2;
  static const char* const kPrograms[] = {"service", "setup", "player", "fileshare", "classicplayer", "monitor"};
  for (const char* p : kPrograms)
    if (top == p) return 3;
  return -1;
}

std::vector<FloorViolation> CheckFloors(const std::string& root) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<FloorViolation> found;
  const fs::path base(root);
  for (const char* top : {"core", "platform", "shared", "service", "setup", "player", "fileshare", "classicplayer", "monitor"}) {
    std::error_code ec;
    if (!fs::is_directory(base / top, ec)) continue;
    for (fs::recursive_directory_iterator it(base / top, fs::directory_options::skip_permission_denied, ec), end;
         it != end; it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec) || !IsSourceFile(it->path())) continue;
      const std::string rel = fs::relative(it->path(), base, ec).generic_string();
      if (rel.find("/tests/data/") != std::string::npos) continue;
      const int floor = FloorOf(rel);
      std::ifstream in(it->path());
      std::string line;
      int number = 0;
      std::smatch m;
      while (std::getline(in, line)) {
        ++number;
        if (!std::regex_search(line, m, kInclude)) continue;
        const std::string inc = m[1].str();
        const int incFloor = FloorOf(inc);
        if (incFloor < 0 || MayInclude(rel, floor, incFloor)) continue;
        found.push_back({rel, number, inc});
      }
    }
  }
  std::sort(found.begin(), found.end(), [](const FloorViolation& a, const FloorViolation& b) {
    return a.File != b.File ? a.File < b.File : a.Line < b.Line;
  });
  return found;
}

std::string DescribeViolation(const FloorViolation& v) {
  return v.File + ":" + std::to_string(v.Line) + " includes \"" + v.Include + "\" from a higher floor";
}

}  // namespace tw::testing
