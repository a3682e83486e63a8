/*
 * Brings a data folder into line with a set of logger options and reports each step as text lines.
 * ReadyEnv drives the work on its own limited copy of the options: it checks the devices, makes
 * the folders, then handles the spool files, the archive databases and finally the free space. The
 * steps share the report and the running totals of required and allocated bytes, which the last
 * step compares with the volume. The estimate flag set at the start of a run decides in the later
 * steps whether files are written or merely counted.
 */
#include "shared/datatree/ReadyLoggerEnv.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>

#include "platform/audio/AudioDevice.h"
#include "shared/mp3/PcmToLameMp3.h"
#include "shared/archive/AudioList.h"
#include "shared/archive/AudioListFile.h"
#include "shared/archive/AudioListUpdater.h"
#include "shared/config/OptionLimits.h"
#include "core/Files.h"
#include "core/Numbers.h"
#include "shared/datatree/DataTree.h"
#include "shared/spool/AudioLogFifo.h"

namespace tw {

namespace {

constexpr char Q = '"';
constexpr int32_t kDefaultArchiveEntries = 2400;

std::string Quoted(const std::string& s) { return Q + s + Q; }

// Asks the backend installed at the moment of the call, so a list filled earlier does not follow a
// later change of backend.
int FillNames(std::vector<std::string>* List, audio::AudioDirection dir) {
  if (List == nullptr) return 0;
  List->clear();
  *List = audio::CurrentAudioBackend()->DeviceNames(dir);
  return static_cast<int>(List->size());
}

}  // namespace

int GetRecordDeviceNames(std::vector<std::string>* List) { return FillNames(List, audio::AudioDirection::Input); }
int GetPlayerDeviceNames(std::vector<std::string>* List) { return FillNames(List, audio::AudioDirection::Output); }

// Integer bytes per second times the segment's seconds, plus 5% headroom, cut to whole bytes. 64
// kbit/s over 60 minutes gives 8000 * 3600 = 28,800,000, and with the headroom 30,240,000.
int64_t ArchiveSlotSize(TPcmToLameBitRate bitRate, int splitMinutes) {
  const int64_t bytesPerSecond = int64_t{BitRateToKbps(bitRate)} * 1000 / 8;
  const int64_t raw = bytesPerSecond * splitMinutes * 60;
  return static_cast<int64_t>(std::trunc(static_cast<double>(raw) * 1.05));
}

// Divides in floating point and cuts only at the end, so a split that does not divide the day
// loses nothing per day: 50 minutes over 7 days is 28.8 * 7 = 201.6, hence 201 slots, where whole
// slots per day would give 196. A split of zero or less yields no slots instead of a division by
// zero.
int64_t ArchiveSlotCount(int splitMinutes, int maxDays) {
  if (splitMinutes <= 0) return 0;
  return static_cast<int64_t>(std::trunc(1440.0 / splitMinutes * maxDays));
}

// The tenth is rounded up and the clamp runs in 64 bits, before the narrowing cast. 8760 slots
// become 8760 + 876 = 9636 entries; 768 slots want 845 and get the floor of 2400.
int32_t NewArchiveDatabaseEntries(int64_t slotCount) {
  const int64_t wanted = slotCount + (slotCount + 9) / 10;
  return static_cast<int32_t>(
      std::clamp<int64_t>(wanted, kDefaultArchiveEntries, kAudioListMaxEntries));
}

// ReadyEnv checks device ids against the names read here, so a change of devices is noticed only
// by a new object.
TReadyLoggerEnv::TReadyLoggerEnv() : Options(std::make_unique<TAudioLoggerOptions>(8)) {
  GetRecordDeviceNames(&WaveInDevices);
  GetPlayerDeviceNames(&WaveOutDevices);
}

TReadyLoggerEnv::~TReadyLoggerEnv() = default;

void TReadyLoggerEnv::SetDriveSpaceProc(TGetDriveSpaceProc proc) { fDriveSpace = std::move(proc); }

// After a run the copy holds the limited values and the display names that CheckRecordDevices
// filled in; before the first run it holds the constructor's options.
void TReadyLoggerEnv::CopyOptions(TAudioLoggerOptions* ToOptions) const {
  if (ToOptions != nullptr) ToOptions->Assign(Options.get());
}

std::string TReadyLoggerEnv::LogText() const {
  std::string text;
  for (const auto& line : fLogData) text += line + "\r\n";
  return text;
}

// Stops at the first step that fails, leaving the reason in the last report lines and the totals
// as far as they got. Outside estimate mode the space check comes after the files are made, so a
// false result can leave new folders, spool files and databases behind.
bool TReadyLoggerEnv::ReadyEnv(const std::string& BaseDataPath, const TAudioLoggerOptions& LoggerOptions,
                               bool EstimateOnly) {
  Options->Assign(&LoggerOptions);
  // The logger's ranges; the service has already brought its options into
  // them (and reported what it changed), the configuration program's
  // estimate reckons with what the logger will use.
  LimitLoggerOptions(*Options);
  // The steps below only add to these counters and lists, so a second run on the same object would
  // count everything twice without this reset. The spool length and the drive space function are
  // settings and survive it.
  ValidRecordDevices = 0;
  ValidArchiveChannels = 0;
  fLogData.clear();
  fUnusedSpoolFiles.clear();
  fUnusedArchiveFiles.clear();
  fRefusedArchiveFiles.clear();
  fSpoolRequired = fSpoolAllocated = fArchiveRequired = fArchiveAllocated = 0;
  fEstimateOnly = EstimateOnly;
  fBaseDataPath = NormalizeSlashes(BaseDataPath);
  // An empty path stays empty and gives names relative to the current folder; a slash added to it
  // would turn it into the root folder.
  if (!fBaseDataPath.empty() && fBaseDataPath.back() != '/') fBaseDataPath += '/';

  // Nothing on disk has been touched yet, so a missing device leaves the data folder as it was.
  if (!CheckRecordDevices()) return false;

  AddLog("There are " + std::to_string(ValidRecordDevices) + " active recorders.");
  if (ValidArchiveChannels == 0)
    AddLog("WARNING There are no active archivers!");
  else
    AddLog("There are " + std::to_string(ValidArchiveChannels) + " active archivers.");
  AddLog("");

  if (!EstimateOnly) {
    if (!CreateDataPaths()) {
      AddLog("Unable to initialize logger data storage directories!");
      return false;
    }
    AddLog("");
  }

  // The spool files must come before the archive databases: ArchiveSessionId takes session numbers
  // from the archive entries, and the database step cleans the lists, which can remove the entry
  // with the highest number.
  if (!PrepareSpoolFiles(true)) {
    AddLog("Unable to initialize logger audio spool files!");
    return false;
  }
  AddLog("");

  if (!PrepareArchiveDatabases()) {
    AddLog("Unable to initialize archiver storage database!");
    return false;
  }
  AddLog("");

  // Both start at zero and the result of the call is not looked at, so a query that leaves them
  // alone counts as a volume without space.
  uint64_t total = 0, free = 0;
  if (fDriveSpace)
    fDriveSpace(fBaseDataPath, total, free);
  else
    GetDriveSpace(fBaseDataPath, total, free);
  const int64_t T = static_cast<int64_t>(total);
  const int64_t F = static_cast<int64_t>(free);
  const int64_t R = fSpoolRequired + fArchiveRequired;
  const int64_t A = fSpoolAllocated + fArchiveAllocated;
  // M is what the files may still grow by. It is negative when more is already allocated than the
  // current settings reserve, for instance after the days were cut, and then the check below
  // passes whatever the free space is.
  const int64_t M = R - A;

  AddLog("");
  // Strictly greater: free space that exactly equals the missing bytes is refused.
  if (F > M) {
    AddLog("A total of " + FormatThousands(R) + " bytes are reserved with total of " + FormatThousands(A) +
           " bytes allocated.");
    AddLog("A total of " + FormatThousands(F) + " bytes of storage are available on the data volume.");
    AddLog("A total of " + FormatThousands(F - M) + " bytes of storage will remain when all archives are full.");
    AddLog("The total data volume size is " + FormatThousands(T) + " bytes of storage.");
    return true;
  }
  AddLog("ERROR There is not enough free space on the data volume!");
  AddLog("");
  AddLog("A total of " + FormatThousands(R) + " bytes are required for the current settings.");
  AddLog("With total of " + FormatThousands(A) + " bytes allocated.");
  AddLog("A total of " + FormatThousands(F) + " bytes of storage are available on the data volume.");
  AddLog("A total of " + FormatThousands(M - F) + " bytes of extra space will be required when all archives are full!");
  // Unused files are mentioned only in this failure report; after a successful run they are still
  // found through UnusedSpoolFiles and UnusedArchiveFiles.
  if (!fUnusedSpoolFiles.empty() || !fUnusedArchiveFiles.empty()) {
    AddLog("");
    if (!fUnusedSpoolFiles.empty())
      AddLog("Found " + std::to_string(fUnusedSpoolFiles.size()) + " unused spool file(s).");
    if (!fUnusedArchiveFiles.empty())
      AddLog("Found " + std::to_string(fUnusedArchiveFiles.size()) + " unused archive database(s).");
    AddLog("Deleting the unused data files will add " + FormatThousands(UnusedBytes()) +
           " bytes to the available free space.");
  }
  return false;
}

// Looks at every group even after a missing device, so that the report names all of them. One
// missing device fails the check although other recorders are valid, and so does a setup in which
// every group is off. The display names it fills in go into the working copy of the options.
bool TReadyLoggerEnv::CheckRecordDevices() {
  int missing = 0;
  for (int g = 0; g < Options->Count(); ++g) {
    TAudioLoggerChannelOptions* group = Options->ChannelGroup(g);
    if (group == nullptr || group->Mode == acm_Off) continue;
    if (group->RecordDeviceId >= 0 && group->RecordDeviceId < static_cast<int>(WaveInDevices.size())) {
      const std::string& deviceName = WaveInDevices[static_cast<size_t>(group->RecordDeviceId)];
      AddLog("Audio device " + Quoted(deviceName) + " used by recorder " + std::to_string(g + 1) + ".");
      ++ValidRecordDevices;
      // Counts one archived channel and names it after its device if the options give no name, for
      // example "Virtual Input 1 Left".
      auto adjust = [&](std::string& displayName, const char* side) {
        ++ValidArchiveChannels;
        if (displayName.empty()) displayName = deviceName + side;
      };
      if (group->ArchiveEnabled1) adjust(group->DisplayName1, group->Mode == acm_DualMono ? " Left" : " Stereo");
      // The second side counts in dual mono only, since a stereo group archives both sides as its
      // first channel. PrepareArchiveDatabases decides by the same rule; the two must change
      // together or the reported number of archivers will not match the databases.
      if (group->ArchiveEnabled2 && group->Mode == acm_DualMono) adjust(group->DisplayName2, " Right");
    } else {
      AddLog("Audio device used by recorder " + std::to_string(g + 1) + " is not available!");
      ++missing;
    }
  }
  if (ValidRecordDevices == 0) AddLog("There are no valid record devices configured for logging!");
  return missing == 0 && ValidRecordDevices > 0;
}

// Makes clip folders for both channels of every group, including groups that are off, and stops at
// the first folder that fails.
bool TReadyLoggerEnv::CreateDataPaths() {
  std::vector<std::string> folders = {SpoolFolder(fBaseDataPath), ArchiveDatabaseFolder(fBaseDataPath)};
  for (int n = 1; n <= 2 * Options->Count(); ++n) folders.push_back(ArchiveClipFolder(fBaseDataPath, n));
  for (const auto& folder : folders) {
    if (!ForceDirectories(ExcludeTrailingSlash(folder))) {
      // Saved first, because building and storing the report line may change errno.
      const int err = errno;
      AddLog("Unable to create the data paths for the logger!");
      AddLog("Unable to create the folder " + Quoted(folder) + ": " + ErrnoText(err));
      return false;
    }
  }
  return true;
}

// Sorts each group into a case: off (a leftover file is listed as unused), no file (created),
// unreadable file (replaced), wrong sample rate (replaced), or a match that is kept as it is. A
// failed creation is remembered and the loop goes on, so the report covers the remaining groups
// too.
bool TReadyLoggerEnv::PrepareSpoolFiles(bool preallocate) {
  bool ok = true;
  for (int g = 0; g < Options->Count(); ++g) {
    const TAudioLoggerChannelOptions* group = Options->ChannelGroup(g);
    const std::string fileName = SpoolFileName(fBaseDataPath, g);
    if (group == nullptr || group->Mode == acm_Off) {
      if (FileExists(fileName)) fUnusedSpoolFiles.push_back({fileName, g});
      continue;
    }
    if (!FileExists(fileName)) {
      // With no old spool to ask, the session numbering is picked up from the group's archive.
      if (!CreateSpoolFile(g, fileName, preallocate, ArchiveSessionId(g))) ok = false;
      continue;
    }
    TAudioLogFifoHeader header;
    // The flag carries the outcome out of the try block, where the reader is destroyed, so that no
    // reader is left on the file when it is deleted and made anew.
    bool readable = false;
    try {
      TAudioLogFifoReader reader(fileName, nullptr, frm_STEREO);
      reader.ReadHeader(header);
      readable = true;
    } catch (const std::exception& e) {
      AddLog("Unable to access existing spool file " + Quoted(fileName) + "!");
      AddLog(e.what());
    }
    if (!readable) {
      if (!fEstimateOnly) DeleteFileAt(fileName);
      if (!CreateSpoolFile(g, fileName, preallocate, ArchiveSessionId(g))) ok = false;
      continue;
    }
    // The sample rate is the only setting compared. A spool of another length is kept and counted
    // at the size in its own header, so a new value for SetSpoolMinutes takes effect only on files
    // created later.
    if (header.SampleRate == group->RecordDeviceSampleRate) {
      fSpoolRequired += int64_t{header.MaxAllowedEntries} * header.TotalDataBlockSize;
      fSpoolAllocated += int64_t{header.FifoBlocksAllocated} * header.TotalDataBlockSize;
      AddLog("Spool file " + Quoted(fileName) + " was validated.");
    } else {
      AddLog("Spool file " + Quoted(fileName) + " sample rate does not match settings. A new spool File will be created!");
      // The old header is still readable here, so the numbering goes on from it: session 5 in the
      // old file makes the new one start at 6.
      if (!CreateSpoolFile(g, fileName, preallocate, header.CurrentSessionId + 1)) ok = false;
    }
  }
  return ok;
}

// The group must exist; PrepareSpoolFiles has already skipped null ones.
bool TReadyLoggerEnv::CreateSpoolFile(int g, const std::string& fileName, bool preallocate, uint32_t firstSessionId) {
  const TAudioLoggerChannelOptions* group = Options->ChannelGroup(g);
  const uint32_t rate = group->RecordDeviceSampleRate;
  if (fEstimateOnly) {
    // Counts audio bytes alone, while a created file is counted by whole blocks from its header.
    // At 48000 Hz and 2 minutes that is 23,040,000 here against 7200 * 3220 = 23,184,000 for the
    // real file. Nothing is added to the allocated bytes.
    fSpoolRequired += int64_t{rate} * 4 * 60 * fSpoolMinutes;
    AddLog("Require new spool file " + Quoted(fileName) + ".");
    return true;
  }
  try {
    TAudioLogFifoWritter::CreateLogFile(fileName, preallocate, firstSessionId, rate, 2, 4, fSpoolMinutes);
    // Read back with a reader: a writer would start (and use up) a session.
    TAudioLogFifoHeader header;
    {
      TAudioLogFifoReader reader(fileName, nullptr, frm_STEREO);
      reader.ReadHeader(header);
    }
    // Reckoned from the header exactly as for an existing spool, so the next run, which finds the
    // file in place, arrives at the same totals.
    fSpoolRequired += int64_t{header.MaxAllowedEntries} * header.TotalDataBlockSize;
    fSpoolAllocated += int64_t{header.FifoBlocksAllocated} * header.TotalDataBlockSize;
    AddLog("Created spool file " + Quoted(fileName) + " sample rate " + std::to_string(rate) + ".");
    return true;
  } catch (const std::exception& e) {
    AddLog("Unable to create spool file " + Quoted(fileName) + "!");
    AddLog(e.what());
    return false;
  }
}

// Returns the highest UseCount, which holds the session number, among the entries of one database
// of the group. The second side is consulted only if the first is not enabled or has no file.
// Every failure gives 0, so an unusable archive does not keep a new spool file from being made.
uint32_t TReadyLoggerEnv::ArchiveSessionId(int g) {
  const TAudioLoggerChannelOptions* group = Options->ChannelGroup(g);
  if (group == nullptr) return 0;
  std::string name;
  if (group->ArchiveEnabled1 && FileExists(ArchiveDatabaseFileName(fBaseDataPath, 2 * g + 1)))
    name = ArchiveDatabaseFileName(fBaseDataPath, 2 * g + 1);
  else if (group->ArchiveEnabled2 && FileExists(ArchiveDatabaseFileName(fBaseDataPath, 2 * g + 2)))
    name = ArchiveDatabaseFileName(fBaseDataPath, 2 * g + 2);
  if (name.empty()) return 0;
  try {
    // Only read here: the session numbers are all that is needed.
    AudioListFile file;
    if (!file.Open(name, AudioListFile::Mode::ReadOnly)) return 0;
    TAudioListStream list;
    if (list.Open(&file, 128) != kAlOk) return 0;
    // Starting from zero keeps a negative UseCount out of the result, which would otherwise become
    // a huge number in the unsigned cast.
    int32_t highest = 0;
    for (int32_t i = 0; i < list.Count(); ++i) {
      // The position list translates the index in the list into the entry's place; an entry
      // without extra information is passed over.
      const auto extra = list.fGetClipExtraInfoEntry(list.PositionList()[static_cast<size_t>(i)]);
      if (extra) highest = std::max(highest, extra->UseCount());
    }
    list.Close();
    return static_cast<uint32_t>(highest);
  } catch (const std::exception&) {
    return 0;
  }
}

// Gives false only when a new database cannot be created. An existing one that fails validation is
// put on the refused list and the loop goes on.
bool TReadyLoggerEnv::PrepareArchiveDatabases() {
  for (int g = 0; g < Options->Count(); ++g) {
    const TAudioLoggerChannelOptions* group = Options->ChannelGroup(g);
    const bool active = group != nullptr && group->Mode != acm_Off;
    for (int side = 0; side < 2; ++side) {
      // Group 0 has channels 1 and 2, group 7 has 15 and 16.
      const int n = 2 * g + 1 + side;
      const std::string name = ArchiveDatabaseFileName(fBaseDataPath, n);
      const bool archived =
          active && (side == 0 ? group->ArchiveEnabled1 : (group->ArchiveEnabled2 && group->Mode == acm_DualMono));
      if (!archived) {
        if (FileExists(name)) fUnusedArchiveFiles.push_back({name, n});
        continue;
      }
      const TPcmToLameBitRate bitRate = side == 0 ? group->ArchiveBitRate1 : group->ArchiveBitRate2;
      const int split = side == 0 ? group->ArchiveSplitTimeMinutes1 : group->ArchiveSplitTimeMinutes2;
      const int days = side == 0 ? group->ArchiveMaxDays1 : group->ArchiveMaxDays2;
      const int64_t slotSize = ArchiveSlotSize(bitRate, split);
      const int64_t slots = ArchiveSlotCount(split, days);
      // The space the archive takes once every slot is filled to its full size.
      const int64_t space = slots * slotSize;
      const std::string dataPath = ArchiveClipFolder(fBaseDataPath, n);
      if (FileExists(name)) {
        // A database that cannot be used (it is damaged) fails its own
        // channel only: the lines say so and name it, and the channel's
        // archiver reports its error when it starts.
        const size_t linesBefore = fLogData.size();
        if (!ValidateArchiveDatabase(name, dataPath, space, slotSize)) {
          // Collects the lines validation has just added, joined by single spaces, so the refusal
          // can be shown apart from the report.
          TRefusedArchiveFile refused{name, n, {}};
          for (size_t i = linesBefore; i < fLogData.size(); ++i)
            refused.Text += (refused.Text.empty() ? "" : " ") + fLogData[i];
          fRefusedArchiveFiles.push_back(std::move(refused));
        }
        // Counted whether or not validation succeeded, so a refused channel still reserves its
        // full space.
        fArchiveRequired += space;
      } else {
        if (!fEstimateOnly) {
          // Ends the whole step at once; channels after this one are neither checked nor created.
          if (!CreateArchiveDatabase(name, dataPath, space, slotSize, NewArchiveDatabaseEntries(slots))) return false;
        }
        fArchiveRequired += space;
        if (fEstimateOnly) AddLog("Require new archive database " + Quoted(name) + ".");
      }
    }
  }
  return true;
}

bool TReadyLoggerEnv::CreateArchiveDatabase(const std::string& name, const std::string& dataPath, int64_t space,
                                            int64_t slotSize, int32_t entries) {
  try {
    AudioListFile file;
    std::string error;
    if (!file.Open(name, AudioListFile::Mode::Create, &error)) {
      AddLog("Unable to create archive database file " + Quoted(name) + "!");
      AddLog(error);
      return false;
    }
    // Slot size goes before total space, the reverse of this method's own parameters. Both are
    // doubles, so the compiler would not notice a swap.
    const int32_t r = TAudioListStream::CreateList(&file, entries, dataPath, static_cast<double>(slotSize),
                                                   static_cast<double>(space));
    file.Close();
    // CreateList answers with a positive number on success; anything else is an error code for
    // GetAudioListErrorText.
    if (r > 0) {
      AddLog("Created archive database file " + Quoted(name) + ".");
      return true;
    }
    AddLog("Unable to create archive database file " + Quoted(name) + "!");
    AddLog(GetAudioListErrorText(r));
    return false;
  } catch (const std::exception& e) {
    AddLog("Unable to create archive database file " + Quoted(name) + "!");
    AddLog(e.what());
    return false;
  }
}

// Works in two passes. The first opens the list, brings its limits and clip folder up to the
// current settings and reads the space in use; an estimate opens read-only and ends there. The
// second opens the same file through the updater and cleans the list. The inner block makes sure
// the first handle is gone before the second is opened.
bool TReadyLoggerEnv::ValidateArchiveDatabase(const std::string& name, const std::string& dataPath, int64_t space,
                                              int64_t slotSize) {
  try {
    int64_t allocated = 0;
    {
      AudioListFile file;
      std::string error;
      if (!file.Open(name, fEstimateOnly ? AudioListFile::Mode::ReadOnly : AudioListFile::Mode::ReadWrite, &error)) {
        AddLog("Unable to access archive database file " + Quoted(name) + "!");
        AddLog(error);
        return false;
      }
      TAudioListStream list;
      const int32_t r = list.Open(&file, 16);
      if (r != kAlOk) {
        AddLog("Unable to open archive database file " + Quoted(name) + "!");
        AddLog(GetAudioListErrorText(r));
        return false;
      }
      if (!fEstimateOnly) {
        // Only the space, the slot size and the clip folder are renewed. The number of entries is
        // fixed when the database is created, so more days in the options do not enlarge an
        // existing one.
        TAudioListHeader& header = list.Header();
        header.SetMaxAllowedSpace(static_cast<double>(space));
        header.SetMaxAllowedEntrySize(static_cast<double>(slotSize));
        // A path that does not fit is refused: a cut path would name another folder.
        const int32_t w = header.SetEntryDataPath(dataPath) ? list.WriteHeader() : kAlSettingsTooLarge;
        if (w != kAlOk) {
          AddLog("Unable to update archive database settings in file " + Quoted(name) + "!");
          AddLog(GetAudioListErrorText(w));
          list.Close();
          return false;
        }
      }
      allocated = static_cast<int64_t>(std::trunc(list.Header().SpaceInUse()));
      list.Close();
    }
    // An estimate cannot clean, so the bytes of an entry left in the recording state stay in the
    // allocated sum.
    if (fEstimateOnly) {
      fArchiveAllocated += allocated;
      AddLog("Archive database file " + Quoted(name) + " was validated.");
      return true;
    }
    AudioListFile file;
    std::string error;
    TAudioListUpdater updater;
    // Preset so that a failed Open of the file takes the same error path as a failed Open of the
    // updater.
    int32_t r = kAlInvalidSource;
    if (file.Open(name, AudioListFile::Mode::ReadWrite, &error)) r = updater.Open(&file, name);
    if (r != kAlOk) {
      AddLog("Unable to clean archive database file " + Quoted(name) + "!");
      AddLog(GetAudioListErrorText(r));
      return false;
    }
    updater.CleanList();
    // Cleaning frees the space of the entries it removed; they are no longer
    // allocated (the free space of the volume already counts them).
    if (const TAudioListHeader* h = updater.Header()) allocated = static_cast<int64_t>(std::trunc(h->SpaceInUse()));
    // If the updater gives no header, the figure read before the cleaning is used.
    fArchiveAllocated += allocated;
    updater.Close();
    AddLog("Archive database file " + Quoted(name) + " was validated and cleaned.");
    return true;
  } catch (const std::exception& e) {
    AddLog("Unable to access archive database file " + Quoted(name) + "!");
    AddLog(e.what());
    return false;
  }
}

// For a database this adds the clips it accounts for to the size of the file itself. A file that
// has vanished or cannot be measured adds nothing, never a negative amount.
int64_t TReadyLoggerEnv::UnusedBytes() {
  int64_t total = 0;
  for (const auto& f : fUnusedSpoolFiles) total += std::max<int64_t>(0, FileSizeOf(f.FileName));
  for (const auto& f : fUnusedArchiveFiles) {
    const int64_t size = FileSizeOf(f.FileName);
    if (size <= 0) continue;
    total += size;
    try {
      AudioListFile file;
      // The file's own size is already in the total, so a database that cannot be read still
      // counts with that much.
      if (!file.Open(f.FileName, AudioListFile::Mode::ReadOnly)) continue;
      TAudioListStream list;
      if (list.Open(&file, 16) == kAlOk) {
        total += static_cast<int64_t>(std::trunc(list.Header().SpaceInUse()));
        list.Close();
      }
    } catch (const std::exception&) {
    }
  }
  return total;
}

}  // namespace tw
