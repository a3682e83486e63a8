#pragma once
// Preparation of the logger's data tree for a set of options: the record
// devices are checked, the folders, spool files and archive index databases
// are created or validated, and the disk space needed once every archive is
// full is reckoned. Everything found and done goes into a plain-text report.
//
// The folders and files are those of DataTree.h.
//
// In estimate-only mode nothing on disk changes: what would be created is
// counted and reported, existing files are only opened for reading.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/util/DriveSpace.h"
#include "shared/config/AudioLoggerOptions.h"

namespace tw {

// One existing file that the options do not use; Object is the group index
// (spool files) or the channel number (archive databases).
struct TUnusedDataFile {
  std::string FileName;
  int Object = 0;
};

// An archive database that could not be opened or validated: its channel's
// archive stays out of the preparation (the other channels go on). Text is
// the report's lines about it, joined; they name the file.
struct TRefusedArchiveFile {
  std::string FileName;
  int Channel = 0;  // 1-based
  std::string Text;
};

// Fill List with one name per wave input (output) device, in device order,
// and return the device count. A device whose name cannot be read keeps its
// place with an empty name, so list index = device id. Without a list: 0.
int GetRecordDeviceNames(std::vector<std::string>* List);
int GetPlayerDeviceNames(std::vector<std::string>* List);

// Bytes of one archive slot and slots of a channel's archive.
int64_t ArchiveSlotSize(TPcmToLameBitRate bitRate, int splitMinutes);
int64_t ArchiveSlotCount(int splitMinutes, int maxDays);
// Slots a new archive database is created with: at least 2400, room for the
// days at the segment length plus a tenth, at most the format's limit.
int32_t NewArchiveDatabaseEntries(int64_t slotCount);

class TReadyLoggerEnv {
 public:
  // Reads the machine's device names once.
  TReadyLoggerEnv();
  ~TReadyLoggerEnv();
  TReadyLoggerEnv(const TReadyLoggerEnv&) = delete;
  TReadyLoggerEnv& operator=(const TReadyLoggerEnv&) = delete;

  // BaseDataPath is the data folder (a missing trailing '/' is added). The
  // working copy of the options is first brought into the logger's ranges
  // (OptionLimits.h). True when every step succeeded and the free space
  // suffices.
  bool ReadyEnv(const std::string& BaseDataPath, const TAudioLoggerOptions& LoggerOptions, bool EstimateOnly);
  // Assigns the adjusted working copy of the options (nothing for nullptr).
  void CopyOptions(TAudioLoggerOptions* ToOptions) const;

  const std::vector<std::string>& LogData() const { return fLogData; }
  // The report as text, every line ended by CR LF.
  std::string LogText() const;
  const TAudioLoggerOptions& FinalOptions() const { return *Options; }
  int RecordDeviceCount() const { return ValidRecordDevices; }
  int ArchiveChannelCount() const { return ValidArchiveChannels; }
  const std::vector<TUnusedDataFile>& UnusedSpoolFiles() const { return fUnusedSpoolFiles; }
  const std::vector<TUnusedDataFile>& UnusedArchiveFiles() const { return fUnusedArchiveFiles; }
  const std::vector<TRefusedArchiveFile>& RefusedArchiveFiles() const { return fRefusedArchiveFiles; }
  const std::vector<std::string>& RecordDeviceNames() const { return WaveInDevices; }
  const std::vector<std::string>& PlayerDeviceNames() const { return WaveOutDevices; }

  // Byte counts of the last run.
  int64_t RequiredBytes() const { return fSpoolRequired + fArchiveRequired; }
  int64_t AllocatedBytes() const { return fSpoolAllocated + fArchiveAllocated; }

  // Stand-in for GetDriveSpace (nullptr restores it).
  void SetDriveSpaceProc(TGetDriveSpaceProc proc);
  // Length of a spool file in minutes (default 300).
  void SetSpoolMinutes(uint16_t minutes) { fSpoolMinutes = minutes; }
  uint16_t SpoolMinutes() const { return fSpoolMinutes; }

 private:
  void AddLog(const std::string& line) { fLogData.push_back(line); }
  bool CheckRecordDevices();
  bool CreateDataPaths();
  bool PrepareSpoolFiles(bool preallocate);
  bool CreateSpoolFile(int g, const std::string& fileName, bool preallocate, uint32_t firstSessionId);
  uint32_t ArchiveSessionId(int g);
  bool PrepareArchiveDatabases();
  bool CreateArchiveDatabase(const std::string& name, const std::string& dataPath, int64_t space,
                             int64_t slotSize, int32_t entries);
  bool ValidateArchiveDatabase(const std::string& name, const std::string& dataPath, int64_t space,
                               int64_t slotSize);
  int64_t UnusedBytes();

  std::vector<std::string> fLogData;
  std::unique_ptr<TAudioLoggerOptions> Options;
  int ValidRecordDevices = 0;
  int ValidArchiveChannels = 0;
  std::vector<std::string> WaveInDevices;
  std::vector<std::string> WaveOutDevices;
  std::vector<TUnusedDataFile> fUnusedSpoolFiles;
  std::vector<TUnusedDataFile> fUnusedArchiveFiles;
  std::vector<TRefusedArchiveFile> fRefusedArchiveFiles;

  std::string fBaseDataPath;
  bool fEstimateOnly = false;
  int64_t fSpoolRequired = 0, fSpoolAllocated = 0;
  int64_t fArchiveRequired = 0, fArchiveAllocated = 0;
  uint16_t fSpoolMinutes = 300;
  TGetDriveSpaceProc fDriveSpace;
};

}  // namespace tw
