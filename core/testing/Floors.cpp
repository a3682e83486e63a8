/*
 * Checks the quoted includes of the source tree against the layering of its folders. CheckFloors
 * walks each folder of the table, reads its source files line by line and asks Broken about each
 * include; DescribeViolation turns a finding into a message. Broken looks up both paths in
 * constant tables and applies the floor, sibling and program rules between folders and the module
 * order inside service/. Paths are relative to the root with "/" as separator, and a path whose
 * first folder is not in the table is under no rule.
 */
#include "core/testing/Floors.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <utility>

namespace fs = std::filesystem;

namespace tw::testing {

namespace {

// Program marks folders that belong to one program. On floor 3 it tells service/ from client/,
// which Broken needs for the sibling rule.
struct Folder {
  const char* Name;
  int Floor;
  bool Program;
};

constexpr Folder kFolders[] = {
    {"core", 0, false},      {"platform", 1, false},  {"shared", 2, false},
    {"service", 3, true},    {"client", 3, false},    {"clipdeck", 4, true},
    {"reelhouse", 4, true},  {"watchpost", 4, true},  {"trialbench", 4, true},
    {"dialwright", 4, true},
};

// A path without "/" gives "", so an include written as a bare file name matches no folder and is
// not checked.
std::string TopFolder(const std::string& path) {
  const size_t slash = path.find('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Returns a pointer into kFolders, so two paths lie in the same folder exactly when their pointers
// are equal.
const Folder* FolderOf(const std::string& path) {
  const std::string top = TopFolder(path);
  for (const Folder& f : kFolders)
    if (top == f.Name) return &f;
  return nullptr;
}

bool IsSourceFile(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".h" || ext == ".hpp" || ext == ".c" || ext == ".cpp";
}

bool IsTestFile(const std::string& path) {
  // Both slashes are required: core/tests/X.cpp is a test, a tests/ folder directly under the root
  // is not.
  return path.find("/tests/") != std::string::npos || path.find("/bench/") != std::string::npos;
}

bool IsHarness(const std::string& include) { return include.rfind("service/testing/", 0) == 0; }

// The logger's modules and their levels, bottom first.
struct ServiceModule {
  const char* Name;
  int Level;
};

// The rows must stay in order of rising level, because ServiceOrderText writes them in this order
// and puts " < " wherever the level changes.
constexpr ServiceModule kServiceModules[] = {
    {"recorder", 0}, {"player", 0}, {"archiver", 0}, {"relay", 0},    {"skim", 0},
    {"http", 0},     {"group", 1},  {"engine", 2},   {"commands", 3}, {"app", 4},
};

// The includes between modules of the bottom level: (from, to).
constexpr std::pair<const char*, const char*> kBottomIncludes[] = {{"player", "recorder"}, {"archiver", "recorder"}};

// "recorder" for "service/recorder/X.h"; "" outside service/.
std::string ServiceFolder(const std::string& path) {
  if (TopFolder(path) != "service") return "";
  // A file directly in service/ has no further "/" and gives "", so it belongs to no module.
  return TopFolder(path.substr(std::string("service/").size()));
}

const ServiceModule* ServiceModuleOf(const std::string& path) {
  const std::string name = ServiceFolder(path);
  for (const ServiceModule& m : kServiceModules)
    if (name == m.Name) return &m;
  return nullptr;
}

bool BottomIncludeKept(const ServiceModule& from, const ServiceModule& to) {
  for (const auto& [a, b] : kBottomIncludes)
    if (std::string(from.Name) == a && std::string(to.Name) == b) return true;
  return false;
}

// Whether an include inside service/ breaks the order of its modules.
bool BreaksServiceOrder(const std::string& file, const std::string& include) {
  const ServiceModule* from = ServiceModuleOf(file);
  const ServiceModule* to = ServiceModuleOf(include);
  // A path outside the module table, such as service/testing, has no level and breaks no order.
  if (from == nullptr || to == nullptr || from == to) return false;
  if (to->Level != from->Level) return to->Level > from->Level;
  // Two different modules share a level only at the bottom, where just the listed pairs are
  // allowed: player may include recorder, but recorder may not include player.
  return !BottomIncludeKept(*from, *to);
}

// "recorder player archiver relay skim http < group < engine < commands < app,
// and at the bottom only player includes recorder, archiver includes recorder"
std::string ServiceOrderText() {
  std::string text;
  int level = 0;
  for (const ServiceModule& m : kServiceModules) {
    // For the first module text is still empty, so no separator is written before it.
    if (!text.empty()) text += m.Level == level ? " " : " < ";
    text += m.Name;
    level = m.Level;
  }
  text += ", and at the bottom only";
  const char* comma = " ";
  for (const auto& [a, b] : kBottomIncludes) {
    text += std::string(comma) + a + " includes " + b;
    comma = ", ";
  }
  return text;
}

// The rule an include of `include` from `file` breaks, if any.
std::optional<FloorRule> Broken(const std::string& file, const std::string& include) {
  const Folder* from = FolderOf(file);
  const Folder* to = FolderOf(include);
  if (from == nullptr || to == nullptr) return std::nullopt;
  // Must come before the floor test, or a test in core/ that uses the harness would count as
  // reaching up to floor 3.
  if (IsTestFile(file) && IsHarness(include)) return std::nullopt;
  if (from == to) {
    if (BreaksServiceOrder(file, include)) return FloorRule::ServiceOrder;
    return std::nullopt;
  }
  // The order decides which rule is reported. service/ including clipdeck/ is a Floor break
  // although both are programs; clipdeck/ including service/ goes down a floor and ends as
  // OtherProgram.
  if (to->Floor > from->Floor) return FloorRule::Floor;
  // Only service/ and client/ share a floor with different Program flags. Two desktop programs
  // have equal flags and fall through to the next test.
  if (to->Floor == from->Floor && to->Program != from->Program) return FloorRule::Sibling;
  if (to->Program && from->Program) return FloorRule::OtherProgram;
  return std::nullopt;
}

}  // namespace

int FloorOf(const std::string& relativePath) {
  const Folder* f = FolderOf(relativePath);
  return f ? f->Floor : -1;
}

std::string ProgramOf(const std::string& relativePath) {
  const Folder* f = FolderOf(relativePath);
  return f && f->Program ? f->Name : "";
}

int ServiceLevelOf(const std::string& relativePath) {
  const ServiceModule* m = ServiceModuleOf(relativePath);
  return m ? m->Level : -1;
}

std::vector<FloorViolation> CheckFloors(const std::string& root) {
  // Matches only the quoted form at the start of a line, with blanks allowed around "#"; includes
  // in angle brackets are ignored. Group 1 is the path as written.
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<FloorViolation> found;
  const fs::path base(root);
  for (const Folder& top : kFolders) {
    std::error_code ec;
    // A folder that does not exist is skipped, so a tree holding only some of the folders can be
    // checked.
    if (!fs::is_directory(base / top.Name, ec)) continue;
    for (fs::recursive_directory_iterator it(base / top.Name, fs::directory_options::skip_permission_denied, ec), end;
         it != end; it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec) || !IsSourceFile(it->path())) continue;
      // generic_string gives "/" on every platform, which TopFolder and the folder tests rely on.
      const std::string rel = fs::relative(it->path(), base, ec).generic_string();
      if (rel.find("/tests/data/") != std::string::npos) continue;
      std::ifstream in(it->path());
      std::string line;
      int number = 0;
      std::smatch m;
      while (std::getline(in, line)) {
        ++number;
        if (!std::regex_search(line, m, kInclude)) continue;
        const std::string inc = m[1].str();
        if (auto rule = Broken(rel, inc)) found.push_back({rel, number, inc, *rule});
      }
    }
  }
  // Directory order is unspecified. Each line yields at most one finding, so file and line
  // together fix the order completely.
  std::sort(found.begin(), found.end(), [](const FloorViolation& a, const FloorViolation& b) {
    return a.File != b.File ? a.File < b.File : a.Line < b.Line;
  });
  return found;
}

std::string DescribeViolation(const FloorViolation& v) {
  std::string rule;
  switch (v.Rule) {
    // The numbers are worked out again from the stored paths: core/A.h including shared/B.h reads
    // "floor 0 includes floor 2".
    case FloorRule::Floor:
      rule = "a file includes only its own floor and those below it (floor " + std::to_string(FloorOf(v.File)) +
             " includes floor " + std::to_string(FloorOf(v.Include)) + ")";
      break;
    case FloorRule::OtherProgram:
      rule = "a program never includes another program's folder (" + ProgramOf(v.File) + " includes " +
             ProgramOf(v.Include) + ")";
      break;
    case FloorRule::Sibling:
      rule = "the logger and the client floor never include each other (" + TopFolder(v.File) + " includes " +
             TopFolder(v.Include) + ")";
      break;
    case FloorRule::ServiceOrder:
      rule = "a logger module includes only those below it (" + ServiceFolder(v.File) + " includes " +
             ServiceFolder(v.Include) + "; " + ServiceOrderText() + ")";
      break;
  }
  return v.File + ":" + std::to_string(v.Line) + " includes \"" + v.Include + "\": " + rule;
}

}  // namespace tw::testing
