#pragma once
// File items: a file's name, size, attribute bits and UTC times with room
// for caller-defined values, and an owned, ordered list of them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/Clock.h"

namespace tw {

// Attribute bits as the file system of the original platform reports them.
// Here they are derived: directory from the file type, read-only when the
// mode has no write bit, hidden for names starting with ".", system for
// devices, pipes and sockets, archive for regular files.
constexpr int32_t kFileAttrReadOnly = 0x01;
constexpr int32_t kFileAttrHidden = 0x02;
constexpr int32_t kFileAttrSystem = 0x04;
constexpr int32_t kFileAttrDirectory = 0x10;
constexpr int32_t kFileAttrArchive = 0x20;

// 100-ns units since 1601 (UTC) as a day count (UTC); 0 for a value out of
// range (negative, or beyond the year 9999).
DayTime FileTimeToDateTime(int64_t fileTime);

class TFileItem {
 public:
  std::string FileName;
  std::string FileId;
  std::string FileVersion;
  int64_t ByteSize = -1;
  int32_t Attributes = 0;
  DayTime CreatedDateTime = 0;
  DayTime ModifiedDateTime = 0;
  DayTime AccessedDateTime = 0;
  std::string FileType;
  int32_t Tag = 0;
  std::vector<std::string> PathList;

  // Resets name, id, size, attributes, times and tag; empties PathList.
  void Clear();
  // Copies everything but FileVersion.
  void Assign(const TFileItem& from);
  // Reads size, attributes and times of FileName (a name with * or ? takes
  // its first match). False, with size -1 and the other facts cleared, when
  // there is no such entry.
  bool GetFileAttributes();
  // Makes the file read-only or writable from Attributes (hidden, system and
  // archive have no counterpart) and, when asked, sets its last-write time
  // from ModifiedDateTime. A creation time cannot be set here and is left.
  bool SetFileAttributes(bool setTimeStamps);

  bool IsDirectory() const { return (Attributes & kFileAttrDirectory) != 0; }
  bool IsReadOnly() const { return (Attributes & kFileAttrReadOnly) != 0; }
  bool IsHidden() const { return (Attributes & kFileAttrHidden) != 0; }
  bool IsSystem() const { return (Attributes & kFileAttrSystem) != 0; }
};

class TFileItemList {
 public:
  int Count() const { return static_cast<int>(fList.size()); }
  bool CaseSensitive() const { return fCaseSensitive; }
  void SetCaseSensitive(bool v) { fCaseSensitive = v; }
  // nullptr when index is out of range.
  TFileItem* fGetFileItem(int index) const;
  TFileItem* FileItems(int index) const { return fGetFileItem(index); }
  TFileItem* operator[](int index) const { return fGetFileItem(index); }

  void Clear() { fList.clear(); }
  void Delete(int index);
  int IndexOf(std::string_view fileName) const;
  int IndexOfFileId(std::string_view fileId) const;
  // The item for a name (by identifier when one is given; identifiers match
  // exactly), appended when new; nullptr for an empty name.
  TFileItem* Add(const std::string& fileName, const std::string& fileId = std::string(), bool getFileInfo = false);
  // Appends a copy of item, whatever the list holds already.
  TFileItem* Append(const TFileItem& item);
  void GetNames(std::vector<std::string>* nameList) const;
  void ChangePosition(int fromIdx, int toIdx);
  // Copies of every item of from (nullptr leaves this list empty); CaseSensitive is kept.
  void Assign(const TFileItemList* from);

 private:
  bool SameName(std::string_view a, std::string_view b) const;

  std::vector<std::unique_ptr<TFileItem>> fList;
  bool fCaseSensitive = false;
};

}  // namespace tw
