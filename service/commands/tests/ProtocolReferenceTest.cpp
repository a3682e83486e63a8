// The README's reference of the control protocol keeps up with the
// dispatcher: every command it runs has an entry there, and there is no
// entry for a command it does not run.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include "core/Files.h"
#include "service/commands/ClientCommands.h"

namespace tw {
namespace {

constexpr const char* kSection = "## Script the logger";

// The command entries of the reference: each "#### name" heading of the
// section (backticks and quotes around the name dropped) with its text up
// to the next heading.
std::map<std::string, std::string> ReferenceEntries(const std::string& readme) {
  std::map<std::string, std::string> entries;
  std::istringstream in(readme);
  std::string line;
  bool inSection = false;
  std::string* entry = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      inSection = line == kSection;
      entry = nullptr;
      continue;
    }
    if (!inSection) continue;
    if (line.rfind("#### ", 0) == 0) {
      std::string name = line.substr(5);
      std::erase_if(name, [](char c) { return c == '`' || c == '"'; });
      entry = &entries[name];
      continue;
    }
    if (line.rfind("#", 0) == 0) {
      entry = nullptr;
      continue;
    }
    if (entry) *entry += line + "\n";
  }
  return entries;
}

TEST(ProtocolReferenceTest, EveryCommandTheServerRunsHasAnEntryWithACurlExample) {
  const auto readme = ReadWholeFile(std::string(TW_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme.has_value());
  const std::map<std::string, std::string> entries = ReferenceEntries(*readme);
  ASSERT_FALSE(entries.empty()) << "README.md has no section \"" << kSection << "\" with \"#### <command>\" entries";
  const std::vector<std::string> names = ClientCommandNames();
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    const auto it = entries.find(name);
    if (it == entries.end()) {
      ADD_FAILURE() << "README.md: the command \"" << name << "\" has no entry \"#### " << name << "\" under \""
                    << kSection << "\"";
      continue;
    }
    const std::string& text = it->second;
    EXPECT_NE(text.find("curl "), std::string::npos) << "README.md: the entry of \"" << name << "\" has no curl example";
    EXPECT_NE(text.find("Command=" + name), std::string::npos)
        << "README.md: the entry of \"" << name << "\" has no example with Command=" << name;
  }
  for (const auto& [name, text] : entries)
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end())
        << "README.md: the entry \"#### " << name << "\" names no command the server runs";
}

}  // namespace
}  // namespace tw
