#pragma once
// The process-wide debug log of the file-share clients. GfsDebugWrite hands
// a message to the sink the program installed (the classic player's CSV
// logger, the launcher's news-wire log) and does nothing without one; it
// never raises, whatever the sink does. Kinds: 0 the general debug log, 1
// transfers, 2 access; a sink decides what others mean. The form with a
// source names who writes (the launcher's log stores it with the message;
// a sink without sources logs text and kind).
//
//   SetGfsDebugSink(std::make_shared<TMyLog>());   // at start-up
//   GfsDebugWrite("GfsFolderView.FillNodeDone - " + error);
//   SetGfsDebugSink(nullptr);                      // at shut-down
//
// Any thread may write; a sink serialises its own writes.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tw {

class TGfsDebugSink {
 public:
  virtual ~TGfsDebugSink() = default;
  virtual void WriteLog(const std::string& text, int kind) = 0;
  virtual void WriteLogFrom(const std::string& text, int kind, const std::string& source) {
    (void)source;
    WriteLog(text, kind);
  }
};

// Installs the program's sink (nullptr: none). A write in progress keeps the
// sink it began with alive.
void SetGfsDebugSink(std::shared_ptr<TGfsDebugSink> sink);
std::shared_ptr<TGfsDebugSink> GfsDebugSink();
void GfsDebugWrite(const std::string& text, int kind = 0) noexcept;
void GfsDebugWrite(const std::string& text, int kind, const std::string& source) noexcept;

// A sink that keeps what it is given, for tests.
class TGfsMemoryDebugSink final : public TGfsDebugSink {
 public:
  struct Entry {
    std::string Text;
    int Kind = 0;
    std::string Source;  // empty unless written with one
  };
  void WriteLog(const std::string& text, int kind) override;
  void WriteLogFrom(const std::string& text, int kind, const std::string& source) override;
  std::vector<Entry> Entries() const;
  std::vector<std::string> Texts() const;

 private:
  mutable std::mutex fLock;
  std::vector<Entry> fEntries;
};

}  // namespace tw
