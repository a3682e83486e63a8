#pragma once
// The floors of the source tree, bottom first:
//   0 core/       uses nothing else of the project
//   1 platform/   uses core/
//   2 shared/     uses core/ and platform/
//   3 service/    the logger
//   3 client/     what more than one desktop program uses
//   4 clipdeck/ reelhouse/ watchpost/ trialbench/ dialwright/   one folder per desktop program
// A file includes only its own floor and those below it. The programs'
// folders (the logger's among them) never include one another, and the
// logger and the client floor, side by side on floor 3, never include each
// other. Tests of any floor (files in a
// tests/ or bench/ folder) may use the logger's test harness, service/testing.
//
// Inside the logger its modules sit in levels, bottom first:
//   0 recorder/ player/ archiver/ relay/ skim/ http/
//   1 group/
//   2 engine/
//   3 commands/
//   4 app/
// A module includes only its own level and those below it; of the bottom
// level's modules, only the player and the archiver include the recorder.
// service/testing is test support, outside the levels.
#include <string>
#include <vector>

namespace tw::testing {

// The floor of a path relative to the tree's root; -1 for a path outside the floors.
int FloorOf(const std::string& relativePath);

// The program a path belongs to ("service", "clipdeck", ...); "" for the
// floors that belong to no program.
std::string ProgramOf(const std::string& relativePath);

// The level of a path in the logger's modules (0 at the bottom); -1 for a
// path outside them (service/testing, or not in service/).
int ServiceLevelOf(const std::string& relativePath);

// The rules an include can break.
enum class FloorRule {
  Floor,           // it reaches a higher floor
  OtherProgram,    // a program's folder includes another program's
  Sibling,         // service/ and client/ include each other
  ServiceOrder,    // a logger module includes a higher one, or a bottom one it may not
};

struct FloorViolation {
  std::string File;     // relative to the root
  int Line = 0;
  std::string Include;  // the included path as written
  FloorRule Rule = FloorRule::Floor;
};

// Every quoted include of a project folder that breaks a rule, in the source
// files (.h .hpp .c .cpp) below root, sorted by file and line.
std::vector<FloorViolation> CheckFloors(const std::string& root);

// "file:line includes \"path\": <the rule>"
std::string DescribeViolation(const FloorViolation& v);

}  // namespace tw::testing
