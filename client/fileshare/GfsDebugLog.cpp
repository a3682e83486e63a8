#include "client/fileshare/GfsDebugLog.h"

namespace tw {

namespace {

std::mutex gSinkLock;
std::shared_ptr<TGfsDebugSink> gSink;

}  // namespace

void SetGfsDebugSink(std::shared_ptr<TGfsDebugSink> sink) {
  std::lock_guard<std::mutex> lock(gSinkLock);
  gSink = std::move(sink);
}

std::shared_ptr<TGfsDebugSink> GfsDebugSink() {
  std::lock_guard<std::mutex> lock(gSinkLock);
  return gSink;
}

void GfsDebugWrite(const std::string& text, int kind) noexcept {
  try {
    if (auto sink = GfsDebugSink()) sink->WriteLog(text, kind);
  } catch (...) {
    // The debug log never fails its caller: a sink that fails loses the line.
  }
}

void GfsDebugWrite(const std::string& text, int kind, const std::string& source) noexcept {
  try {
    if (auto sink = GfsDebugSink()) sink->WriteLogFrom(text, kind, source);
  } catch (...) {
    // The debug log never fails its caller: a sink that fails loses the line.
  }
}

void TGfsMemoryDebugSink::WriteLog(const std::string& text, int kind) {
  std::lock_guard<std::mutex> lock(fLock);
  fEntries.push_back({text, kind, {}});
}

void TGfsMemoryDebugSink::WriteLogFrom(const std::string& text, int kind, const std::string& source) {
  std::lock_guard<std::mutex> lock(fLock);
  fEntries.push_back({text, kind, source});
}

std::vector<TGfsMemoryDebugSink::Entry> TGfsMemoryDebugSink::Entries() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fEntries;
}

std::vector<std::string> TGfsMemoryDebugSink::Texts() const {
  std::lock_guard<std::mutex> lock(fLock);
  std::vector<std::string> out;
  for (const auto& e : fEntries) out.push_back(e.Text);
  return out;
}

}  // namespace tw
