#include "clipdeck/ui/DeleteFilesThread.h"

#include "core/Files.h"

namespace tw {

bool TFileRemover::Exists(const std::string& path) { return EntryExists(path); }

bool TFileRemover::RemoveFile(const std::string& path) { return DeleteFileAt(path); }

bool TFileRemover::RemoveFolder(const std::string& path) { return RemoveFolderTree(path); }

TDeleteFilesThread::TDeleteFilesThread(const std::string& RootFilePath,
                                       const std::vector<const TSelectedFileInfo*>& aFilesAndFoldersList,
                                       bool AbortOnFailedDelete, std::shared_ptr<TFileRemover> remover)
    : fAbortOnFailedDelete(AbortOnFailedDelete),
      fRootFilePath(RootFilePath),
      fRemover(remover ? std::move(remover) : std::make_shared<TFileRemover>()) {
  for (const TSelectedFileInfo* info : aFilesAndFoldersList) {
    if (!info) continue;
    (info->IsFolder ? fDeleteFoldersNameList : fDeleteFilesNameList).push_back(info->FileName);
  }
}

TDeleteFilesThread::~TDeleteFilesThread() {
  Abort();
  WaitFor();
}

void TDeleteFilesThread::Start(std::function<void()> onTerminate) {
  if (Started()) return;
  fThread = std::thread([this, done = std::move(onTerminate)] {
    Execute();
    try {
      if (done) done();
    } catch (...) {
      // The notice is lost; the owner still joins.
    }
  });
}

void TDeleteFilesThread::WaitFor() {
  if (fThread.joinable()) {
    fThread.join();
    fJoined = true;
  }
}

void TDeleteFilesThread::Execute() {
  // The abort flag starts clear at creation and is left alone here: an
  // owner going away may have set it already.
  fFailedFileDeletes = 0;
  fFailedFolderDeletes = 0;
  // A removal that fails counts, whatever the reason; an entry that is gone
  // counts as removed.
  auto remove = [this](const std::string& name, bool folder) {
    const std::string path = JoinPath(fRootFilePath, name);
    bool removed = false;
    try {
      removed = !fRemover->Exists(path) || (folder ? fRemover->RemoveFolder(path) : fRemover->RemoveFile(path));
    } catch (...) {
      removed = false;
    }
    if (removed) return true;
    ++(folder ? fFailedFolderDeletes : fFailedFileDeletes);
    if (fAbortOnFailedDelete) fAbortDelete = true;
    return false;
  };
  for (const std::string& name : fDeleteFilesNameList) {
    if (fAbortDelete) return;
    remove(name, false);
  }
  for (const std::string& name : fDeleteFoldersNameList) {
    if (fAbortDelete) return;
    remove(name, true);
  }
}

}  // namespace tw
