#pragma once
// The launcher's debug log: one news-wire log for the process, in the log
// folder of the client data folders, installed as the sink of GfsDebugWrite
// for as long as a TLauncherDebugLog lives.
//
//   GfsDebugWrite(text)                the log's DebugWrite: the stores are
//                                      recreated when missing, kind 0, the
//                                      computer name as source
//   GfsDebugWrite(text, kind)          WriteLog(text, kind, computer name)
//   GfsDebugWrite(text, kind, source)  WriteLog(text, kind, source)
#include <memory>
#include <string>

#include "client/fileshare/GfsDebugLog.h"
#include "trialbench/newswire/WireDebugLog.h"

namespace tw {

// The settings of this process's log: the log folder (GetLogPath()), the
// executable's name without extension, the computer name and the product
// folder name.
TWireDebugLogSettings LauncherLogSettings();

class TWireDebugSink final : public TGfsDebugSink {
 public:
  explicit TWireDebugSink(const TWireDebugLogSettings& settings);
  void WriteLog(const std::string& text, int kind) override;
  void WriteLogFrom(const std::string& text, int kind, const std::string& source) override;
  TWireDebugLog& Log() { return fLog; }

 private:
  std::string fComputerName;
  TWireDebugLog fLog;
};

// Creates the log (and whichever store is missing) and installs it; the
// destructor removes it again (a write in progress finishes first).
class TLauncherDebugLog {
 public:
  explicit TLauncherDebugLog(const TWireDebugLogSettings& settings = LauncherLogSettings());
  ~TLauncherDebugLog();
  TLauncherDebugLog(const TLauncherDebugLog&) = delete;
  TLauncherDebugLog& operator=(const TLauncherDebugLog&) = delete;
  TWireDebugLog& Log() { return fSink->Log(); }

 private:
  std::shared_ptr<TWireDebugSink> fSink;
};

}  // namespace tw
