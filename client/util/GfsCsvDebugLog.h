#pragma once
// The classic player's debug log: time-stamped rows in three small CSV
// files of the product's settings folder, newest row first under a header:
// kind 0 "DebugLog.Csv", kind 1 "Tx.Csv", kind 2 "access.Csv". It is the
// sink of GfsDebugWrite (client/fileshare/GfsDebugLog.h) in the classic
// player and the monitor:
//
//   TGfsDebugLoggerScope debugLog;     // at start-up, for the program's life
//   GfsDebugWrite("Unit.Operation - " + message);
//
// Each row reads and rewrites its whole file (saved atomically); a file
// beyond 5000 lines loses its 100 oldest rows. A negative kind writes
// nothing; another kind forms and reports the row but has no file. No
// failure reaches the caller. Writes from several threads are serialised.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/fileshare/GfsDebugLog.h"

namespace tw {

// The header line of every file.
inline constexpr const char* kGfsDebugLogHeader =
    "\"EventTime\", \"SiteName\", \"UserId\", \"ApplicationId\", \"ClientUserId\", \"ClientApplicationId\", "
    "\"Message\"";
inline constexpr size_t kGfsDebugLogMaxLines = 5000;
inline constexpr size_t kGfsDebugLogTrimLines = 100;

class TGfsDebugLogger final : public TGfsDebugSink {
 public:
  // Folder: where the files go; empty: the settings folder (GetSettingsPath)
  // at each write.
  explicit TGfsDebugLogger(std::string Folder = {});

  void WriteLog(const std::string& Text, int Kind) override;

  // The file of a kind ("" for a kind without one).
  static std::string FileNameOf(int Kind);
  // The Message cell of a text: its lines as one comma-separated list, an
  // item in double quotes (inner ones doubled) when it holds a blank, a
  // comma or a double quote.
  static std::string MessageCell(std::string_view Text);

  // Fired for every row formed (on the writing thread, under the lock).
  std::function<void(TGfsDebugLogger& Sender, const std::string& Row, int Kind)> OnWriteLog;

 private:
  std::string FormRow(std::string_view Text) const;

  std::mutex fLock;
  std::string fFolder;
};

// Installs a TGfsDebugLogger as GfsDebugWrite's sink for the life of a scope.
class TGfsDebugLoggerScope {
 public:
  explicit TGfsDebugLoggerScope(std::string Folder = {});
  ~TGfsDebugLoggerScope();
  TGfsDebugLoggerScope(const TGfsDebugLoggerScope&) = delete;
  TGfsDebugLoggerScope& operator=(const TGfsDebugLoggerScope&) = delete;
  TGfsDebugLogger& Logger() { return *fLogger; }

 private:
  std::shared_ptr<TGfsDebugLogger> fLogger;
};

}  // namespace tw
