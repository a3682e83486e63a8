// The start and stop of one part of a channel group (its recorder, an
// archiver, a delayed player), each with its wait.
#include <exception>

#include "platform/thread/WorkerThread.h"
#include "platform/time/Clock.h"
#include "service/engine/ArchiveModule.h"
#include "service/engine/PartNames.h"

namespace tw {

namespace {

// How long a start that does not wait lets a running archiver end first.
constexpr uint32_t kArchiverRestartPauseMs = 100;

}  // namespace

// Polls `done` until it holds or the wait runs out. With startWait the wait also ends when
// StopWanted() turns true, so a stop of the engine is not held up by a slow start; waits for a
// part to end pass no such condition and may take the full time.
bool TArchiveModule::AwaitPart(const std::function<bool()>& done, bool startWait) {
  std::function<bool()> stop;
  if (startWait) stop = [this] { return StopWanted(); };
  return sync::WaitUntil(done, fSettings.StartWaitMs(), fSettings.PollMs, stop);
}

// Returns one result per start, in the order given. An outcome function answers nullopt while its
// part is undecided; called with true, it has to give a value.
std::vector<bool> TArchiveModule::AwaitStarts(const std::vector<TStartOutcome>& starts) {
  // One wait for all of them: each has the whole wait, and the waits do not
  // add up part by part.
  std::vector<std::optional<bool>> outcomes(starts.size());
  AwaitPart(
      [&] {
        bool pending = false;
        for (size_t k = 0; k < starts.size(); ++k)
          if (!outcomes[k]) {
            // A settled outcome is kept and not asked for again, so a part that fails later in the
            // same wait still counts as started. The loop runs on past undecided parts, so each
            // pass asks all that are open.
            outcomes[k] = starts[k](false);
            pending = pending || !outcomes[k];
          }
        return !pending;
      },
      true);
  std::vector<bool> started(starts.size());
  // Parts still open when the wait ended are asked a last time. The result is dereferenced
  // unchecked, which is why an outcome must not return nullopt here.
  for (size_t k = 0; k < starts.size(); ++k) started[k] = outcomes[k] ? *outcomes[k] : *starts[k](true);
  return started;
}

// ---- Recorders ----------------------------------------------------------------

bool TArchiveModule::IsChannelRecording(int g) {
  if (!ValidGroup(g) || !ArchiveChannels[g].RecordModule) return false;
  return ArchiveChannels[g].RecordModule->IsLogging();
}

// Asks for the start without waiting for it: true means only that StartLogging did not throw. A
// recorder that is already logging is left alone and gives false.
bool TArchiveModule::BeginChannelRecorder(int g) {
  if (!ValidGroup(g)) return false;
  TArchiveRecorder& ch = ArchiveChannels[g];
  TLoggerGroup* m = ch.RecordModule.get();
  if (!m || !ch.Enabled || m->IsLogging()) return false;
  // Lifts the hold of an earlier stop before the start, so that a failure of this start can be
  // retried. A request refused above leaves the hold as it was.
  fRetries.RecorderRequested(g, false);
  try {
    m->StartLogging(ch.RecordDeviceId, ch.RecordDeviceSampleRate);
  } catch (const std::exception& e) {
    Log(TControlLogLevel::Error, "The " + RecorderName(g) + " did not start: " + e.what());
    return false;
  }
  return true;
}

// The function keeps the bare module pointer, so the group's RecordModule must stay in place until
// the wait is over. It settles as soon as the recorder logs or has an error code; on the last
// call, not logging means not started.
TArchiveModule::TStartOutcome TArchiveModule::RecorderOutcome(int g) {
  TLoggerGroup* m = ArchiveChannels[g].RecordModule.get();
  return [m](bool last) -> std::optional<bool> {
    if (last || m->IsLogging() || m->LastLoggerErrorCode() != kNoErrorCode) return m->IsLogging();
    return std::nullopt;
  };
}

bool TArchiveModule::StartChannelRecorder(int g, bool wait) {
  if (!BeginChannelRecorder(g)) return false;
  // Without the wait, one poll interval is given for an early error to show. True then means no
  // error so far, not that the recorder is recording.
  if (!wait) {
    GetClock().SleepMs(fSettings.PollMs);
    return ArchiveChannels[g].RecordModule->LastLoggerErrorCode() == kNoErrorCode;
  }
  return AwaitStarts({RecorderOutcome(g)})[0];
}

void TArchiveModule::StopChannelRecorder(int g, bool wait) {
  if (!ValidGroup(g)) return;
  // Stopped on request: no more tries until it is started again.
  fRetries.RecorderRequested(g, true);
  TLoggerGroup* m = ArchiveChannels[g].RecordModule.get();
  // The hold is set before this return on purpose: a recorder that ended on a failure is not
  // logging, yet its retries have to stop too.
  if (!m || !m->IsLogging()) return;
  m->StopLogging();
  // The wait can run out with the recorder still logging, and the caller is not told.
  if (wait) AwaitPart([m] { return !m->IsLogging(); }, false);
}

// ---- Archivers ----------------------------------------------------------------

bool TArchiveModule::StartArchiverOf(int g, int j, std::string* error) {
  // Checks neither g, j nor the module; the caller must have done so. Exceptions end here and
  // become false, with the reason in `error` if one was passed.
  TArchiveRecorder& ch = ArchiveChannels[g];
  TLoggerGroup* m = ch.RecordModule.get();
  try {
    if (ch.DualMonoMode) {
      m->SetArchiveIndexFile(j, ch.ArchiveFileName(j));
      m->StartArchiver(j, j == 0 ? frm_MONO_LEFT : frm_MONO_RIGHT);
    } else {
      // A stereo group has a single archive, so index 0 is used whatever j is.
      m->SetArchiveIndexFile(0, ch.ArchiveFileName1);
      m->StartArchiver(0, frm_STEREO);
    }
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  } catch (...) {
    // Reported as a start that failed, with this for its reason.
    if (error) *error = "unknown failure";
  }
  return false;
}

// Unlike a recorder, an archiver that is already running is stopped and started again rather than
// refused.
bool TArchiveModule::BeginChannelArchiver(int g, int j, bool wait) {
  if (!ValidGroup(g) || !ValidSide(j)) return false;
  TArchiveRecorder& ch = ArchiveChannels[g];
  TLoggerGroup* m = ch.RecordModule.get();
  if (!m || !ch.Enabled || !ch.HasArchiver(j)) return false;
  if (m->IsArchiving(j)) {
    StopChannelArchiver(g, j, wait);
    if (!wait) GetClock().SleepMs(kArchiverRestartPauseMs);
  }
  // Has to follow the restart's StopChannelArchiver, which sets the hold: the other way round, the
  // new run would be held and not retried after a failure.
  fRetries.ArchiverRequested({g, j}, false);
  std::string error;
  if (!StartArchiverOf(g, j, &error)) {
    Log(TControlLogLevel::Error, "The " + ArchiverName({g, j}) + " did not start: " + error);
    return false;
  }
  return true;
}

TArchiveModule::TStartOutcome TArchiveModule::ArchiverOutcome(int g, int j) {
  TLoggerGroup* m = ArchiveChannels[g].RecordModule.get();
  // Started once it archives and has read its first block.
  return [m, j](bool last) -> std::optional<bool> {
    if (m->GetArchiverTimeStatus(j) > 0 && m->IsArchiving(j))
      return m->LastArchiverErrorCode(j) == kNoErrorCode;
    // An error code settles the start as failed at once, without using up the rest of the wait.
    if (last || m->LastArchiverErrorCode(j) != kNoErrorCode) return false;
    return std::nullopt;
  };
}

bool TArchiveModule::StartChannelArchiver(int g, int j, bool wait) {
  if (!BeginChannelArchiver(g, j, wait)) return false;
  // Asked right after the start, with no pause, so true only means that no error has shown yet.
  if (!wait) return ArchiveChannels[g].RecordModule->LastArchiverErrorCode(j) == kNoErrorCode;
  return AwaitStarts({ArchiverOutcome(g, j)})[0];
}

// As with the recorder, the hold is set even if the archiver is not running, which ends the
// retries of a failed one.
void TArchiveModule::StopChannelArchiver(int g, int j, bool wait) {
  if (!ValidGroup(g) || !ValidSide(j)) return;
  // Stopped on request: no more tries until it is started again.
  fRetries.ArchiverRequested({g, j}, true);
  TLoggerGroup* m = ArchiveChannels[g].RecordModule.get();
  if (!m || !m->IsArchiving(j)) return;
  m->StopArchiver(j);
  if (wait) AwaitPart([m, j] { return !m->IsArchiving(j); }, false);
}

// ---- Delayed players ----------------------------------------------------------

bool TArchiveModule::StartChannelPlayer(int g, int j, bool wait) {
  if (!ValidGroup(g) || !ValidSide(j)) return false;
  TArchiveRecorder& ch = ArchiveChannels[g];
  TLoggerGroup* m = ch.RecordModule.get();
  // Players have no part in fRetries: a start that fails here is logged and not repeated by it.
  if (!m || !ch.Enabled || ch.SpoolFileName.empty()) return false;
  if (m->IsPlaying(j)) {
    StopChannelPlayer(g, j, wait);
    if (!wait) GetClock().SleepMs(fSettings.PollMs);
  }
  // Stereo plays both sides with the first delay. In dual mono each player blanks the other
  // channel's side and takes its own delay: with delays of 50000000 and 70000000, j = 1 blanks the
  // left and plays 7 s late.
  TFifoReaderMode mode = frm_STEREO;
  int64_t delay = ch.DelayPlayerDelay1;
  if (ch.DualMonoMode) {
    mode = j == 0 ? frm_BLANK_RIGHT : frm_BLANK_LEFT;
    delay = j == 0 ? ch.DelayPlayerDelay1 : ch.DelayPlayerDelay2;
  }
  try {
    m->StartPlayer(j, ch.DelayPlayerDeviceId, delay, mode);
  } catch (const std::exception& e) {
    Log(TControlLogLevel::Error, "The " + DelayPlayerName({g, j}) + " did not start: " + e.what());
    return false;
  }
  if (!wait) return m->LastPlayerErrorCode(j) == kNoErrorCode;
  // An error ends the wait early, but the result comes from IsPlaying alone, so a wait that ran
  // out also gives false.
  AwaitPart([m, j] { return m->IsPlaying(j) || m->LastPlayerErrorCode(j) != kNoErrorCode; }, true);
  return m->IsPlaying(j);
}

void TArchiveModule::StopChannelPlayer(int g, int j, bool wait) {
  if (!ValidGroup(g) || !ValidSide(j)) return;
  TLoggerGroup* m = ArchiveChannels[g].RecordModule.get();
  if (!m || !m->IsPlaying(j)) return;
  m->StopPlayer(j);
  if (wait)
    AwaitPart([m, j] { return !m->IsPlaying(j); }, false);
  else
    GetClock().SleepMs(fSettings.PollMs);
}

}  // namespace tw
