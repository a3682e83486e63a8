/*
 * Answers questions about share path types and takes apart server paths and name=value texts. The
 * functions keep no state of their own, so they can be called in any order. A path type number
 * reaches the name table only after a range check, while ParentPath and PathFileName cut at the
 * same separator, and PathDepth repeats the ParentPath step until nothing is left.
 */
#include "client/util/WebServerOptions.h"

#include "platform/store/ContentTypes.h"

namespace tw {

namespace {

struct TPathTypeInfo {
  const char* DisplayName;
  const char* Description;
};
// Indexed by the ordinal of TWebServerPathType, so the rows must keep the order of the enum. A
// count raised without a new row would leave null pointers, from which no std::string may be
// built.
const TPathTypeInfo kPathTypes[kWebServerPathTypeCount] = {
    {"File Folders", "Windows File Folder"},
    {"Wire Queues", "Gazetrix4 Wire Queue"},
    {"Item Stores", "Gazetrix4 Item Store"},
    {"Audiolists", "Gazetrix4 Audio List"},
    {"GxConfig", "Gazetrix4 Global Config"},
    {"Remote Alias", "Gazetrix4 Remote Alias"},
    {"Interbase Table", "FireBird Database"},
    {"Audio Automation", "Audio Automation System"},
    {"Fax List", "Gazetrix4 Fax List"},
    {"Interbase Container", "Interbase Container"},
    {"Ri45 Cast", "Ri45 Casts"},
    {"Ftp Server", "Ftp Server"},
    {"Xml Rpc Server", "Xml Rpc Server"},
    {"Quv Cast Archive", "Quv Cast Archive"},
};

// Tests the plain number, without the modulo of CanSelectAtLevel: 131 is outside the table and
// gives empty names.
bool InTable(int t) { return t >= 0 && t < kWebServerPathTypeCount; }

// A colon separates too, so "a:b" splits into "a:" and "b".
size_t LastSeparator(std::string_view Path) { return Path.find_last_of("/:"); }

// Takes off one slash at most; "/" becomes empty, which ends the loop in PathDepth.
std::string WithoutTrailingSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string PathTypeDisplayName(int PathType) { return InTable(PathType) ? kPathTypes[PathType].DisplayName : ""; }
std::string PathTypeDescription(int PathType) { return InTable(PathType) ? kPathTypes[PathType].Description : ""; }

bool CanSelectAtLevel(int PathType, int Level) {
  // The modulo drops the top bit of the byte: 131 is judged as 3, an audio list, and can be chosen
  // at level 2 only.
  switch (static_cast<uint8_t>(PathType) % 128) {
    case wpt_FileFolder:
    case wpt_Queue:
    case wpt_FtpServer: return Level > 0;
    case wpt_Store:
    case wpt_IbContainer: return Level > 1;
    case wpt_AudioList:
    case wpt_FaxList: return Level == 2;
    case wpt_Remote: return true;
    case wpt_XmlRpcServer: return Level > 2;
    default: return false;
  }
}

std::string DefaultSortField(int PathType) {
  switch (PathType) {
    case wpt_AudioList:
    case wpt_AudioAutomation: return "Created";
    case wpt_Gx4Cast: return "Order";
    default: return "Modified";
  }
}

// A path that ends with a separator is its own parent: "/a/b/" comes back whole, while "/a/b"
// gives "/a/".
std::string ParentPath(std::string_view Path) {
  const size_t at = LastSeparator(Path);
  return at == std::string_view::npos ? std::string() : std::string(Path.substr(0, at + 1));
}

std::string PathFileName(std::string_view Path) {
  const size_t at = LastSeparator(Path);
  return std::string(at == std::string_view::npos ? Path : Path.substr(at + 1));
}

int PathDepth(std::string_view Path) {
  // The slash must go before each ParentPath step, or the path would stay as it is. "/a/b" becomes
  // "/a" and then empty, which makes 2.
  std::string s = WithoutTrailingSlash(Path);
  int depth = 0;
  while (!s.empty() && s != "/") {
    std::string parent = WithoutTrailingSlash(ParentPath(s));
    ++depth;
    // A step that removes nothing ("a:" is its own parent) ends the count.
    if (parent == s) break;
    s = std::move(parent);
  }
  return depth;
}

// Only the first "=" counts: "a=b=c" has the name "a" and the value "b=c".
std::string ValuePart(std::string_view Text) {
  const size_t eq = Text.find('=');
  return std::string(eq == std::string_view::npos ? Text : Text.substr(eq + 1));
}

std::string NamePart(std::string_view Text) {
  const size_t eq = Text.find('=');
  return std::string(eq == std::string_view::npos ? Text : Text.substr(0, eq));
}

std::string AttributesText(int32_t Attributes) {
  static const struct {
    int32_t Bit;
    char Letter;
  } kLetters[] = {{1, 'R'}, {32, 'A'}, {2, 'H'}, {4, 'S'}, {64, 'L'}};
  std::string out;
  // The letters follow the table, not the bit values: 33 (1 + 32) gives "R A " and six blanks.
  for (const auto& l : kLetters) {
    out += (Attributes & l.Bit) ? l.Letter : ' ';
    out += ' ';
  }
  return out;
}

std::string GetRegistryContentType(std::string_view Ext) { return GetMimeType(Ext); }

}  // namespace tw
