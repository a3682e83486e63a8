#pragma once
// The news-wire store file: one preallocated file with a fixed number of
// item slots used as a ring and two rings of fixed-size blocks for the
// items' bodies and word lists. When it is full, appending removes the
// oldest items.
//
// Layout, little-endian, records packed: the 140-byte header, then the id
// (4 bytes per slot), index (12), info (128) and attachment (24) areas, the
// word-list area (256-byte blocks) and the data area (512-byte blocks).
// Dates are days since 1899-12-30 in local time. Short texts are a length
// byte and Windows-1252 bytes. Every record is read and written field by
// field at its offset; nothing is cast over file bytes.
//
// A body takes consecutive data blocks from the data ring's Head on, wrapping
// from the last block to block 0. Its end index TxtEnd counts the blocks from
// the area's start to the end of its bytes, rounded up (0 when the bytes end
// exactly at the area's end, the block count when they end inside the last
// block). The next body starts at TxtEnd + 1 modulo the block count, so one
// block stays unused after every body. Word lists use their ring alike.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/BlockFile.h"
#include "platform/time/Clock.h"

namespace tw {

// Result codes of the store routines.
constexpr int32_t kWireOk = 0;
constexpr int32_t kWireNoStream = -1;
constexpr int32_t kWireUnexpected = -2;
constexpr int32_t kWireWriteFailed = -3;
constexpr int32_t kWireHeaderUnreadable = -4;
constexpr int32_t kWireSeekFailed = -5;
constexpr int32_t kWireTooLarge = -6;
constexpr int32_t kWireAborted = -7;
constexpr int32_t kWireNotAStore = -9;
constexpr int32_t kWireOutOfRange = -10;
constexpr int32_t kWireNoItem = -11;
constexpr int32_t kWireBodyTooLarge = -12;
constexpr int32_t kWireWordListTooLarge = -13;
constexpr int32_t kWireNoFreeSlot = -14;
constexpr int32_t kWireEmpty = -15;

constexpr uint32_t kWireFileIdent = 0xAA55401B;
constexpr size_t kWireHeaderSize = 140;
constexpr size_t kWireIdEntrySize = 4;
constexpr size_t kWireIndexEntrySize = 12;
constexpr size_t kWireInfoEntrySize = 128;
constexpr size_t kWireAttachmentEntrySize = 24;
constexpr size_t kWireWordBlockSize = 256;
constexpr size_t kWireDataBlockSize = 512;
constexpr int32_t kWireMinEntries = 100;

// The header (TWireFileInfo, TWireIndexHeader, TWireWordListHeader and
// TWireDataHeader in one). The padding fields are written as zeros.
struct TWireFileHeader {
  uint32_t FileIdent = 0;
  int32_t OldestIdNum = 0;
  int32_t LastUsedIdNum = 0;
  DayTime LastFiledTime = 0;
  DayTime LastPurgedTime = 0;
  int32_t IdOffset = 0;
  int32_t EntryOffset = 0;
  int32_t InfoOffset = 0;
  int32_t AttachmentOffset = 0;
  DayTime FirstDate = 0;
  DayTime LastDate = 0;
  int32_t Head = 0;  // slot for the next item
  int32_t Tail = 0;  // slot of the oldest item
  int32_t MaxSize = 0;
  int32_t EntryCount = 0;
  int32_t WordOffset = 0;
  int32_t WordMaxSize = 0;  // word blocks
  int32_t WordHead = 0;
  int32_t WordTail = 0;
  int32_t DataOffset = 0;
  int32_t DataMaxSize = 0;  // data blocks
  int32_t DataHead = 0;
  int32_t DataTail = 0;

  void Encode(uint8_t* p) const;  // kWireHeaderSize bytes
  static TWireFileHeader Decode(const uint8_t* p);
  // The identifier, every count, ring position and area checked against a
  // file of fileSize bytes.
  bool Valid(int64_t fileSize) const;
};

struct TWireIdEntry {
  int32_t ItemId = 0;
  void Encode(uint8_t* p) const;
  static TWireIdEntry Decode(const uint8_t* p);
};

struct TWireIndexEntry {
  uint16_t DeptCode = 0;
  uint16_t PriorityCode = 0;
  DayTime Date = 0;
  void Encode(uint8_t* p) const;
  static TWireIndexEntry Decode(const uint8_t* p);
};

struct TWireInfoEntry {
  std::string KeyWords;  // at most 63 bytes
  std::string Source;    // at most 31
  std::string Version;   // at most 31
  void Encode(uint8_t* p) const;
  static TWireInfoEntry Decode(const uint8_t* p);
};

struct TWireAttachmentEntry {
  int32_t TxtStart = 0, TxtEnd = 0, TxtLength = 0;
  int32_t WrdStart = 0, WrdEnd = 0, WrdLength = 0;
  void Encode(uint8_t* p) const;
  static TWireAttachmentEntry Decode(const uint8_t* p);
};

// Short text: a length byte and at most max bytes (the rest of the field zeroed).
void PutWireShortString(uint8_t* p, size_t max, std::string_view text);
std::string GetWireShortString(const uint8_t* p, size_t max);

int32_t BlocksPerEntry(int32_t averageSize);
double EstimateWireFileSize(int32_t entries, int32_t averageSize);

// Progress of a creation: bytes written of the total; set cancel to stop.
using TWireCreateProgress = std::function<void(int64_t written, int64_t total, bool& cancel)>;

// Lays out a new store at the stream's position (entries raised to 100):
// the bytes written, or -6 (the file would reach 2 GiB), -7 (cancelled:
// *message "Operation aborted!"), -1 (no stream), -2, -3 (writing), -5
// (seeking back).
int32_t CreateWireFile(TBlockFile* stream, int32_t entries, int32_t averageSize,
                       const TWireCreateProgress& progress = {}, std::string* message = nullptr);

}  // namespace tw
