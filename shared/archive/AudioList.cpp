/*
 * Keeps a clip database in one file: a header, a position list and four tables of fixed-size
 * records, one record per slot. Open checks the header, loads the positions and builds a cache per
 * table; single-slot reads and writes go through these caches, while range reads go straight to
 * the file. Refresh loads header and positions again and renews the caches, so it belongs before
 * an update when others may have written. Records are raw little-endian bytes decoded by their
 * accessors, and a transfer object moves one clip's fields into and out of them. CreateList and
 * UpdateNewListEntries write whole new files.
 */
#include "shared/archive/AudioList.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/Files.h"
#include "core/LittleEndian.h"
#include "core/TextCodec.h"
#include "shared/archive/AudioListWrites.h"

namespace tw {

std::string GetAudioListErrorText(int32_t code) {
  switch (code) {
    case kAlOk: return "Operaton completed.";
    case kAlInvalidSource: return "The database source location is not valid.";
    case kAlNotNow: return "The system can not perform the request at this time.";
    case kAlWriteFailed: return "Unable to update the database information.";
    case kAlReadFailed: return "Unable to read the database information.";
    case kAlSeekFailed: return "The database information could not be located";
    case kAlSettingsTooLarge: return "The database can not be created, the setting exceed the allowed maximum.";
    case kAlAborted: return "The current operation has been aborted.";
    case kAlCannotCreate: return "The database can not be created.";
    case kAlBadHeader: return "The database header is not valid.";
    case kAlNoSuchEntry: return "The selected entry does not exist in the database.";
    case kAlBadArgument: return "The information provided is incorect.";
    case kAlEntryTooLarge: return "The entry size exceeds the maximum entry size.";
    case kAlSpaceExceeded: return "Adding the entry would exceed the maximum database size.";
    case kAlFull: return "The database is full, the maximum number of entries was reached.";
    case kAlEmpty: return "The database does not contain any entries.";
    case kAlPositionOutOfRange: return "The specified entry does not exist in the database.";
    case kAlLockRefused: return "Unable to aquire exclusive access to the database.";
    case kAlHeld: return "The specified entry could not be removed. A hold time is in effect.";
    case kAlNotRecording: return "The specified entry is not currently filling to the database.";
    case kAlRecording: return "The specified entry is currently filing.";
    case kAlAttachments: return "Unable to remove one or more attachments to the entry.";
    case kAlBadChannel: return "The channel seleted is not a valid channel.";
    default: return "Unknown error code " + std::to_string(code);
  }
}

// ---------------------------------------------------------------------------
// Short strings.

std::string GetShortString(const uint8_t* p, size_t max) {
  // The first byte holds the length. It is capped at `max` so that a damaged one cannot lead past
  // the field: with max 15, a length byte of 200 gives 15 characters.
  size_t n = std::min<size_t>(p[0], max);
  std::string raw(reinterpret_cast<const char*>(p + 1), n);
  // UTF-8 is tried first and anything else is taken as code page 1252: plain ASCII reads the same
  // either way, and a lone byte E9 comes back as the two UTF-8 bytes of é.
  if (IsValidUtf8(raw)) return raw;
  return Cp1252ToUtf8(raw);
}

// Overwrites all max + 1 bytes of the field, so no tail of a longer earlier text stays in the
// record. With max 15, "AB" is stored as 2, 'A', 'B' and 13 zero bytes. `max` may not exceed 255,
// as the length has to fit its single byte.
void PutShortString(uint8_t* p, size_t max, std::string_view text) {
  std::string_view cut = Utf8TruncateBytes(text, max);
  std::memset(p, 0, max + 1);
  p[0] = static_cast<uint8_t>(cut.size());
  std::memcpy(p + 1, cut.data(), cut.size());
}

// ---------------------------------------------------------------------------
// Header fields.

int32_t TAudioListHeader::FileIdent() const { return GetLEi32(&bytes[0]); }
// Negative values keep their bit pattern on the way through uint32_t: -1 is stored as four bytes
// FF and read back as -1.
void TAudioListHeader::SetFileIdent(int32_t v) { PutLE32(&bytes[0], static_cast<uint32_t>(v)); }
int32_t TAudioListHeader::MaxEntries() const { return GetLEi32(&bytes[4]); }
void TAudioListHeader::SetMaxEntries(int32_t v) { PutLE32(&bytes[4], static_cast<uint32_t>(v)); }
double TAudioListHeader::MaxAllowedSpace() const { return GetLEDouble(&bytes[8]); }
void TAudioListHeader::SetMaxAllowedSpace(double v) { PutLEDouble(&bytes[8], v); }
double TAudioListHeader::MaxAllowedEntrySize() const { return GetLEDouble(&bytes[16]); }
void TAudioListHeader::SetMaxAllowedEntrySize(double v) { PutLEDouble(&bytes[16], v); }
std::string TAudioListHeader::EntryDataPath() const { return GetShortString(&bytes[24], kAudioListDataPathMax); }
// Refuses a path that is too long instead of cutting it as PutShortString would, because a
// shortened path would name another folder. The field is left unchanged then, and the functions
// that build new files answer kAlSettingsTooLarge.
bool TAudioListHeader::SetEntryDataPath(std::string_view path) {
  if (path.size() > kAudioListDataPathMax) return false;
  PutShortString(&bytes[24], kAudioListDataPathMax, path);
  return true;
}
int32_t TAudioListHeader::FileVersion() const { return GetLEi32(&bytes[280]); }
void TAudioListHeader::SetFileVersion(int32_t v) { PutLE32(&bytes[280], static_cast<uint32_t>(v)); }
int32_t TAudioListHeader::EntryCount() const { return GetLEi32(&bytes[284]); }
void TAudioListHeader::SetEntryCount(int32_t v) { PutLE32(&bytes[284], static_cast<uint32_t>(v)); }
double TAudioListHeader::SpaceInUse() const { return GetLEDouble(&bytes[288]); }
void TAudioListHeader::SetSpaceInUse(double v) { PutLEDouble(&bytes[288], v); }
int32_t TAudioListHeader::PosOffset() const { return GetLEi32(&bytes[296]); }
void TAudioListHeader::SetPosOffset(int32_t v) { PutLE32(&bytes[296], static_cast<uint32_t>(v)); }
int32_t TAudioListHeader::VersionOffset() const { return GetLEi32(&bytes[300]); }
void TAudioListHeader::SetVersionOffset(int32_t v) { PutLE32(&bytes[300], static_cast<uint32_t>(v)); }
int32_t TAudioListHeader::InfoOffset() const { return GetLEi32(&bytes[304]); }
void TAudioListHeader::SetInfoOffset(int32_t v) { PutLE32(&bytes[304], static_cast<uint32_t>(v)); }
int32_t TAudioListHeader::ExtraInfoOffset() const { return GetLEi32(&bytes[308]); }
void TAudioListHeader::SetExtraInfoOffset(int32_t v) { PutLE32(&bytes[308], static_cast<uint32_t>(v)); }
int32_t TAudioListHeader::NoteOffSet() const { return GetLEi32(&bytes[312]); }
void TAudioListHeader::SetNoteOffSet(int32_t v) { PutLE32(&bytes[312], static_cast<uint32_t>(v)); }

// LoadHeader lets no header through without this test, and the later code builds on it: every slot
// from 0 to MaxEntries - 1 has its record inside the file in each of the five tables.
bool AudioListHeaderValid(const TAudioListHeader& h, int64_t fileLength) {
  if (h.FileIdent() != kAudioListFileIdent) return false;
  const int32_t n = h.MaxEntries();
  if (n < kAudioListMinEntries || n > kAudioListMaxEntries) return false;
  // LoadPositionList sizes its list by MaxEntries and fills it by EntryCount, so a larger count
  // would run past the end of the list.
  if (h.EntryCount() < 0 || h.EntryCount() > n) return false;
  auto inRange = [](double v, double low) { return v >= low && v <= kAudioListMaxBytes; };  // false for NaN
  // The two limits must not be negative, whereas the space in use may be, down to the same
  // magnitude.
  if (!inRange(h.MaxAllowedSpace(), 0) || !inRange(h.MaxAllowedEntrySize(), 0) ||
      !inRange(h.SpaceInUse(), -kAudioListMaxBytes))
    return false;
  const struct {
    int32_t offset;
    size_t itemSize;
  } tables[] = {{h.PosOffset(), kAudioListPositionSize},
                {h.VersionOffset(), kAudioListVersionSize},
                {h.InfoOffset(), kAudioClipInfoSize},
                {h.ExtraInfoOffset(), kAudioClipExtraInfoSize},
                {h.NoteOffSet(), kAudioClipNoteSize}};
  for (const auto& t : tables) {
    // A table that began inside the header would have its records overwritten by the next
    // WriteHeader.
    if (t.offset < static_cast<int32_t>(kAudioListHeaderSize)) return false;
    // Computed in 64 bits so that a large offset cannot wrap round. A table of 100 items of 4
    // bytes at offset 1000 ends at 1400: a file of 1400 bytes passes, one of 1399 does not.
    if (static_cast<int64_t>(t.offset) + static_cast<int64_t>(t.itemSize) * n > fileLength) return false;
  }
  return true;
}

// Tests the fields of one slot that a damaged file could fill with senseless numbers. A NaN size
// fails `size >= 0` and so makes the entry unfit as well.
bool AudioClipEntryIsSane(const TAudioClipInfo& info, const TAudioClipExtraInfo& extra) {
  const double size = extra.FileSize();
  return info.Length() >= 0 && size >= 0 && size <= kAudioListMaxBytes && IsDayTimeInRange(extra.DateFiled()) &&
         IsDayTimeInRange(extra.HoldDate());
}

// The size for adding up: one that is negative, too large or NaN counts as 0, so a single damaged
// record cannot spoil a total. Sizes of 500, NaN and 300 add up to 800.
double AudioClipClaimedBytes(const TAudioClipExtraInfo& extra) {
  const double size = extra.FileSize();
  return size >= 0 && size <= kAudioListMaxBytes ? size : 0;
}

// ---------------------------------------------------------------------------
// Slot records.

int32_t TAudioClipInfo::Length() const { return GetLEi32(&bytes[0]); }
void TAudioClipInfo::SetLength(int32_t v) { PutLE32(&bytes[0], static_cast<uint32_t>(v)); }
int32_t TAudioClipInfo::Rate() const { return GetLEi32(&bytes[4]); }
void TAudioClipInfo::SetRate(int32_t v) { PutLE32(&bytes[4], static_cast<uint32_t>(v)); }
uint16_t TAudioClipInfo::Channels() const { return GetLE16(&bytes[8]); }
void TAudioClipInfo::SetChannels(uint16_t v) { PutLE16(&bytes[8], v); }
TAudioClipFlags TAudioClipInfo::Flags() const { return GetLE16(&bytes[10]); }
void TAudioClipInfo::SetFlags(TAudioClipFlags v) { PutLE16(&bytes[10], v); }
std::string TAudioClipInfo::Title() const { return GetShortString(&bytes[12], kAudioListTitleMax); }
void TAudioClipInfo::SetTitle(std::string_view v) { PutShortString(&bytes[12], kAudioListTitleMax, v); }
// The byte is taken as it stands, even when it lies beyond the known types; GetClipTypeExtension
// answers "" for such a value.
TAudioClipType TAudioClipInfo::ClipType() const { return static_cast<TAudioClipType>(bytes[58]); }
void TAudioClipInfo::SetClipType(TAudioClipType v) { bytes[58] = v; }
TAudioClipType TAudioClipInfo::CompType() const { return static_cast<TAudioClipType>(bytes[59]); }
void TAudioClipInfo::SetCompType(TAudioClipType v) { bytes[59] = v; }

double TAudioClipExtraInfo::FileSize() const { return GetLEDouble(&bytes[0]); }
void TAudioClipExtraInfo::SetFileSize(double v) { PutLEDouble(&bytes[0], v); }
// Any eight bytes decode to some double, so a damaged record can give a senseless date here;
// AudioClipEntryIsSane tests both dates of the record for their range.
DayTime TAudioClipExtraInfo::DateFiled() const { return GetLEDouble(&bytes[8]); }
void TAudioClipExtraInfo::SetDateFiled(DayTime v) { PutLEDouble(&bytes[8], v); }
DayTime TAudioClipExtraInfo::HoldDate() const { return GetLEDouble(&bytes[16]); }
void TAudioClipExtraInfo::SetHoldDate(DayTime v) { PutLEDouble(&bytes[16], v); }
std::string TAudioClipExtraInfo::HeldBy() const { return GetShortString(&bytes[24], kAudioClipIdStrMax); }
void TAudioClipExtraInfo::SetHeldBy(std::string_view v) { PutShortString(&bytes[24], kAudioClipIdStrMax, v); }
std::string TAudioClipExtraInfo::FiledBy() const { return GetShortString(&bytes[40], kAudioClipIdStrMax); }
void TAudioClipExtraInfo::SetFiledBy(std::string_view v) { PutShortString(&bytes[40], kAudioClipIdStrMax, v); }
int32_t TAudioClipExtraInfo::UseCount() const { return GetLEi32(&bytes[56]); }
void TAudioClipExtraInfo::SetUseCount(int32_t v) { PutLE32(&bytes[56], static_cast<uint32_t>(v)); }

std::string TAudioClipNote::Note() const { return GetShortString(&bytes[0], kAudioClipNoteMax); }
// A note longer than the field is cut without a sign to the caller.
void TAudioClipNote::SetNote(std::string_view v) { PutShortString(&bytes[0], kAudioClipNoteMax, v); }

// ---------------------------------------------------------------------------
// Ids, folders and clip file names.

namespace {

// Lexical expansion: relative paths are taken from the working folder, "."
// and ".." components are resolved.
std::string ExpandPath(const std::string& path) {
  // Works on the text alone: the folders need not exist, and a symbolic link in front of ".." is
  // not followed.
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[4096];
    // getcwd fails when the path does not fit the buffer or the working folder is gone; the root
    // then serves as the base.
    std::string base = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
    full = IncludeTrailingSlash(base) + full;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  // Takes the text between slashes piece by piece; empty pieces, from double slashes or the ends,
  // are dropped. "/a/b/../c/" collects a and b, drops b at "..", adds c and gives "/a/c/".
  while (i <= full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    if (part == "..") {
      // At the root there is nothing left to remove, so "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) out = "/";
  // Puts back a closing slash the input had, which the splitting has lost; the root keeps its
  // single one.
  if (full.size() > 1 && full.back() == '/' && out.back() != '/') out += '/';
  return out;
}

}  // namespace

// Finds the clip folder from the path stored in the header, relative to the database's own folder.
// For "/db/main.lst", the paths "", "." and "./" give "/db/", "./clips" gives "/db/clips/" and
// "../x" gives "/x/". A path without a leading dot is used as it is, so "clips" is relative to the
// working folder.
std::string GetAudioListDataPath(std::string_view audioListName, std::string_view entryDataPath) {
  const std::string file = NormalizeSlashes(audioListName);
  const std::string data = NormalizeSlashes(entryDataPath);
  std::string result;
  if (data.empty()) {
    result = ExtractFileDir(file);
  } else if (data[0] == '.') {
    std::string folder = ExtractFileDir(file);
    if (!folder.empty()) folder = IncludeTrailingSlash(folder);
    if (data.size() >= 2 && data[1] == '.') {
      // The only branch that resolves ".." and makes the path absolute; the others join the texts
      // without looking into them.
      result = ExpandPath(folder + data);
    } else if (data.size() >= 2 && data[1] == '/') {
      result = folder + data.substr(2);  // "./" names the database's own folder
    } else if (data.size() == 1) {
      result = folder.empty() ? "./" : folder;
    } else {
      result = folder + data;  // a folder whose name begins with a dot
    }
  } else {
    result = data;
  }
  // Callers append a file name directly, hence the closing slash. An empty result stays empty,
  // since a slash would turn the working folder into the root.
  if (!result.empty() && result.back() != '/') result += '/';
  return result;
}

// The id is printed as unsigned, so each id gives exactly eight digits: 26 becomes "GAC0000001A"
// and -1 becomes "GACFFFFFFFF". With the closing zero that takes 12 of the 16 bytes.
std::string ClipFilePrefix(int32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "GAC%08X", static_cast<unsigned>(static_cast<uint32_t>(id)));
  return buf;
}

// The reverse of ClipFilePrefix. It looks at the first 11 characters of the file name and ignores
// what follows, so "/db/GAC0000001A.wav" gives 26; a shorter name or another beginning gives
// nullopt.
std::optional<int32_t> ClipIdOfFileName(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.size() < 11 || name.substr(0, 3) != "GAC") return std::nullopt;
  uint32_t id = 0;
  for (char c : name.substr(3, 8)) {
    const bool decimal = c >= '0' && c <= '9';
    if (!decimal && !(c >= 'A' && c <= 'F')) return std::nullopt;  // upper-case hex only
    // Eight digits of four bits fill the 32 bits exactly, so nothing is lost. For the last two
    // digits of "0000001A" the id goes from 1 to 1 * 16 + 10 = 26.
    id = id << 4 | static_cast<uint32_t>(decimal ? c - '0' : c - 'A' + 10);
  }
  return static_cast<int32_t>(id);
}

// Folder and name without an extension: for "/db/main.lst", an empty data path and id 26 it is
// "/db/GAC0000001A".
std::string GetClipBaseName(std::string_view audioListName, std::string_view entryDataPath, int32_t id) {
  return GetAudioListDataPath(audioListName, entryDataPath) + ClipFilePrefix(id);
}

// The type's number is the index into the table, so a change to the order of the types has to be
// made here too. Type 3 gives ".wav"; numbers from 21 on are past the end and give "".
std::string GetClipTypeExtension(TAudioClipType type) {
  static const char* const kExt[] = {"",     ".raw", ".raw", ".wav", ".wav", ".comp.wav", ".mp",
                                     ".mp2", ".mp3", ".mp4", ".ra",  ".rm",  ".wmv",      ".plt",
                                     ".apf", ".afs", ".mp1", ".mp2", ".mp4", ".bmp",      ".jpg"};
  const unsigned v = type;
  if (v >= sizeof kExt / sizeof kExt[0]) return "";
  return kExt[v];
}

// ---------------------------------------------------------------------------
// Transfer object.

const TAudioClipInfo& TAudioClipTransferObject::Info() {
  // The record is made once and refilled from the fields at each call, so a reference from an
  // earlier call shows the new values, and it ends with Clear or with the object.
  if (!fInfoEntry) {
    fInfoEntry = std::make_unique<TAudioClipInfo>();
    // Bytes that no setter below reaches keep this value, the one of CompType among them.
    fInfoEntry->bytes.fill(0x20);
  }
  TAudioClipInfo& r = *fInfoEntry;
  r.SetLength(Length);
  r.SetRate(Rate);
  r.SetChannels(Channels);
  r.SetFlags(Flags);
  r.SetTitle(Title);
  r.SetClipType(ClipType);
  return r;
}

const TAudioClipExtraInfo& TAudioClipTransferObject::ExtraInfo() {
  // Refilled and reused like the record in Info, with the same lifetime for the reference.
  if (!fExtraInfoEntry) fExtraInfoEntry = std::make_unique<TAudioClipExtraInfo>();
  TAudioClipExtraInfo& r = *fExtraInfoEntry;
  r.SetFileSize(FileSize);
  r.SetDateFiled(DateFiled);
  r.SetHoldDate(HoldDate);
  r.SetHeldBy(HeldBy);
  r.SetFiledBy(FiledBy);
  r.SetUseCount(UseCount);
  return r;
}

const TAudioClipNote& TAudioClipTransferObject::NoteInfo() {
  if (!fNoteEntry) fNoteEntry = std::make_unique<TAudioClipNote>();
  fNoteEntry->SetNote(Note);
  return *fNoteEntry;
}

// Takes the fields over from a record, or resets them for null. The record that Info hands out is
// not touched until Info is called again. CompType has no field here and is not carried over.
void TAudioClipTransferObject::SetInfo(const TAudioClipInfo* r) {
  if (r) {
    Length = r->Length();
    Rate = r->Rate();
    Channels = r->Channels();
    Flags = r->Flags();
    Title = r->Title();
    ClipType = r->ClipType();
  } else {
    Length = 0;
    Rate = 0;
    Channels = 0;
    Flags = 0;
    Title.clear();
    ClipType = act_RAW16;
  }
}

void TAudioClipTransferObject::SetExtraInfo(const TAudioClipExtraInfo* r) {
  if (r) {
    FileSize = r->FileSize();
    DateFiled = r->DateFiled();
    HoldDate = r->HoldDate();
    HeldBy = r->HeldBy();
    FiledBy = r->FiledBy();
    UseCount = r->UseCount();
  } else {
    FileSize = 0;
    DateFiled = 0;
    HoldDate = 0;
    HeldBy.clear();
    FiledBy.clear();
    UseCount = 0;
  }
}

void TAudioClipTransferObject::SetNoteInfo(const TAudioClipNote* r) { Note = r ? r->Note() : std::string(); }

// Also frees the three records, so references got from Info, ExtraInfo and NoteInfo end here, and
// the next Info starts from a freshly filled record.
void TAudioClipTransferObject::Clear() {
  fInfoEntry.reset();
  fExtraInfoEntry.reset();
  fNoteEntry.reset();
  SetInfo(nullptr);
  SetExtraInfo(nullptr);
  SetNoteInfo(nullptr);
  Id = 0;
}

// ---------------------------------------------------------------------------
// The database.

TAudioListStream::TAudioListStream() = default;
TAudioListStream::~TAudioListStream() { Close(); }

// MaxEntries counts the slots the file has room for, EntryCount the entries in use; without a file
// both answers are 0.
int32_t TAudioListStream::Size() const { return fCurrentStream ? fFileHeader.MaxEntries() : 0; }
int32_t TAudioListStream::Count() const { return fCurrentStream ? fFileHeader.EntryCount() : 0; }

// Loads into the caller's header and not into fFileHeader, so a failed load leaves the one in use
// alone. `out` is cleared when the read falls short or the check fails.
int32_t TAudioListStream::LoadHeader(TAudioListHeader& out) const {
  out.Clear();
  if (!fCurrentStream) return kAlInvalidSource;
  if (fCurrentStream->Seek(0) != 0) return kAlBadHeader;
  // Counts the reads asked of the file since Open, whether they succeed or not.
  ++fReads;
  if (fCurrentStream->Read(out.bytes.data(), kAudioListHeaderSize) != static_cast<int64_t>(kAudioListHeaderSize)) {
    out.Clear();
    return kAlBadHeader;
  }
  if (!AudioListHeaderValid(out, fCurrentStream->Size())) {
    out.Clear();
    return kAlBadHeader;
  }
  return kAlOk;
}

int32_t TAudioListStream::LoadPositionList(const TAudioListHeader& h, std::vector<uint16_t>& out) const {
  // The header was checked: 0 <= EntryCount <= MaxEntries. The buffers are
  // reused from one load to the next.
  const size_t count = static_cast<size_t>(std::max(h.EntryCount(), 0));
  out.resize(static_cast<size_t>(h.MaxEntries()) + 4);
  // A reused buffer still holds the former list, so what lies past the count is zeroed. With 3
  // entries of 100 the list has 104 items, and items 3 to 103 are 0.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(count), out.end(), 0);
  if (count == 0) return kAlOk;
  std::vector<uint8_t>& raw = fListBytes;
  raw.resize(count * kAudioListPositionSize);
  // From here on a failure leaves the first `count` items of `out` as they were before, so the
  // caller must not use the list then.
  if (fCurrentStream->Seek(h.PosOffset()) != h.PosOffset()) return kAlReadFailed;
  ++fReads;
  if (fCurrentStream->Read(raw.data(), static_cast<int64_t>(raw.size())) != static_cast<int64_t>(raw.size()))
    return kAlReadFailed;
  for (size_t i = 0; i < count; ++i) out[i] = GetLE16(&raw[i * kAudioListPositionSize]);
  return kAlOk;
}

// fFileHeader must be loaded before this, as table places and slot count come from it. The caches
// keep those values, so a change of layout needs new caches. The version cache is given 16 times
// the item number, 160 when Open was asked for 10.
void TAudioListStream::CreateCaches() {
  const int32_t n = fFileHeader.MaxEntries();
  VersionCache = std::make_unique<TAudioListStreamCache>(fCurrentStream, fFileHeader.VersionOffset(), n,
                                                         kAudioListVersionSize, 16 * fCacheItems);
  InfoCache = std::make_unique<TAudioListStreamCache>(fCurrentStream, fFileHeader.InfoOffset(), n,
                                                      kAudioClipInfoSize, fCacheItems);
  ExtraInfoCache = std::make_unique<TAudioListStreamCache>(fCurrentStream, fFileHeader.ExtraInfoOffset(), n,
                                                           kAudioClipExtraInfoSize, fCacheItems);
  NoteCache = std::make_unique<TAudioListStreamCache>(fCurrentStream, fFileHeader.NoteOffSet(), n,
                                                      kAudioClipNoteSize, fCacheItems);
}

void TAudioListStream::FreeCaches() {
  VersionCache.reset();
  InfoCache.reset();
  ExtraInfoCache.reset();
  NoteCache.reset();
}

// The caller keeps ownership of `stream` and must leave it alive until Close or the next Open.
// Whatever was open before is dropped first, even when the new file then fails. The result is also
// kept in fLastError.
int32_t TAudioListStream::Open(AudioListFile* stream, int32_t cachedItems) {
  Close();
  fReads = 0;
  fCacheItems = std::clamp(cachedItems, 1, kAudioListMaxEntries);
  if (!stream) return fLastError = kAlInvalidSource;
  try {
    // A bad header or list leaves the stream set but no caches: single-slot getters answer
    // nullopt, and a later Refresh can still load the list.
    fCurrentStream = stream;
    TAudioListHeader header;
    int32_t r = LoadHeader(header);
    if (r != kAlOk) return fLastError = kAlBadHeader;
    std::vector<uint16_t> positions;
    r = LoadPositionList(header, positions);
    if (r != kAlOk) return fLastError = kAlReadFailed;
    // Taken over only when both parts have been read, so a header never stands beside the
    // positions of another load.
    fFileHeader = header;
    fPositionCache = std::move(positions);
    CreateCaches();
    return fLastError = kAlOk;
  } catch (...) {
    // Building the caches can fail halfway, for want of memory say; all is taken back so that no
    // part of the tables looks open.
    fFileHeader.Clear();
    fPositionCache.clear();
    FreeCaches();
    return fLastError = kAlNotNow;
  }
}

// Drops what is held in memory; the stream itself is not closed, since it belongs to the caller.
// fLastError keeps its value, so the reason for an earlier failure can still be asked for.
int32_t TAudioListStream::Close() {
  fCurrentStream = nullptr;
  fWrites.reset();
  fFileHeader.Clear();
  fPositionCache.clear();
  fPositionCache.shrink_to_fit();
  fSpareList = {};
  fListBytes = {};
  FreeCaches();
  return kAlOk;
}

// Brings header, positions and caches up to the file's present state. When header or list cannot
// be loaded, the former ones stay in use and only the error code tells of it.
int32_t TAudioListStream::Refresh() {
  if (!fCurrentStream) return fLastError = kAlInvalidSource;
  try {
    // Before an update: a change another made since this process's last
    // write or look comes to light here, before this process writes over it.
    const timespec modified = TAudioListWrites::ModifiedOf(*fCurrentStream);
    // Read after the time was taken. The other way round, a change between the two steps would be
    // filed under its new time together with a header from before it.
    TAudioListHeader header;
    if (LoadHeader(header) != kAlOk) return fLastError = kAlBadHeader;
    if (!fWrites) fWrites = TAudioListWrites::ForFile(*fCurrentStream);
    // fWrites may be null after ForFile; the watch for changes by others is then skipped and the
    // refresh goes on.
    if (fWrites) fWrites->Looked(modified, header.bytes);
    std::vector<uint16_t>& positions = fSpareList;
    if (LoadPositionList(header, positions) != kAlOk) return fLastError = kAlReadFailed;
    // The caches depend on the slot count and on their own table's offset, so these are compared.
    // PosOffset is left out because the position list has no cache.
    const bool sameLayout = VersionCache && header.MaxEntries() == fFileHeader.MaxEntries() &&
                            header.VersionOffset() == fFileHeader.VersionOffset() &&
                            header.InfoOffset() == fFileHeader.InfoOffset() &&
                            header.ExtraInfoOffset() == fFileHeader.ExtraInfoOffset() &&
                            header.NoteOffSet() == fFileHeader.NoteOffSet();
    fFileHeader = header;
    fPositionCache.swap(positions);  // the old list is the next load's buffer
    if (sameLayout) {
      // With the layout unchanged the caches can stay, but the records in them may be older than
      // the file.
      VersionCache->Flush();
      InfoCache->Flush();
      ExtraInfoCache->Flush();
      NoteCache->Flush();
    } else {
      CreateCaches();
    }
    return fLastError = kAlOk;
  } catch (...) {
    return fLastError = kAlReadFailed;
  }
}

// The writing methods call this after each attempt, including a failed one, since part of it may
// have reached the file. It lets Refresh tell this process's writes from those of others. The
// header bytes are passed only when the header itself was written.
void TAudioListStream::NoteWrite(int32_t slot, bool header) {
  if (!fCurrentStream) return;
  if (!fWrites) fWrites = TAudioListWrites::ForFile(*fCurrentStream);
  if (fWrites) fWrites->Wrote(*fCurrentStream, slot, header ? &fFileHeader.bytes : nullptr);
}

// Writes fFileHeader as it stands in memory, so the changed fields must be set beforehand.
int32_t TAudioListStream::WriteHeader() {
  if (!fCurrentStream) return fLastError = kAlInvalidSource;
  if (fCurrentStream->Seek(0) != 0) return fLastError = kAlSeekFailed;
  const bool written = fCurrentStream->Write(fFileHeader.bytes.data(), kAudioListHeaderSize) ==
                       static_cast<int64_t>(kAudioListHeaderSize);
  NoteWrite(kAlNoSlot, true);
  return fLastError = written ? kAlOk : kAlWriteFailed;
}

// Writes the first EntryCount positions only. After the count has shrunk, old items stay behind in
// the file, but loading stops at the count; a changed count therefore needs WriteHeader as well.
int32_t TAudioListStream::WritePositionList() {
  if (!fCurrentStream) return fLastError = kAlInvalidSource;
  if (fPositionCache.empty()) return fLastError = kAlWriteFailed;
  const int32_t count = std::clamp(fFileHeader.EntryCount(), 0, static_cast<int32_t>(fPositionCache.size()));
  // An empty list has nothing to store, so this counts as success without touching the file.
  if (count == 0) return fLastError = kAlOk;
  std::vector<uint8_t>& raw = fListBytes;
  raw.resize(static_cast<size_t>(count) * kAudioListPositionSize);
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) PutLE16(&raw[i * kAudioListPositionSize], fPositionCache[i]);
  const int32_t pos = fFileHeader.PosOffset();
  if (fCurrentStream->Seek(pos) != pos) return fLastError = kAlSeekFailed;
  const bool written =
      fCurrentStream->Write(raw.data(), static_cast<int64_t>(raw.size())) == static_cast<int64_t>(raw.size());
  NoteWrite(kAlNoSlot);
  return fLastError = written ? kAlOk : kAlWriteFailed;
}

const uint8_t* TAudioListStream::CachedItem(TAudioListStreamCache* cache, int32_t item) {
  if (!cache) return nullptr;
  // Counts a read only where the file is needed: not for an item already in the cache, nor for a
  // slot outside the table.
  if (!cache->ItemInCache(item) && item >= 0 && item < cache->StreamEntries()) ++fReads;
  return cache->ReadItem(item);
}

std::optional<int32_t> TAudioListStream::fGetVersionEntry(int32_t slot) {
  const uint8_t* p = CachedItem(VersionCache.get(), slot);
  if (!p) return std::nullopt;
  return GetLEi32(p);
}

namespace {
// A copy of a record's bytes.
template <class TRecord>
std::optional<TRecord> CopyRecord(const uint8_t* p) {
  // The bytes are copied out, so the caller's record does not depend on what the cache does with
  // its memory later.
  if (!p) return std::nullopt;
  TRecord r;
  std::memcpy(r.bytes.data(), p, r.bytes.size());
  return r;
}
}  // namespace

std::optional<TAudioClipInfo> TAudioListStream::fGetClipInfoEntry(int32_t slot) {
  return CopyRecord<TAudioClipInfo>(CachedItem(InfoCache.get(), slot));
}

std::optional<TAudioClipExtraInfo> TAudioListStream::fGetClipExtraInfoEntry(int32_t slot) {
  return CopyRecord<TAudioClipExtraInfo>(CachedItem(ExtraInfoCache.get(), slot));
}

std::optional<TAudioClipNote> TAudioListStream::fGetClipNoteEntry(int32_t slot) {
  return CopyRecord<TAudioClipNote>(CachedItem(NoteCache.get(), slot));
}

// Reads a run of records in one go, past the caches. `raw` is usable only when the answer is true.
bool TAudioListStream::ReadTableRange(int32_t tableOffset, size_t itemSize, int32_t first, int32_t count,
                                      std::vector<uint8_t>& raw) {
  raw.clear();
  // InfoCache shows that a header has been loaded. The limit is a subtraction because first +
  // count could overflow: with 100 slots and first 90, a count of 10 passes and 11 is refused.
  if (!fCurrentStream || !InfoCache || first < 0 || count < 0 || count > fFileHeader.MaxEntries() - first)
    return false;
  // The offsets were checked against the file at Open: the whole table lies in it.
  raw.resize(static_cast<size_t>(count) * itemSize);
  const int64_t pos = static_cast<int64_t>(tableOffset) + static_cast<int64_t>(first) * static_cast<int64_t>(itemSize);
  if (fCurrentStream->Seek(pos) != pos) return false;
  ++fReads;
  return fCurrentStream->Read(raw.data(), static_cast<int64_t>(raw.size())) == static_cast<int64_t>(raw.size());
}

namespace {
// Records of a table's bytes.
template <class TRecord>
void CopyRecords(const std::vector<uint8_t>& raw, std::vector<TRecord>& out) {
  // The record size is taken from the type, so it must equal the item size the range was read
  // with; otherwise the records would be cut at the wrong places.
  constexpr size_t size = sizeof(TRecord{}.bytes);
  out.resize(raw.size() / size);
  for (size_t i = 0; i < out.size(); ++i) std::memcpy(out[i].bytes.data(), &raw[i * size], size);
}

// Versions are plain numbers without a `bytes` member, so they need this overload; it decodes them
// and so does not depend on the machine's byte order.
void CopyRecords(const std::vector<uint8_t>& raw, std::vector<int32_t>& out) {
  out.resize(raw.size() / kAudioListVersionSize);
  for (size_t i = 0; i < out.size(); ++i) out[i] = GetLEi32(&raw[i * kAudioListVersionSize]);
}
}  // namespace

// The type of `out` picks the matching CopyRecords. On failure `out` is empty, not left with the
// caller's old records.
template <typename TRecord>
bool TAudioListStream::ReadRecordRange(int32_t tableOffset, size_t recordSize, int32_t first, int32_t count,
                                       std::vector<TRecord>& out) {
  out.clear();
  std::vector<uint8_t> raw;
  if (!ReadTableRange(tableOffset, recordSize, first, count, raw)) return false;
  CopyRecords(raw, out);
  return true;
}

bool TAudioListStream::ReadClipInfoRange(int32_t first, int32_t count, std::vector<TAudioClipInfo>& out) {
  return ReadRecordRange(fFileHeader.InfoOffset(), kAudioClipInfoSize, first, count, out);
}

bool TAudioListStream::ReadClipExtraInfoRange(int32_t first, int32_t count, std::vector<TAudioClipExtraInfo>& out) {
  return ReadRecordRange(fFileHeader.ExtraInfoOffset(), kAudioClipExtraInfoSize, first, count, out);
}

bool TAudioListStream::ReadVersionRange(int32_t first, int32_t count, std::vector<int32_t>& out) {
  return ReadRecordRange(fFileHeader.VersionOffset(), kAudioListVersionSize, first, count, out);
}

// Like the three setters after it, this goes through the cache and not past it, since the getters
// would otherwise go on serving the old record. The write's result is saved before NoteWrite and
// returned unchanged.
int32_t TAudioListStream::fSetVersionEntry(int32_t slot, int32_t version) {
  if (!VersionCache) return fLastError = kAlInvalidSource;
  uint8_t raw[4];
  PutLE32(raw, static_cast<uint32_t>(version));
  fLastError = VersionCache->WriteItem(slot, raw);
  NoteWrite(slot);
  return fLastError;
}

int32_t TAudioListStream::fSetClipInfoEntry(int32_t slot, const TAudioClipInfo& info) {
  if (!InfoCache) return fLastError = kAlInvalidSource;
  fLastError = InfoCache->WriteItem(slot, info.bytes.data());
  NoteWrite(slot);
  return fLastError;
}

int32_t TAudioListStream::fSetClipExtraInfoEntry(int32_t slot, const TAudioClipExtraInfo& info) {
  if (!ExtraInfoCache) return fLastError = kAlInvalidSource;
  fLastError = ExtraInfoCache->WriteItem(slot, info.bytes.data());
  NoteWrite(slot);
  return fLastError;
}

int32_t TAudioListStream::fSetClipNoteEntry(int32_t slot, const TAudioClipNote& note) {
  if (!NoteCache) return fLastError = kAlInvalidSource;
  fLastError = NoteCache->WriteItem(slot, note.bytes.data());
  NoteWrite(slot);
  return fLastError;
}

// ---------------------------------------------------------------------------
// Creation and copying.

namespace {

// Also the size of the buffer and of the largest step in CopyBytes.
constexpr int64_t kZeroBlock = 8192;

// The tables after the header, in file order: positions, versions, infos,
// extra infos, notes.
constexpr int kTableCount = 5;
// The order is shared with TableOffsets and SetTableOffsets: index t must mean the same table in
// all three.
constexpr size_t kTableItemSizes[kTableCount] = {kAudioListPositionSize, kAudioListVersionSize, kAudioClipInfoSize,
                                                 kAudioClipExtraInfoSize, kAudioClipNoteSize};
using TTableOffsets = std::array<int32_t, kTableCount>;

// Writes count zero bytes in blocks of at most 8192.
bool WriteZeroes(AudioListFile* s, int64_t count) {
  static const std::vector<uint8_t> zeroes(kZeroBlock, 0);
  while (count > 0) {
    // 20000 bytes go out as 8192, 8192 and 3616.
    const int64_t n = std::min(count, kZeroBlock);
    if (s->Write(zeroes.data(), n) != n) return false;
    count -= n;
  }
  return true;
}

bool WriteHeaderBytes(AudioListFile* s, const TAudioListHeader& header) {
  return s->Write(header.bytes.data(), kAudioListHeaderSize) == static_cast<int64_t>(kAudioListHeaderSize);
}

TTableOffsets TableOffsets(const TAudioListHeader& h) {
  return {h.PosOffset(), h.VersionOffset(), h.InfoOffset(), h.ExtraInfoOffset(), h.NoteOffSet()};
}

void SetTableOffsets(TAudioListHeader& h, const TTableOffsets& offsets) {
  h.SetPosOffset(offsets[0]);
  h.SetVersionOffset(offsets[1]);
  h.SetInfoOffset(offsets[2]);
  h.SetExtraInfoOffset(offsets[3]);
  h.SetNoteOffSet(offsets[4]);
}

// The header of a new file (its table offsets still to come).
TAudioListHeader NewHeader(int32_t maxEntries, double maxListSpace, double largestEntrySize) {
  // Entry count, version, space in use and data path are left to the two callers.
  TAudioListHeader header;
  header.SetFileIdent(kAudioListFileIdent);
  header.SetMaxEntries(maxEntries);
  header.SetMaxAllowedSpace(maxListSpace);
  header.SetMaxAllowedEntrySize(largestEntrySize);
  return header;
}

// The steps of writing a new file set `step` to the code an exception in
// them answers, and answer kAlOk or the code of what failed.

// Copies bytes from `at` in one file to the other's position, a block at a time.
int32_t CopyBytes(AudioListFile* from, int64_t at, int64_t bytes, AudioListFile* to, std::vector<uint8_t>& block,
                  int32_t& step) {
  // Seeks in the source before every block but only writes on in the target, so the target must
  // already stand at the right place and must not share its position with the source.
  while (bytes > 0) {
    const int64_t chunk = std::min<int64_t>(bytes, kZeroBlock);
    // Set ahead of each call, so an exception from it is answered with the same code as its
    // ordinary failure.
    step = kAlSeekFailed;
    if (from->Seek(at) != at) return kAlSeekFailed;
    step = kAlReadFailed;
    if (from->Read(block.data(), chunk) != chunk) return kAlReadFailed;
    step = kAlWriteFailed;
    if (to->Write(block.data(), chunk) != chunk) return kAlWriteFailed;
    at += chunk;
    bytes -= chunk;
  }
  return kAlOk;
}

// Puts the header, now with its table offsets, back where the file began.
int32_t RewriteHeader(AudioListFile* s, int64_t start, const TAudioListHeader& header, int32_t& step) {
  // Leaves the stream just behind the header, not at the end of the file.
  step = kAlSeekFailed;
  if (s->Seek(start) != start) return kAlSeekFailed;
  step = kAlWriteFailed;
  if (!WriteHeaderBytes(s, header)) return kAlWriteFailed;
  return kAlOk;
}

}  // namespace

// Writes a header, five zeroed tables and then the header again, since the table offsets are known
// only after the first pass. Success is the number of bytes written, not kAlOk; a failure is one
// of the kAl codes.
int32_t TAudioListStream::CreateList(AudioListFile* stream, int32_t maxEntries, std::string_view dataPath,
                                     double largestEntrySize, double maxListSpace) {
  // A number of entries outside the limits is moved to the nearest one without an error, so the
  // new file can have more or fewer slots than asked for.
  const int32_t n = std::clamp(maxEntries, kAudioListMinEntries, kAudioListMaxEntries);
  if (!stream) return kAlInvalidSource;
  int32_t step = kAlNotNow;
  try {
    TAudioListHeader header = NewHeader(n, maxListSpace, largestEntrySize);
    // Tested before the first write, so a path that is too long leaves the stream untouched.
    if (!header.SetEntryDataPath(dataPath)) return kAlSettingsTooLarge;
    header.SetFileVersion(0);
    header.SetEntryCount(0);
    header.SetSpaceInUse(0);

    const int64_t start = stream->Position();
    step = kAlWriteFailed;
    if (!WriteHeaderBytes(stream, header)) return kAlWriteFailed;
    int64_t written = kAudioListHeaderSize;
    TTableOffsets offsets;
    for (int t = 0; t < kTableCount; ++t) {
      // The offset is simply where the last table ended: 100 items of 4 bytes put the next table
      // 400 bytes further on.
      offsets[t] = static_cast<int32_t>(stream->Position());
      const int64_t bytes = static_cast<int64_t>(kTableItemSizes[t]) * n;
      if (!WriteZeroes(stream, bytes)) return kAlWriteFailed;
      written += bytes;
    }
    SetTableOffsets(header, offsets);
    if (const int32_t r = RewriteHeader(stream, start, header, step); r != kAlOk) return r;
    return static_cast<int32_t>(written);
  } catch (...) {
    return step;  // the code of the step that raised
  }
}

// Writes a copy of a database with room for more entries. New slots are added at the end of each
// table, so the old ones keep their numbers and their records can be copied byte for byte. Needs
// two separate streams; the result is as for CreateList.
int32_t TAudioListStream::UpdateNewListEntries(AudioListFile* oldStream, AudioListFile* stream, int32_t maxEntries) {
  if (!oldStream || !stream) return kAlInvalidSource;
  int32_t step = kAlNotNow;
  try {
    TAudioListStream old;
    // Opening is used to have the old header checked, so the copying below can rely on its tables
    // lying inside the file. `oh` refers into `old`, which must live to the end.
    const int32_t r = old.Open(oldStream, 10);
    if (r != kAlOk) return r;
    const TAudioListHeader& oh = old.Header();
    const int32_t oldN = oh.MaxEntries();
    // The tables keep every old slot, so the new count is never below the old one.
    const int32_t n = std::max(std::clamp(maxEntries, kAudioListMinEntries, kAudioListMaxEntries), oldN);
    TAudioListHeader header = NewHeader(n, oh.MaxAllowedSpace(), oh.MaxAllowedEntrySize());
    if (!header.SetEntryDataPath(oh.EntryDataPath())) return kAlSettingsTooLarge;

    const int64_t start = stream->Position();
    step = kAlWriteFailed;
    if (!WriteHeaderBytes(stream, header)) return kAlWriteFailed;
    int64_t written = kAudioListHeaderSize;
    const TTableOffsets oldOffsets = TableOffsets(oh);
    TTableOffsets offsets;
    std::vector<uint8_t> block(kZeroBlock);
    for (int t = 0; t < kTableCount; ++t) {
      offsets[t] = static_cast<int32_t>(stream->Position());
      // From 500 to 800 slots, each table gets its 500 old records followed by 300 zeroed ones.
      // With 300 asked for, all 500 stay and nothing is added.
      const int64_t kept = static_cast<int64_t>(kTableItemSizes[t]) * oldN;
      const int64_t added = static_cast<int64_t>(kTableItemSizes[t]) * (n - oldN);
      if (const int32_t c = CopyBytes(oldStream, oldOffsets[t], kept, stream, block, step); c != kAlOk) return c;
      if (!WriteZeroes(stream, added)) return kAlWriteFailed;
      written += kept + added;
    }
    SetTableOffsets(header, offsets);
    // The counters are carried over unchanged, since the same entries are in use and the added
    // slots are empty.
    header.SetFileVersion(oh.FileVersion());
    header.SetEntryCount(oh.EntryCount());
    header.SetSpaceInUse(oh.SpaceInUse());
    if (const int32_t c = RewriteHeader(stream, start, header, step); c != kAlOk) return c;
    return static_cast<int32_t>(written);
  } catch (...) {
    return step;  // the code of the step that raised
  }
}

}  // namespace tw
