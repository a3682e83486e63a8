// The engine's status: the refresh of every group's status (with the GPI
// relays it asks for and the retries of parts that failed), and the status
// thread that runs it while the engine runs.
#include <exception>

#include "platform/time/Clock.h"
#include "service/engine/ArchiveModule.h"
#include "service/engine/PartNames.h"

namespace tw {

namespace {

constexpr uint32_t kStatusPeriodMs = 100;       // between two refreshes of the groups
constexpr uint32_t kStatusThreadSleepMs = 10;  // between two looks of the status thread

std::string EscapedText(const std::exception_ptr& escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Reported all the same, without a text of its own.
    return "unknown failure";
  }
}

}  // namespace

// ---- Status thread ------------------------------------------------------------

void TArchiveModule::StartStatusThread() {
  if (fStatusThread) return;
  {
    std::lock_guard<std::mutex> work(fStatusWorkMutex);
    NextStatusUpdateTime = LastStatusUpdateTime = 0;
  }
  // The status of the parts just started is there before anyone can ask for
  // it: the control server starts after this.
  DoStatusWork();
  fStatusThreadRunning.store(true);
  fStatusThread = std::make_unique<TWorkerThread>();
  TWorkerThread* thread = fStatusThread.get();
  thread->Start(
      [this, thread] {
        while (!thread->Terminated()) {
          DoStatusWork();
          thread->Sleep(kStatusThreadSleepMs);
        }
      },
      [this, thread] {
        // The first failure of a refresh ends the thread; from then on every
        // caller of GetCurrentStatus refreshes the status itself.
        fStatusThreadRunning.store(false);
        if (thread->Escaped())
          Log(TControlLogLevel::Error, "The status refresh ended: " + EscapedText(thread->Escaped()));
      });
}

void TArchiveModule::StopStatusThread() {
  if (!fStatusThread) return;
  fStatusThread->Terminate();
  fStatusThread->WaitFor(fSettings.ThreadStopWaitMs());
  fStatusThread->Join();
  fStatusThread.reset();
  fStatusThreadRunning.store(false);
}

// ---- Refresh ------------------------------------------------------------------

THERelayBoxRelays TArchiveModule::GetGpiOutputs() {
  THERelayBoxRelays result = 0;
  std::shared_lock<std::shared_mutex> lock(StatusMutex);
  for (const TArchiveRecorder& ch : ArchiveChannels) {
    if (!ch.RecordModule || !ch.Enabled) continue;
    result |= GpiRelays(ch.Delay1GPIControMask, ch.LastStatus.DelayPlayer1.Status.GpiData);
    if (ch.DualMonoMode) result |= GpiRelays(ch.Delay2GPIControMask, ch.LastStatus.DelayPlayer2.Status.GpiData);
  }
  return result;
}

void TArchiveModule::DoStatusWork() {
  // One refresh at a time, whoever runs it: the meters and the schedule are
  // not shared between concurrent refreshes.
  std::lock_guard<std::mutex> work(fStatusWorkMutex);
  THERelayBoxRelays relays = GetGpiOutputs();
  if (relays != LastGpiOutputs) {
    LastGpiOutputs = relays;
    fGpiBox.SetRelays(relays);
  }
  uint32_t now = GetClock().TickMs();
  if (!(now >= NextStatusUpdateTime || now < LastStatusUpdateTime)) return;
  NextStatusUpdateTime = now + kStatusPeriodMs;
  LastStatusUpdateTime = now;
  if (fSuperviseArchivers.load()) {
    SuperviseRecorders(now);
    SuperviseArchivers(now);
  }
  std::unique_lock<std::shared_mutex> lock(StatusMutex);
  for (int g = 0; g < kArchiveChannelGroups; ++g) UpdateChannelStatus(g);
}

void TArchiveModule::UpdateChannelStatus(int g) {
  TArchiveRecorder& ch = ArchiveChannels[g];
  if (!ch.RecordModule) return;
  ch.RecordModule->UpdateStatus(TempStatus);
  ch.RecordModule->GetErrorStrings(ch.ErrorStrings);
  TArchiveChannelRecorderStatus& s = ch.LastStatus;
  s.Recorder.Status = TempStatus.Recorder;
  s.Recorder.ErrorString = ch.ErrorStrings.Recorder;
  for (int side = 0; side < kChannelsPerGroup; ++side) {
    DelayPlayerStatus(s, side).Status = TempStatus.Players[side];
    DelayPlayerStatus(s, side).ErrorString = ch.ErrorStrings.Players[side];
    ArchiverStatus(s, side).Status = TempStatus.Archivers[side];
    ArchiverStatus(s, side).ErrorString = ch.ErrorStrings.Archivers[side];
  }
  fRetries.ShowFailures(g, s);
  UpdateChannelMeters(ch);
}

void TArchiveModule::GetCurrentStatus(TArchiveRecorderStatus& status) {
  if (!fStatusThreadRunning.load()) DoStatusWork();
  std::shared_lock<std::shared_mutex> lock(StatusMutex);
  for (int g = 0; g < kArchiveChannelGroups; ++g) status[g] = ArchiveChannels[g].LastStatus;
}

// ---- Retries ------------------------------------------------------------------

void TArchiveModule::SuperviseRecorders(uint32_t now) {
  for (int g = 0; g < kArchiveChannelGroups; ++g) {
    TArchiveRecorder& ch = ArchiveChannels[g];
    TLoggerGroup* m = ch.RecordModule.get();
    if (!m || !ch.Enabled) continue;
    const std::string name = "The " + RecorderName(g);
    for (const TRecorderNote& note : m->TakeRecorderNotes())
      Log(note.Loss || note.Warning ? TControlLogLevel::Warning : TControlLogLevel::Info,
          note.Loss ? name + " reported an error. " + note.Text : name + ": " + note.Text);
    TPartProbe probe;
    probe.Running = [m] { return m->IsLogging(); };
    probe.Worked = [m] { return m->GetLastRecordTime() > 0; };
    probe.ErrorCode = [m] { return m->LastLoggerErrorCode(); };
    probe.ErrorText = [m] {
      TQUVAudioDelayErrorStrings texts;
      m->GetErrorStrings(texts);
      return texts.Recorder;
    };
    probe.TryAgain = [m, &ch] {
      try {
        m->StartLogging(ch.RecordDeviceId, ch.RecordDeviceSampleRate);
        return true;
      } catch (...) {
        // A start that raises is a try that failed; the next one comes in its time.
        return false;
      }
    };
    probe.Recovered = [this, name] { Log(TControlLogLevel::Info, name + " records again."); };
    fRetries.LookAtRecorder(g, now, fSettings.RecorderRetryMs, probe);
  }
}

void TArchiveModule::SuperviseArchivers(uint32_t now) {
  for (int g = 0; g < kArchiveChannelGroups; ++g) {
    TArchiveRecorder& ch = ArchiveChannels[g];
    TLoggerGroup* m = ch.RecordModule.get();
    if (!m || !ch.Enabled) continue;
    for (int j = 0; j < kChannelsPerGroup; ++j) {
      if (!ch.HasArchiver(j)) continue;
      TPartProbe probe;
      probe.Running = [m, j] { return m->IsArchiving(j); };
      probe.Worked = [m, j] { return m->ArchiverArchived(j); };
      probe.ErrorCode = [m, j] { return m->LastArchiverErrorCode(j); };
      probe.ErrorText = [m, j] {
        TQUVAudioDelayErrorStrings texts;
        m->GetErrorStrings(texts);
        return texts.Archivers[j];
      };
      // A start that raises is a try that failed, found at the next look.
      probe.TryAgain = [this, g, j] {
        StartArchiverOf(g, j, nullptr);
        return true;
      };
      probe.Recovered = [this, g, j] {
        Log(TControlLogLevel::Info, "The " + ArchiverName({g, j}) + " archives again.");
      };
      fRetries.LookAtArchiver({g, j}, now, fSettings.ArchiverRetryMs, probe);
    }
  }
}

}  // namespace tw
