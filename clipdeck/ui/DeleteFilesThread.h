#pragma once
// The file browser's deletion on a thread of its own: the names of the
// checked files and folders are copied in at creation, the thread removes
// them below its root folder (files first, then folders with everything
// inside) and counts what it could not remove. The browser owns the thread,
// starts it, gets its end notice and joins it; the counters are read after
// the join. Removal goes through a remover, so tests can make one fail.
//
//   TDeleteFilesThread t(folder, entries, false);
//   t.Start([post] { post([] { /* on the UI thread: t.WaitFor(), read the counters */ }); });
//
// No Qt here.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/time/Clock.h"

namespace tw {

// One entry of a browser listing.
struct TSelectedFileInfo {
  std::string FileName;  // without the folder
  int64_t FileSize = 0;
  DayTime FileModifiedDate = 0;  // the last write, local time
  bool IsFolder = false;
};

// How the thread removes entries; symbolic links are never followed.
class TFileRemover {
 public:
  virtual ~TFileRemover() = default;
  // Something of that name is there (a link counts as itself).
  virtual bool Exists(const std::string& path);
  virtual bool RemoveFile(const std::string& path);
  // The folder and everything inside.
  virtual bool RemoveFolder(const std::string& path);
};

class TDeleteFilesThread {
 public:
  TDeleteFilesThread(const std::string& RootFilePath, const std::vector<const TSelectedFileInfo*>& aFilesAndFoldersList,
                     bool AbortOnFailedDelete, std::shared_ptr<TFileRemover> remover = nullptr);
  // Stops the run after the entry in hand and joins the thread.
  ~TDeleteFilesThread();
  TDeleteFilesThread(const TDeleteFilesThread&) = delete;
  TDeleteFilesThread& operator=(const TDeleteFilesThread&) = delete;

  // Runs the body on a new thread; onTerminate runs on that thread as its
  // last act (it must not free this object). Once only.
  void Start(std::function<void()> onTerminate);
  // Asks the run to stop before the next entry.
  void Abort() { fAbortDelete = true; }
  // Joins the thread (at once when it was never started or is joined).
  void WaitFor();
  bool Started() const { return fThread.joinable() || fJoined; }

  // Read after WaitFor.
  int32_t FailedFileDeletes() const { return fFailedFileDeletes; }
  int32_t FailedFolderDeletes() const { return fFailedFolderDeletes; }
  bool Aborted() const { return fAbortDelete; }
  const std::vector<std::string>& DeleteFilesNameList() const { return fDeleteFilesNameList; }
  const std::vector<std::string>& DeleteFoldersNameList() const { return fDeleteFoldersNameList; }
  const std::string& RootFilePath() const { return fRootFilePath; }

  // The body, on the calling thread (the thread runs it).
  void Execute();

 private:
  std::atomic<bool> fAbortDelete{false};
  const bool fAbortOnFailedDelete;
  std::vector<std::string> fDeleteFilesNameList;
  std::vector<std::string> fDeleteFoldersNameList;
  int32_t fFailedFileDeletes = 0;
  int32_t fFailedFolderDeletes = 0;
  const std::string fRootFilePath;
  const std::shared_ptr<TFileRemover> fRemover;
  std::thread fThread;
  bool fJoined = false;
};

}  // namespace tw
