/*
 * Files debug messages as items in news-wire stores on disk. A store is first built under a
 * temporary name and moved into place when complete. A message then goes through one reused item,
 * which is filled in and posted under the log's mutex. DebugWrite looks for the program's store
 * first and hands over to WriteLog, which takes the same non-recursive mutex, so DebugWrite has to
 * give up its own lock before that call.
 */
#include "trialbench/newswire/WireDebugLog.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/BlockFile.h"
#include "core/Files.h"
#include "core/TextCodec.h"
#include "trialbench/newswire/WireFile.h"
#include "trialbench/newswire/WirePostApi.h"
#include "platform/time/DateFormat.h"

namespace tw {

bool CreateWireFileAt(const std::string& path, int32_t entries, int32_t averageSize,
                      const TWireCreateProgress& progress) {
  if (FileExists(path)) return true;
  const std::string folder = ExtractFileDir(path);
  if (!folder.empty() && !ForceDirectories(folder)) return false;
  // The temporary file shares the target's folder because a rename cannot cross file systems.
  // mkstemp replaces the six X's in place, so temp holds the real name afterwards.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  ::close(fd);
  bool done = false;
  {
    TBlockFile file;
    if (file.Open(temp, TBlockFile::Mode::ReadWrite)) {
      // CreateWireFile returns a byte count or a negative code, so only a result above 0 is
      // success. The sync comes before the rename, so the final name does not appear before the
      // contents are on disk.
      done = CreateWireFile(&file, entries, averageSize, progress) > 0 && ::fsync(file.Fd()) == 0;
      ::fchmod(file.Fd(), 0644);
    }
  }
  // A store another program created meanwhile wins.
  if (done) done = RenameNoReplace(temp, path) || errno == EEXIST;
  ::unlink(temp.c_str());
  return done && FileExists(path);
}

TWireDebugLog::TWireDebugLog(TWireDebugLogSettings settings) : fSettings(std::move(settings)) {
  const std::string folder = IncludeTrailingSlash(fSettings.LogFolder);
  fProgramLogFile = folder + fSettings.ProgramName + "/" + kLogFileName;
  fSharedLogFile = folder + kSharedFolderName + "/" + kLogFileName;
  CreateLogFiles();
}

TWireDebugLog::~TWireDebugLog() {
  std::lock_guard<std::mutex> guard(fLock);
  fProgramLogFile.clear();
  fSharedLogFile.clear();
}

void TWireDebugLog::CreateLogFiles() {
  std::lock_guard<std::mutex> guard(fLock);
  CreateLogFilesLocked();
}

// The caller holds fLock; locking it again here would deadlock.
void TWireDebugLog::CreateLogFilesLocked() {
  for (const std::string* path : {&fProgramLogFile, &fSharedLogFile})
    if (!FileExists(*path)) CreateWireFileAt(*path, fSettings.StoreEntries, fSettings.StoreAverageSize);
}

void TWireDebugLog::DebugWrite(std::string_view message) {
  try {
    {
      std::lock_guard<std::mutex> guard(fLock);
      if (!FileExists(fProgramLogFile)) CreateLogFilesLocked();
    }
    WriteLog(message, 0, fSettings.ComputerName);
  } catch (...) {
    // A debug line that cannot be filed is dropped: the log never fails its caller.
  }
}

void TWireDebugLog::WriteLog(std::string_view message, int kind, std::string_view source) {
  try {
    std::lock_guard<std::mutex> guard(fLock);
    // Kinds 0 and 1 become departments 1 and 2. The shift keeps them off 0, which PostItemToFile
    // replaces with 63, and the test for the shared store below relies on the 2.
    fItem.SetDeptCode(static_cast<uint8_t>(kind + 1));
    fItem.SetPriorityCode(49);
    const std::string body = Utf8ToCp1252(message);
    if (!body.empty())
      fItem.SetKeyWords(MakeKeyWordLine(body));
    else
      fItem.SetKeyWords(
          MakeKeyWordLine(Utf8ToCp1252("Log " + FormatDateTime("DDDD HH-NN", UtcToLocal(GetClock().NowDays())))));
    fItem.SetVersion(Utf8ToCp1252(fSettings.ProductFolderName));
    fItem.SetBody(body);
    fItem.SetDate(UtcToLocal(GetClock().NowDays()));
    fItem.SetSource(Utf8ToCp1252(source));
    PostItemToFile(fProgramLogFile, &fItem, true);
    if (fItem.DeptCode() == 2) PostItemToFile(fSharedLogFile, &fItem, true);
  } catch (...) {
    // As in DebugWrite: a line that cannot be filed is dropped.
  }
}

}  // namespace tw
