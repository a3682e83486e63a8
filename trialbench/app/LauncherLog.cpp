/*
 * Builds the settings of the process's debug log, adapts the log to the file-share code's sink
 * interface and keeps that sink installed while one object lives. Text that comes without a source
 * is written under the computer name taken from the settings.
 */
#include "trialbench/app/LauncherLog.h"

#include "core/Files.h"
#include "client/fileshare/GfsGlobals.h"
#include "platform/store/Folders.h"

namespace tw {

TWireDebugLogSettings LauncherLogSettings() {
  TWireDebugLogSettings s;
  s.LogFolder = GetLogPath();
  const std::string program = ExtractFileName(ProgramPath());
  s.ProgramName = ChangeFileExt(program, "");
  // When nothing is left once the extension is gone, the full file name serves as the program
  // name.
  if (s.ProgramName.empty()) s.ProgramName = program;
  s.ComputerName = GetLocalComputerName();
  s.ProductFolderName = GetProductFolderName();
  return s;
}

TWireDebugSink::TWireDebugSink(const TWireDebugLogSettings& settings)
    : fComputerName(settings.ComputerName), fLog(settings) {}

void TWireDebugSink::WriteLog(const std::string& text, int kind) {
  if (kind == 0)
    fLog.DebugWrite(text);
  else
    fLog.WriteLog(text, kind, fComputerName);
}

void TWireDebugSink::WriteLogFrom(const std::string& text, int kind, const std::string& source) {
  fLog.WriteLog(text, kind, source);
}

TLauncherDebugLog::TLauncherDebugLog(const TWireDebugLogSettings& settings)
    : fSink(std::make_shared<TWireDebugSink>(settings)) {
  SetGfsDebugSink(fSink);
}

TLauncherDebugLog::~TLauncherDebugLog() {
  // Takes away its own sink alone: if another one has been installed since, that one stays.
  if (GfsDebugSink() == fSink) SetGfsDebugSink(nullptr);
}

}  // namespace tw
