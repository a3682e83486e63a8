#pragma once
// The debug log that writes messages as items into news-wire stores: each
// program has its own store, "<log folder><program>/logfile.gxq", and
// messages of kind 1 are also copied into the store all programs share,
// "<log folder>_Global/logfile.gxq".
//
// The process's log folder, computer name and product folder name come in
// through the settings, so the log works over any folder.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "trialbench/newswire/WireFile.h"
#include "trialbench/newswire/WireStructures.h"

namespace tw {

struct TWireDebugLogSettings {
  std::string LogFolder;                   // the shared log folder (ends in '/' or not)
  std::string ProgramName = "trialbench";  // the executable's name without extension
  std::string ComputerName;                // the default source of the messages
  std::string ProductFolderName;           // the Version of every item
  int32_t StoreEntries = 20000;            // size of a store that is created
  int32_t StoreAverageSize = 2048;
};

class TWireDebugLog {
 public:
  static constexpr const char* kLogFileName = "logfile.gxq";
  static constexpr const char* kSharedFolderName = "_Global";

  // Creates whichever of the two stores is missing.
  explicit TWireDebugLog(TWireDebugLogSettings settings);
  ~TWireDebugLog();
  TWireDebugLog(const TWireDebugLog&) = delete;
  TWireDebugLog& operator=(const TWireDebugLog&) = delete;

  // Recreates the stores when the program's store is missing, then logs the
  // message (kind 0, the computer name as source).
  void DebugWrite(std::string_view message);
  // Logs a message (UTF-8): kind 0 into the program's store, kind 1 into
  // that and the shared one. Never throws; a failure loses the message.
  void WriteLog(std::string_view message, int kind, std::string_view source);
  // Creates each missing store under a temporary name and renames it into
  // place without replacing, so a store another program made meanwhile
  // stays and a creation that failed part-way leaves nothing behind.
  void CreateLogFiles();

  const std::string& ProgramLogFile() const { return fProgramLogFile; }
  const std::string& SharedLogFile() const { return fSharedLogFile; }

 private:
  void CreateLogFilesLocked();

  std::mutex fLock;
  TWireDebugLogSettings fSettings;
  std::string fProgramLogFile;
  std::string fSharedLogFile;
  TWireTransferObject fItem;
};

// Creates the store file at path (entries, average size and progress as for
// CreateWireFile) unless it exists: under a temporary name in the same
// folder, renamed into place only when it is complete and never over a file
// that appeared meanwhile. False when there is no store at path afterwards.
bool CreateWireFileAt(const std::string& path, int32_t entries, int32_t averageSize,
                      const TWireCreateProgress& progress = {});

}  // namespace tw
