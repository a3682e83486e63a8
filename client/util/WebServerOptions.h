#pragma once
// What the classic player knows of the file-share server: the path types of
// its shares ("aliases") with their display names, the rights bits of an
// alias row, the selection rule by tree level, the request words, and the
// helpers for its "/"-separated paths and name=value texts.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

enum TWebServerPathType : uint8_t {
  wpt_FileFolder = 0,
  wpt_Queue = 1,
  wpt_Store = 2,
  wpt_AudioList = 3,
  wpt_Gx4Config = 4,
  wpt_Remote = 5,
  wpt_IbDatabase = 6,
  wpt_AudioAutomation = 7,
  wpt_FaxList = 8,
  wpt_IbContainer = 9,
  wpt_Gx4Cast = 10,
  wpt_FtpServer = 11,
  wpt_XmlRpcServer = 12,
  wpt_QuvCastArchive = 13,
};
inline constexpr int kWebServerPathTypeCount = 14;
// A set of path types: bit n for ordinal n.
using TWebServerPathTypes = uint16_t;
inline constexpr TWebServerPathTypes PathTypeBit(TWebServerPathType t) { return static_cast<TWebServerPathTypes>(1u << t); }

// "File Folders", "Wire Queues", ...; empty outside the table.
std::string PathTypeDisplayName(int PathType);
// "Windows File Folder", "Gazetrix4 Wire Queue", ...; empty outside the table.
std::string PathTypeDescription(int PathType);

// The rights of an alias row (its "Rights" byte): bit n for ordinal n.
enum TWebServerPathAttribute : uint8_t {
  wpa_Read = 0,
  wpa_Write = 1,
  wpa_Browse = 2,
  wpa_Delete = 3,
  wpa_Rename = 4,
  wpa_Replace = 5,
  wpa_Hidden = 6,
  wpa_Searchable = 7,
};
using TWebServerPathAttributes = uint8_t;
inline constexpr bool HasPathAttribute(TWebServerPathAttributes set, TWebServerPathAttribute a) {
  return (set >> a) & 1u;
}

// The request words of the file-share server, as the client knows them.
inline constexpr std::array<const char*, 24> kWebServerRequestWords = {
    "user",      "lookup",    "fwdaddr",   "close",   "ping",  "get",      "put",      "isfile",
    "mkdir",     "rmdir",     "rename",    "delete",  "list",  "listfiles", "listpaths", "aliases",
    "addresses", "subpaths",  "updateconfig", "unlock", "search", "searchex", "purge",   "restore"};

// Whether an item of that path type (taken modulo 128) may be chosen at
// that tree level.
bool CanSelectAtLevel(int PathType, int Level);
// "Created" for audio lists and audio automation, "Order" for casts, else "Modified".
std::string DefaultSortField(int PathType);

// ---- Server paths and texts ----

// The part up to and including the last "/" (or ":"); empty without one.
std::string ParentPath(std::string_view Path);
// The part after the last "/" (or ":").
std::string PathFileName(std::string_view Path);
// The number of levels: /a/b and a/b give 2; "/" and "" give 0.
int PathDepth(std::string_view Path);
// The part after the first "="; all of it without one.
std::string ValuePart(std::string_view Text);
// The part before the first "="; all of it without one.
std::string NamePart(std::string_view Text);
// For the bits 1, 32, 2, 4, 64 the letters R, A, H, S, L: a set bit gives
// its letter and a blank, a clear bit two blanks (10 characters).
std::string AttributesText(int32_t Attributes);
// The content type of a file extension with its dot (".mp3"); empty when unknown.
std::string GetRegistryContentType(std::string_view Ext);

}  // namespace tw
