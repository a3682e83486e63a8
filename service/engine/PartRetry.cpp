// The engine's retries of recorders and archivers that ended on a failure.
#include "service/engine/PartRetry.h"

#include <algorithm>

namespace tw {

namespace {

// Failing and the failure's text are left alone, so a failed part that is stopped on request still
// shows as failed.
void Request(TPartRetry& r, bool held) {
  r.Held = held;
  r.Trying = false;
}

// A failing part stays failed, with its failure's text, until a try has
// worked: its tries do not make it look back.
void ShowFailure(const TPartRetry& r, TArchiveChannelStatus& status) {
  if (!r.Failing) return;
  status.Status.State = kStateFailed;
  status.Status.LastErrorCode = r.ErrorCode;
  status.ErrorString = r.ErrorText;
}

// At least 1 ms ahead, so that even an interval of 0 puts the try after `now`.
uint32_t NextTry(uint32_t now, uint32_t retryMs) { return now + std::max<uint32_t>(retryMs, 1); }

}  // namespace

bool TPartRetry::Ended(uint32_t now, uint32_t retryMs, int code, const std::string& text) {
  // The time is set only for a new failure or a failed try. Setting it at each look would push the
  // try ahead of `now` forever.
  if (!Failing || Trying) NextTryMs = NextTry(now, retryMs);
  Failing = true;
  Trying = false;
  ErrorCode = code;
  if (!text.empty()) ErrorText = text;
  // The signed difference survives the wrap of the tick: at now = 4294967290 with a try at 5 it is
  // -11, not yet due.
  return static_cast<int32_t>(now - NextTryMs) >= 0;
}

void TPartRetries::RecorderRequested(int group, bool held) {
  std::lock_guard<std::mutex> hold(fLock);
  Request(fRecorders[group], held);
}

void TPartRetries::ArchiverRequested(TChannelRef archiver, bool held) {
  std::lock_guard<std::mutex> hold(fLock);
  Request(fArchivers[archiver.Group][archiver.Side], held);
}

void TPartRetries::LookAtRecorder(int group, uint32_t now, uint32_t retryMs, const TPartProbe& probe) {
  std::lock_guard<std::mutex> hold(fLock);
  Look(fRecorders[group], now, retryMs, probe);
}

void TPartRetries::LookAtArchiver(TChannelRef archiver, uint32_t now, uint32_t retryMs, const TPartProbe& probe) {
  std::lock_guard<std::mutex> hold(fLock);
  Look(fArchivers[archiver.Group][archiver.Side], now, retryMs, probe);
}

void TPartRetries::Look(TPartRetry& r, uint32_t now, uint32_t retryMs, const TPartProbe& probe) {
  if (probe.Running()) {
    // Running alone does not clear the failure: the record is reset only once the part has worked.
    if (r.Failing && probe.Worked()) {
      r = TPartRetry{};
      probe.Recovered();
    }
    return;
  }
  const int code = probe.ErrorCode();
  // No error code means the part did not end on a failure, so there is nothing to retry.
  if (code == kNoErrorCode || r.Held) return;
  if (!r.Ended(now, retryMs, code, probe.ErrorText())) return;
  // Runs with fLock held, and the mutex is not recursive: TryAgain must not reach
  // RecorderRequested or ArchiverRequested, as BeginChannelRecorder and BeginChannelArchiver do.
  if (probe.TryAgain())
    r.Trying = true;
  else
    r.NextTryMs = NextTry(now, retryMs);
}

void TPartRetries::ShowFailures(int group, TArchiveChannelRecorderStatus& status) {
  std::lock_guard<std::mutex> hold(fLock);
  ShowFailure(fRecorders[group], status.Recorder);
  for (int side = 0; side < kChannelsPerGroup; ++side)
    ShowFailure(fArchivers[group][side], ArchiverStatus(status, side));
}

}  // namespace tw
