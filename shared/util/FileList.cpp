/*
 * Reads a file's facts from the file system into an item, writes a few of them back, and keeps
 * items in an ordered list. Times pass from statx through Unix nanoseconds and 100-ns ticks to day
 * counts, and back the same way for the last-write time. The list owns its items through unique
 * pointers, so a returned item pointer survives growth and reordering but not the removal of that
 * item. Nothing here locks.
 */
#include "shared/util/FileList.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/Files.h"
#include "core/TextCodec.h"

namespace tw {

namespace {

// 10000-01-01 as a day count: the first value the date-time type cannot hold.
constexpr double kDayTimeLimit = 2958466.0;

// The nanosecond part counts forward even before 1970: -1 s with 999999999 ns gives -1.
int64_t StatxNs(const struct statx_timestamp& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

bool HasWildcards(std::string_view name) { return name.find_first_of("*?") != std::string_view::npos; }

// The first entry of the folder that matches a wildcard name, in name order.
std::string FirstMatch(const std::string& pattern) {
  std::string dir = ExtractFileDir(pattern);
  std::string mask = ExtractFileName(pattern);
  // Wildcards are expanded in the last path component only; one in the folder part means no match.
  if (HasWildcards(dir) || mask.empty()) return {};
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return {};
  std::string best;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // FNM_PERIOD keeps "*" from matching names that start with a dot. Directory order is
    // unspecified, so the smallest name is kept to make the result repeatable.
    if (fnmatch(mask.c_str(), n.c_str(), FNM_PERIOD) == 0 && (best.empty() || n < best)) best = n;
  }
  closedir(d);
  if (best.empty()) return {};
  return dir.empty() ? best : JoinPath(dir, best);
}

int32_t AttributesOf(uint16_t mode, std::string_view name) {
  int32_t a = 0;
  if (S_ISDIR(mode))
    a |= kFileAttrDirectory;
  else if (S_ISREG(mode))
    a |= kFileAttrArchive;
  else
    a |= kFileAttrSystem;
  // Any write bit, whether for owner, group or others, counts as writable. A regular file ".cfg"
  // with mode 0444 ends up as 0x20 + 0x01 + 0x02 = 0x23.
  if ((mode & 0222) == 0) a |= kFileAttrReadOnly;
  if (name.size() > 1 && name[0] == '.' && name != "..") a |= kFileAttrHidden;
  return a;
}

}  // namespace

DayTime FileTimeToDateTime(int64_t fileTime) {
  // 0 doubles as "unknown": SetFileAttributes does not apply a time that is 0 or less.
  if (fileTime < 0) return 0;
  DayTime d = TicksToDays(fileTime);
  return d < kDayTimeLimit ? d : 0;
}

// ---- TFileItem --------------------------------------------------------------

void TFileItem::Clear() {
  // FileVersion and FileType keep their values here.
  FileName.clear();
  FileId.clear();
  ByteSize = -1;
  Attributes = 0;
  CreatedDateTime = ModifiedDateTime = AccessedDateTime = 0;
  Tag = 0;
  PathList.clear();
}

void TFileItem::Assign(const TFileItem& from) {
  if (&from == this) return;
  FileName = from.FileName;
  FileId = from.FileId;
  ByteSize = from.ByteSize;
  Attributes = from.Attributes;
  CreatedDateTime = from.CreatedDateTime;
  ModifiedDateTime = from.ModifiedDateTime;
  AccessedDateTime = from.AccessedDateTime;
  PathList = from.PathList;
  FileType = from.FileType;
  Tag = from.Tag;
}

bool TFileItem::GetFileAttributes() {
  // Leaves FileName and FileId in place, so the same item can be queried again later.
  auto fail = [this] {
    ByteSize = -1;
    PathList.clear();
    Attributes = 0;
    CreatedDateTime = ModifiedDateTime = AccessedDateTime = 0;
    return false;
  };
  if (FileName.empty()) return fail();
  struct statx sx {};
  const unsigned mask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_ATIME | STATX_BTIME;
  std::string path = FileName;
  // The name is tried literally first, so a file whose real name contains "*" is found without a
  // search. Links are followed: the facts are the target's, and a dangling link fails.
  if (statx(AT_FDCWD, path.c_str(), 0, mask, &sx) != 0) {
    if (!HasWildcards(ExtractFileName(path))) return fail();
    path = FirstMatch(path);
    if (path.empty() || statx(AT_FDCWD, path.c_str(), 0, mask, &sx) != 0) return fail();
  }
  ByteSize = static_cast<int64_t>(sx.stx_size);
  // Uses the matched name, not the pattern, to decide the hidden bit; FileName itself keeps the
  // pattern.
  Attributes = AttributesOf(sx.stx_mode, ExtractFileName(path));
  ModifiedDateTime = FileTimeToDateTime(UnixNsToTicks(StatxNs(sx.stx_mtime)));
  AccessedDateTime = FileTimeToDateTime(UnixNsToTicks(StatxNs(sx.stx_atime)));
  // Without a birth time from the file system the creation time is unknown.
  CreatedDateTime = (sx.stx_mask & STATX_BTIME) ? FileTimeToDateTime(UnixNsToTicks(StatxNs(sx.stx_btime))) : 0;
  return true;
}

bool TFileItem::SetFileAttributes(bool setTimeStamps) {
  if (FileName.empty()) return false;
  struct stat st {};
  if (stat(FileName.c_str(), &st) != 0) return false;
  // Drops the file type bits, leaving only what chmod accepts.
  mode_t mode = st.st_mode & 07777;
  mode_t wanted = mode;
  // Read-only clears all three write bits, 0664 becoming 0444. The way back gives write access to
  // the owner alone, 0444 becoming 0644, and a mode that already has some write bit is left as it
  // is.
  if (Attributes & kFileAttrReadOnly)
    wanted &= ~static_cast<mode_t>(0222);
  else if ((mode & 0222) == 0)
    wanted |= S_IWUSR;
  if (wanted != mode && chmod(FileName.c_str(), wanted) != 0) return false;
  if (!setTimeStamps || (CreatedDateTime <= 0 && ModifiedDateTime <= 0)) return true;
  int fd = open(FileName.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  if (ModifiedDateTime > 0) {
    int64_t ns = TicksToUnixNs(DaysToTicks(ModifiedDateTime));
    // Rounds down rather than towards zero, because tv_nsec must lie in 0..999999999. For ns = -1,
    // sec is -1 and the remainder 999999999.
    int64_t sec = ns >= 0 ? ns / 1000000000LL : -((-ns + 999999999LL) / 1000000000LL);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // the last-access time is left alone
    times[1].tv_sec = static_cast<time_t>(sec);
    times[1].tv_nsec = static_cast<long>(ns - sec * 1000000000LL);
    ok = futimens(fd, times) == 0;
  }
  close(fd);
  return ok;
}

// ---- TFileItemList ----------------------------------------------------------

TFileItem* TFileItemList::fGetFileItem(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return fList[static_cast<size_t>(index)].get();
}

void TFileItemList::Delete(int index) {
  if (index < 0 || index >= Count()) return;
  fList.erase(fList.begin() + index);
}

bool TFileItemList::SameName(std::string_view a, std::string_view b) const {
  return fCaseSensitive ? a == b : SameAsciiIgnoreCase(a, b);
}

// Linear search; with duplicates, which Append allows, the first one wins.
int TFileItemList::IndexOf(std::string_view fileName) const {
  for (int i = 0; i < Count(); ++i)
    if (SameName(fList[static_cast<size_t>(i)]->FileName, fileName)) return i;
  return -1;
}

int TFileItemList::IndexOfFileId(std::string_view fileId) const {
  for (int i = 0; i < Count(); ++i)
    if (SameName(fList[static_cast<size_t>(i)]->FileId, fileId)) return i;
  return -1;
}

TFileItem* TFileItemList::Add(const std::string& fileName, const std::string& fileId, bool getFileInfo) {
  if (fileName.empty()) return nullptr;
  TFileItem* item = nullptr;
  if (fileId.empty()) {
    item = fGetFileItem(IndexOf(fileName));
  } else {
    // Compares exactly whatever fCaseSensitive says, unlike IndexOfFileId. An item found by its id
    // keeps its old FileName even when fileName differs.
    for (auto& p : fList)
      if (p->FileId == fileId) {
        item = p.get();
        break;
      }
  }
  if (!item) {
    auto n = std::make_unique<TFileItem>();
    n->FileName = fileName;
    n->FileId = fileId;
    item = n.get();
    fList.push_back(std::move(n));
  }
  // Also refreshes an item that was already listed. A failed read is not reported here; it shows
  // as ByteSize -1.
  if (getFileInfo) item->GetFileAttributes();
  return item;
}

TFileItem* TFileItemList::Append(const TFileItem& item) {
  auto n = std::make_unique<TFileItem>();
  n->Assign(item);
  // Assign leaves FileVersion out, so it is copied separately.
  n->FileVersion = item.FileVersion;
  fList.push_back(std::move(n));
  return fList.back().get();
}

void TFileItemList::GetNames(std::vector<std::string>* nameList) const {
  if (!nameList) return;
  nameList->clear();
  for (auto& p : fList) nameList->push_back(p->FileName);
}

void TFileItemList::ChangePosition(int fromIdx, int toIdx) {
  if (fromIdx == toIdx || fromIdx < 0 || toIdx < 0 || fromIdx >= Count() || toIdx >= Count()) return;
  auto item = std::move(fList[static_cast<size_t>(fromIdx)]);
  // Erasing first makes toIdx the item's final index: moving 0 to 2 in A B C D leaves B C D, then
  // gives B C A D.
  fList.erase(fList.begin() + fromIdx);
  fList.insert(fList.begin() + toIdx, std::move(item));
}

void TFileItemList::Assign(const TFileItemList* from) {
  // Without this check, Clear would destroy the items about to be copied.
  if (from == this) return;
  Clear();
  if (!from) return;
  for (auto& p : from->fList) {
    auto n = std::make_unique<TFileItem>();
    // The copies do not carry FileVersion, unlike those made by Append.
    n->Assign(*p);
    fList.push_back(std::move(n));
  }
}

}  // namespace tw
