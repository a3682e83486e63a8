#pragma once
// The floors of the source tree, bottom first: core/ uses nothing else of the
// project; platform/ uses core/ (its ui/ module may also use shared/);
// shared/ uses core/ and platform/; the programs' folders (service/, setup/,
// player/, fileshare/, classicplayer/, monitor/) use everything below them
// and each other. A module's tests may use what the module may use.
#include <string>
#include <vector>

namespace tw::testing {

// The floor of a path relative to the tree's root: 0 core, 1 platform,
// 2 shared, 3 the programs; -1 for a path outside the floors.
int FloorOf(const std::string& relativePath);

struct FloorViolation {
  std::string File;     // relative to the root
  int Line = 0;
  std::string Include;  // the included path as written
};

// Every quoted include of a project folder above the including file's floor,
// in the source files (.h .hpp .c .cpp) below root, sorted by file and line.
std::vector<FloorViolation> CheckFloors(const std::string& root);

// "file:line includes \"path\" from a higher floor"
std::string DescribeViolation(const FloorViolation& v);

}  // namespace tw::testing
