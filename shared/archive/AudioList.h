#pragma once
// Archive index database: the binary file that lists a channel's archived
// clips. One file per channel, created once at full size for a fixed number
// of slots; entries occupy free slots and a position list keeps them in
// filing order (oldest first).
//
// Every record is a byte image read and written field by field at its
// offset, little-endian. Short strings are a length byte followed by UTF-8
// cut at a character boundary.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/Clock.h"
#include "shared/archive/AudioListFile.h"

namespace tw {

class TAudioListWrites;

// ---------------------------------------------------------------------------
// Result codes. Every routine of the archive index answers 0 or one of these.
// Some values mean other things in other layers (-9 is also a device that is
// not available and a group slot out of range, -17 also the end of an audio
// stream): the index's meaning is the one named here, and its text is
// GetAudioListErrorText's.
constexpr int32_t kAlOk = 0;
constexpr int32_t kAlInvalidSource = -1;
constexpr int32_t kAlNotNow = -2;
constexpr int32_t kAlWriteFailed = -3;
constexpr int32_t kAlReadFailed = -4;
constexpr int32_t kAlSeekFailed = -5;
constexpr int32_t kAlSettingsTooLarge = -6;
constexpr int32_t kAlAborted = -7;
constexpr int32_t kAlCannotCreate = -8;
constexpr int32_t kAlBadHeader = -9;
constexpr int32_t kAlNoSuchEntry = -10;
constexpr int32_t kAlBadArgument = -11;
constexpr int32_t kAlEntryTooLarge = -12;
constexpr int32_t kAlSpaceExceeded = -13;
constexpr int32_t kAlFull = -14;
constexpr int32_t kAlEmpty = -15;
constexpr int32_t kAlPositionOutOfRange = -16;
constexpr int32_t kAlLockRefused = -17;
constexpr int32_t kAlHeld = -18;
constexpr int32_t kAlNotRecording = -19;
constexpr int32_t kAlRecording = -20;
constexpr int32_t kAlAttachments = -21;
constexpr int32_t kAlBadChannel = -22;

std::string GetAudioListErrorText(int32_t code);

// "None" for a slot and for a list position, where a routine answers or keeps
// one that may be missing. Not result codes, though the value is also
// kAlInvalidSource's: callers test them with < 0.
constexpr int32_t kAlNoSlot = -1;      // no slot found; a write of the header or the position list
constexpr int32_t kAlNoPosition = -1;  // no list position found, or none current

// ---------------------------------------------------------------------------
// Enumerations.
enum TAudioClipFlag : uint8_t {
  acf_DELETED = 0,
  acf_HELD = 1,
  acf_USED = 2,
  acf_PLOT = 3,
  acf_RECORDING = 4,
  acf_ARCHIVED = 5,
  acf_COMP = 6,
  acf_ORG_KNOWN = 7,
  acf_UTC_TIMES = 8,
  acf_PAD5 = 9,
  acf_PAD6 = 10,
  acf_PAD7 = 11,
  acf_PAD8 = 12,
  acf_PAD9 = 13,
  acf_PAD10 = 14,
  acf_PAD11 = 15,
};
// 16-bit set: bit n = flag n.
using TAudioClipFlags = uint16_t;
constexpr TAudioClipFlags ClipFlag(TAudioClipFlag f) { return static_cast<TAudioClipFlags>(1u << f); }
constexpr bool HasClipFlag(TAudioClipFlags s, TAudioClipFlag f) { return (s & ClipFlag(f)) != 0; }
constexpr TAudioClipFlags WithClipFlag(TAudioClipFlags s, TAudioClipFlag f) {
  return static_cast<TAudioClipFlags>(s | ClipFlag(f));
}
constexpr TAudioClipFlags WithoutClipFlag(TAudioClipFlags s, TAudioClipFlag f) {
  return static_cast<TAudioClipFlags>(s & ~ClipFlag(f));
}

// One byte in the file; values above act_JPEG_IMAGE may occur and have no extension.
enum TAudioClipType : uint8_t {
  act_UNKNOWN = 0,
  act_RAW8 = 1,
  act_RAW16 = 2,
  act_WAVE_PCM8 = 3,
  act_WAVE_PCM16 = 4,
  act_WAVE_ACM = 5,
  act_MPEG1 = 6,
  act_MPEG2 = 7,
  act_MPEG3 = 8,
  act_MPEG4 = 9,
  act_RA = 10,
  act_RM = 11,
  act_WMV = 12,
  act_PLT = 13,
  act_fax = 14,
  act_ASF = 15,
  act_MPEG1_VIDEO = 16,
  act_MPEG2_VIDEO = 17,
  act_MPEG4_VIDEO = 18,
  act_BITMAP_IMAGE = 19,
  act_JPEG_IMAGE = 20,
};

enum TAudioListSortDirection : uint8_t { Alsd_OldestFirst = 0, alsd_NewestFirst = 1 };

// ---------------------------------------------------------------------------
// Sizes and fixed values of the format.
constexpr int32_t kAudioListFileIdent = 0x0A550411;
constexpr int32_t kAudioListMinEntries = 10;
constexpr int32_t kAudioListMaxEntries = 65500;
constexpr size_t kAudioListHeaderSize = 380;
constexpr size_t kAudioClipInfoSize = 64;
constexpr size_t kAudioClipExtraInfoSize = 64;
constexpr size_t kAudioClipNoteSize = 256;
constexpr size_t kAudioListVersionSize = 4;
constexpr size_t kAudioListPositionSize = 2;
constexpr size_t kAudioListTitleMax = 45;   // TAudioListTitleString
constexpr size_t kAudioClipIdStrMax = 15;   // TAudioClipIdStr
constexpr size_t kAudioClipNoteMax = 255;
constexpr size_t kAudioListDataPathMax = 255;
// The largest byte count a database may state (2^53, where doubles stop
// counting single bytes); a size, space or claim beyond it is damage.
constexpr double kAudioListMaxBytes = 9007199254740992.0;
// Records per window where the index is read entry by entry (the readers'
// walks, the updater); the version counters come 16 times as many per window.
constexpr int32_t kAudioListWindowItems = 128;
// Bytes a database of n slots takes: header + 390 bytes per slot.
constexpr int64_t AudioListFileSize(int32_t n) { return 380 + 390 * static_cast<int64_t>(n); }

// Short string at p with room for max bytes of text (field = 1 + max bytes).
// Text that is not valid UTF-8 (files of the Windows program) reads as Windows-1252.
std::string GetShortString(const uint8_t* p, size_t max);
// Writes text cut at a character boundary to max bytes; the rest of the field is zeroed.
void PutShortString(uint8_t* p, size_t max, std::string_view text);

// ---------------------------------------------------------------------------
// TAudioListHeader: 380 bytes at position 0. The static part (ident up to the
// data path, 280 bytes) is followed by the dynamic part (version, count,
// space, 16 bytes), the table offsets and zero padding.
class TAudioListHeader {
 public:
  std::array<uint8_t, kAudioListHeaderSize> bytes{};

  void Clear() { bytes.fill(0); }
  int32_t FileIdent() const;
  void SetFileIdent(int32_t v);
  int32_t MaxEntries() const;
  void SetMaxEntries(int32_t v);
  double MaxAllowedSpace() const;
  void SetMaxAllowedSpace(double v);
  double MaxAllowedEntrySize() const;
  void SetMaxAllowedEntrySize(double v);
  std::string EntryDataPath() const;
  // False (and nothing changed) when the path does not fit in 255 bytes:
  // a cut path would name another folder.
  bool SetEntryDataPath(std::string_view path);
  int32_t FileVersion() const;
  void SetFileVersion(int32_t v);
  int32_t EntryCount() const;
  void SetEntryCount(int32_t v);
  double SpaceInUse() const;
  void SetSpaceInUse(double v);
  int32_t PosOffset() const;
  void SetPosOffset(int32_t v);
  int32_t VersionOffset() const;
  void SetVersionOffset(int32_t v);
  int32_t InfoOffset() const;
  void SetInfoOffset(int32_t v);
  int32_t ExtraInfoOffset() const;
  void SetExtraInfoOffset(int32_t v);
  int32_t NoteOffSet() const;
  void SetNoteOffSet(int32_t v);
};

// TAudioClipInfo: 64 bytes per slot.
class TAudioClipInfo {
 public:
  std::array<uint8_t, kAudioClipInfoSize> bytes{};

  int32_t Length() const;
  void SetLength(int32_t v);
  int32_t Rate() const;
  void SetRate(int32_t v);
  uint16_t Channels() const;
  void SetChannels(uint16_t v);
  TAudioClipFlags Flags() const;
  void SetFlags(TAudioClipFlags v);
  std::string Title() const;
  void SetTitle(std::string_view v);
  TAudioClipType ClipType() const;
  void SetClipType(TAudioClipType v);
  TAudioClipType CompType() const;
  void SetCompType(TAudioClipType v);
};

// TAudioClipExtraInfo: 64 bytes per slot.
class TAudioClipExtraInfo {
 public:
  std::array<uint8_t, kAudioClipExtraInfoSize> bytes{};

  double FileSize() const;
  void SetFileSize(double v);
  DayTime DateFiled() const;
  void SetDateFiled(DayTime v);
  DayTime HoldDate() const;
  void SetHoldDate(DayTime v);
  std::string HeldBy() const;
  void SetHeldBy(std::string_view v);
  std::string FiledBy() const;
  void SetFiledBy(std::string_view v);
  int32_t UseCount() const;
  void SetUseCount(int32_t v);
};

// TAudioClipNote: 256 bytes per slot.
class TAudioClipNote {
 public:
  std::array<uint8_t, kAudioClipNoteSize> bytes{};

  std::string Note() const;
  void SetNote(std::string_view v);
};

// ---------------------------------------------------------------------------
// Entry ids and clip files.
// Id = slot in the high 16 bits, low 16 bits of the slot's version counter.
constexpr int32_t MakeClipId(int32_t version, int32_t slot) {
  return static_cast<int32_t>((static_cast<uint32_t>(slot) << 16) | (static_cast<uint32_t>(version) & 0xFFFFu));
}
constexpr int32_t ClipIdSlot(int32_t id) { return static_cast<int32_t>(static_cast<uint32_t>(id) >> 16); }
constexpr int32_t ClipIdVersion(int32_t id) { return static_cast<int32_t>(static_cast<uint32_t>(id) & 0xFFFFu); }
// True when the slot's counter still names the id's entry. Only the low 16
// bits of the counter take part, as only they are kept in the id.
constexpr bool ClipIdMatchesCounter(int32_t id, int32_t counter) {
  return (static_cast<uint32_t>(counter) & 0xFFFFu) == static_cast<uint32_t>(ClipIdVersion(id));
}

// Folder of the clip files (ending in '/' when not empty) for a database file
// and the entry data path stored in its header.
std::string GetAudioListDataPath(std::string_view audioListName, std::string_view entryDataPath);
// Data folder + "GAC" + the id as 8 upper-case hex digits.
std::string GetClipBaseName(std::string_view audioListName, std::string_view entryDataPath, int32_t id);
// "GAC" + the id as 8 upper-case hex digits (the name prefix of every file of the entry).
std::string ClipFilePrefix(int32_t id);
// The id whose prefix begins the name of the file at path; none when it
// begins otherwise.
std::optional<int32_t> ClipIdOfFileName(std::string_view path);
std::string GetClipTypeExtension(TAudioClipType type);

// ---------------------------------------------------------------------------
// TAudioClipTransferObject: one entry between callers and the database.
class TAudioClipTransferObject {
 public:
  int32_t Id = 0;
  int32_t Length = 0;
  int32_t Rate = 0;
  uint16_t Channels = 0;
  TAudioClipFlags Flags = 0;
  std::string Title;  // at most 45 bytes are stored
  TAudioClipType ClipType = act_RAW16;
  double FileSize = 0;
  DayTime DateFiled = 0;
  DayTime HoldDate = 0;
  std::string HeldBy;
  std::string FiledBy;
  int32_t UseCount = 0;
  std::string Note;

  TAudioClipTransferObject() { Clear(); }

  // The on-disk records built from the fields. The buffers are created on
  // first use (info filled with spaces, the others with zeroes) and then
  // overwritten field by field, so bytes no field covers keep their value.
  const TAudioClipInfo& Info();
  const TAudioClipExtraInfo& ExtraInfo();
  const TAudioClipNote& NoteInfo();
  // Copy a record into the fields; null clears them.
  void SetInfo(const TAudioClipInfo* record);
  void SetExtraInfo(const TAudioClipExtraInfo* record);
  void SetNoteInfo(const TAudioClipNote* record);
  // Frees the buffers and clears every field (ClipType becomes act_RAW16).
  void Clear();

 private:
  std::unique_ptr<TAudioClipInfo> fInfoEntry;
  std::unique_ptr<TAudioClipExtraInfo> fExtraInfoEntry;
  std::unique_ptr<TAudioClipNote> fNoteEntry;
};

// ---------------------------------------------------------------------------
// TAudioListStreamCache: a window of consecutive fixed-size items of one table.
using TAudioListStreamCache = TBlockStreamCache;
static_assert(kAlNoSuchEntry == kBlockOutOfRange && kAlEntryTooLarge == kBlockTooLarge &&
              kAlSeekFailed == kBlockSeekFailed && kAlWriteFailed == kBlockWriteFailed && kAlOk == kBlockOk);

// ---------------------------------------------------------------------------
// TAudioListStream: one open database. Not thread-safe; each thread opens its
// own. The header and position list change only in memory until
// WriteHeader and WritePositionList.
class TAudioListStream {
 public:
  TAudioListStream();
  ~TAudioListStream();
  TAudioListStream(const TAudioListStream&) = delete;
  TAudioListStream& operator=(const TAudioListStream&) = delete;

  // 0, -1, -9, -4, -2. The header is checked against the file (ident, slot
  // count, entry count, every table inside the file) before anything is
  // read from the tables.
  int32_t Open(AudioListFile* stream, int32_t cachedItems);
  int32_t Close();
  // Re-reads header and position list and empties the windows: 0, -9, -4.
  // On failure the previous header and list stay.
  int32_t Refresh();
  int32_t WriteHeader();
  int32_t WritePositionList();

  // Lays out a new database at the stream's position: bytes written, or -1,
  // -6 (data path too long), -2, -3, -5.
  static int32_t CreateList(AudioListFile* stream, int32_t maxEntries, std::string_view dataPath,
                            double largestEntrySize, double maxListSpace);
  // Copies the database in oldStream into stream with a new slot count:
  // bytes written, or -1, -2, -3, -5 (or the open code of oldStream).
  // A database never shrinks: a smaller count keeps the old one.
  static int32_t UpdateNewListEntries(AudioListFile* oldStream, AudioListFile* stream, int32_t maxEntries);

  bool ValidStream() const { return fCurrentStream != nullptr; }
  TAudioListHeader& Header() { return fFileHeader; }
  const TAudioListHeader& Header() const { return fFileHeader; }
  // In-memory position list, (MaxEntries + 4) slots; the first Count() are live.
  std::vector<uint16_t>& PositionList() { return fPositionCache; }
  const std::vector<uint16_t>& PositionList() const { return fPositionCache; }
  int32_t PositionCacheSize() const { return static_cast<int32_t>(fPositionCache.size() * 2); }
  int32_t Size() const;
  int32_t Count() const;
  int32_t LastError() const { return fLastError; }
  AudioListFile* CurrentStream() const { return fCurrentStream; }
  // Reads made from the file since Open: the header, the position list, each
  // window of records loaded, each range of records read whole.
  int64_t ReadCount() const { return fReads; }

  // Per-slot records; nullopt when the slot is outside 0..N-1 or unreadable.
  std::optional<int32_t> fGetVersionEntry(int32_t slot);
  std::optional<TAudioClipInfo> fGetClipInfoEntry(int32_t slot);
  std::optional<TAudioClipExtraInfo> fGetClipExtraInfoEntry(int32_t slot);
  std::optional<TAudioClipNote> fGetClipNoteEntry(int32_t slot);
  // Write one item; the result is also kept in LastError().
  int32_t fSetVersionEntry(int32_t slot, int32_t version);
  int32_t fSetClipInfoEntry(int32_t slot, const TAudioClipInfo& info);
  int32_t fSetClipExtraInfoEntry(int32_t slot, const TAudioClipExtraInfo& info);
  int32_t fSetClipNoteEntry(int32_t slot, const TAudioClipNote& note);
  // The info records of the slots first .. first + count - 1 in one read, past
  // the windows; false (out empty) when they are outside 0..N-1 or unreadable.
  bool ReadClipInfoRange(int32_t first, int32_t count, std::vector<TAudioClipInfo>& out);
  bool ReadClipExtraInfoRange(int32_t first, int32_t count, std::vector<TAudioClipExtraInfo>& out);
  bool ReadVersionRange(int32_t first, int32_t count, std::vector<int32_t>& out);

 private:
  int32_t LoadHeader(TAudioListHeader& out) const;
  // Tells the file's writes (TAudioListWrites) of a write of slot's records
  // (-1: the header, with header set, or the list).
  void NoteWrite(int32_t slot, bool header = false);
  // The bytes of the items first .. first + count - 1 of a table at
  // tableOffset, in one read; false when they lie outside 0..N-1 or cannot be read.
  bool ReadTableRange(int32_t tableOffset, size_t itemSize, int32_t first, int32_t count, std::vector<uint8_t>& raw);
  // The same items as records.
  template <typename TRecord>
  bool ReadRecordRange(int32_t tableOffset, size_t recordSize, int32_t first, int32_t count, std::vector<TRecord>& out);
  int32_t LoadPositionList(const TAudioListHeader& header, std::vector<uint16_t>& out) const;
  void CreateCaches();
  void FreeCaches();
  // The item's bytes from the window, which is loaded (and counted) when it
  // does not hold the item.
  const uint8_t* CachedItem(TAudioListStreamCache* cache, int32_t item);

  std::vector<uint16_t> fPositionCache;
  std::vector<uint16_t> fSpareList;           // where Refresh loads the list
  mutable std::vector<uint8_t> fListBytes;    // the list as the file holds it
  std::unique_ptr<TAudioListStreamCache> InfoCache, ExtraInfoCache, VersionCache, NoteCache;
  TAudioListHeader fFileHeader;
  int32_t fLastError = 0;
  AudioListFile* fCurrentStream = nullptr;
  int32_t fCacheItems = 1;
  mutable int64_t fReads = 0;
  std::shared_ptr<TAudioListWrites> fWrites;
};

// Checks a header against a file of fileLength bytes: the ident, the slot
// count, the entry count, sizes within 0..kAudioListMaxBytes (the space in
// use may lie as far below 0 as above) and every table inside the file.
bool AudioListHeaderValid(const TAudioListHeader& header, int64_t fileLength);

// True when an entry's numbers can be used: a length of 0 or more, a file
// size within 0..kAudioListMaxBytes, and dates inside the calendar.
bool AudioClipEntryIsSane(const TAudioClipInfo& info, const TAudioClipExtraInfo& extra);
// The bytes an entry claims in the space accounting; a damaged size claims none.
double AudioClipClaimedBytes(const TAudioClipExtraInfo& extra);

}  // namespace tw
