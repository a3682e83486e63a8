/*
 * Runs a logger engine and an optional alarm relay box from one service loop. ServiceCreate makes
 * the engine, ServiceStart only arms the start, and the ticks of ServiceExecute wait for a sound
 * input device before StartLogger loads the options, starts the box and then the engine. Later
 * ticks compare the engine's status with the previous one, send changed alarms to the relays and
 * act on inputs that have settled. The box thread reports its end through atomics, a text under a
 * mutex and an event, and the service side joins it. Stop requests and a loop that ends by itself
 * both go through StopLogger, which also undoes a start that got only part of the way.
 */
#include "service/app/TapewardenService.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "platform/audio/AudioDevice.h"
#include "platform/store/Folders.h"
#include "platform/store/RegistryStore.h"
#include "platform/time/Clock.h"
#include "service/app/AlarmWord.h"
#include "service/commands/EngineCommandHost.h"
#include "service/engine/ArchiveModule.h"
#include "shared/config/ChannelRef.h"
#include "core/Files.h"
#include "core/Numbers.h"

namespace tw {

namespace {

const char* const kEventSourceKey = "SYSTEM/CurrentControlSet/Services/Eventlog/Application/TapewardenService";
const char* const kServiceKey = "SYSTEM/CurrentControlSet/Services/TapewardenService";

// One poll of RelayBoxStopPolls.
constexpr uint32_t kRelayBoxStopPollMs = 10;

// A waiting player counts as active, so an input that is held does not start it a second time and
// one that is released stops it.
bool PlayerActive(int32_t state) { return state == kStateRunning || state == kStateWaiting; }

}  // namespace

int SilenceThresholdPeak(int levelDb, int fullScale) {
  // Levels of 0 dB and above are capped at full scale, so the result does not exceed the peak
  // range for them.
  if (levelDb >= 0) return fullScale;
  // Converts dB to an amplitude ratio, 10^(dB/20): -20 dB on a scale of 32767 is 3276.7, which
  // rounds to 3277.
  return static_cast<int>(RoundHalfEven(fullScale * std::exp(std::log(10.0) * levelDb / 20.0)));
}

ServiceIdentity TapewardenIdentity() {
  ServiceIdentity id;
  id.name = kTapewardenServiceName;
  id.displayName = kTapewardenDisplayName;
  id.description = kTapewardenDescription;
  id.startType = ServiceStartType::Automatic;
  id.allowStop = true;
  id.waitHintMs = 5000;
  // The installed service finds the same folders and sound devices.
  for (const char* v : {"TAPEWARDEN_AUDIO", "TAPEWARDEN_AUDIO_CONFIG", "TAPEWARDEN_EVENT_LOG_FILE",
                        "TAPEWARDEN_TEST_SETTLE_MS", "TAPEWARDEN_TEST_SPOOL_MINUTES", "TAPEWARDEN_TEST_SEGMENT_MINUTES",
                        "TAPEWARDEN_TEST_ARCHIVER_RETRY_MS",
                        "TAPEWARDEN_TEST_DEVICE_WAIT_TICKS"})
    id.installEnvironment.emplace_back(v);
  return id;
}

TTapewardenServiceSettings TTapewardenServiceSettings::FromEnvironment() {
  TTapewardenServiceSettings s;
  if (const char* v = std::getenv("TAPEWARDEN_TEST_DEVICE_WAIT_TICKS")) {
    int n = StrToIntDef(v, s.DeviceWaitTicks);
    // Text that is no number comes back as the default, and a number below 1 is ignored: "0"
    // leaves the wait at 600 ticks.
    if (n >= 1) s.DeviceWaitTicks = n;
  }
  return s;
}

TTapewardenService::TTapewardenService(TTapewardenServiceSettings settings)
    : ServiceBase(TapewardenIdentity()), fSettings(std::move(settings)) {}

TTapewardenService::~TTapewardenService() {
  try {
    if (RelayBoxThread) {
      // The done notice captures this service, so it is detached before the box is told to end and
      // its thread joined.
      RelayBoxThread->SetOnThreadDone(nullptr);
      RelayBoxThread->Terminate();
    }
    RelayBoxThread.reset();
    // Joins the boxes that StopLogger gave up waiting for; this can block until their threads end.
    fAbandonedBoxes.clear();
    ArchiveModule.reset();  // stops whatever the engine still runs
  } catch (...) {
    // Nothing may leave a destructor; whatever the engine could not stop
    // ends with the process, which ends after the service.
  }
}

void TTapewardenService::SetPaths() {
  // The trailing slash is needed because the configuration file's name is appended to this path as
  // it is.
  fBaseDataPath = IncludeTrailingSlash(fSettings.BaseDataPath.empty() ? ProgramFolder() : fSettings.BaseDataPath);
  fConfigFileName = fBaseDataPath + kLoggerConfigFileName;
}

void TTapewardenService::ServiceCreate() {
  RelayBoxThread.reset();
  GPIControlFailedToActivate = ReportedGPIControlFailed = ReportedGPIControlLost = false;
  AlarmControlFailedToActivate = ReportedAlarmControlFailed = false;
  // An engine from the factory is used as it comes: the client commands, the log hook and the stop
  // hook below are set up only for the default engine.
  if (fSettings.EngineFactory) {
    ArchiveModule = fSettings.EngineFactory();
  } else {
    auto engine = std::make_unique<TArchiveModule>();
    UseClientCommands(*engine);
    engine->SetOnLog([this](TControlLogLevel level, const std::string& text) {
      EventType type = level == TControlLogLevel::Error     ? EventType::Error
                       : level == TControlLogLevel::Warning ? EventType::Warning
                                                            : EventType::Information;
      LogMessage(text, type, kCategoryService, kIdService);
    });
    // A stop asked for during the start does not wait for the start's waits.
    engine->SetStopWanted([this] { return StopRequested(); });
    ArchiveModule = std::move(engine);
  }
  SetPaths();
  fLoggerRunning = fWantToStartLogger = fShutdownRequested = false;
  LastStatusUpdate = 0;
  fFirstEvaluation = true;
}

void TTapewardenService::ServiceStart(bool& started) {
  RelayBoxThread.reset();
  started = true;
  fShutdownRequested = false;
  GPIControlFailedToActivate = ReportedGPIControlFailed = ReportedGPIControlLost = false;
  AlarmControlFailedToActivate = ReportedAlarmControlFailed = false;
  fLoggerRunning = false;
  // Only arms the start. LoopTick does the work once a sound input device is there, so a start
  // that fails shows up later, as the end of the loop, and not in started.
  fWantToStartLogger = true;
}

void TTapewardenService::ServiceExecute() {
  TServiceLoopState state;
  // The wait comes from the settings, since the state's own default is a fixed 600.
  state.DeviceWaitCounter = fSettings.DeviceWaitTicks;
  SetPaths();
  while (!Terminated() && !fShutdownRequested) {
    if (!LoopTick(state)) break;
    // A request ends the wait for the next tick: a stop begins at once.
    WaitForRequest(fSettings.TickMs);
    ProcessRequests(false);
  }
  // StopOnRequest sets this flag and has then already run StopLogger, so a requested stop keeps
  // its exit code and is not taken down twice.
  if (!fStopRequested) {
    // The loop ended without a stop request: take down what was started and
    // tell the service manager that the service failed.
    StopLogger();
    SetExitCode(1);
  }
}

bool TTapewardenService::LoopTick(TServiceLoopState& st) {
  // Comes first, so the rest of the tick sees no box whose thread has already announced its end.
  ReapRelayBox();
  if (fLoggerRunning) {
    UpdateAlarmWord(st.AlarmWord);
    // Relays are sent only when the word changes. Both words begin at 0, so nothing is sent until
    // the first alarm comes up.
    if (st.AlarmWord != st.LastAlarmWordSent) {
      st.LastAlarmWordSent = st.AlarmWord;
      if (RelayBoxThread) RelayBoxThread->SetRequestedRelayBoxRelays(AlarmsToRelays(st.AlarmWord));
    }
    if (RelayBoxThread) SampleControlInputs(st);
    return true;
  }
  // Reached without a pending start only when the logger is neither running nor wanted; the loop
  // then just idles.
  if (!fWantToStartLogger) return true;
  int devices = fSettings.InputDeviceCount ? fSettings.InputDeviceCount()
                                           : static_cast<int>(audio::GetInputDeviceNames().size());
  if (devices >= 1) {
    st.DeviceWaitCounter = fSettings.DeviceWaitTicks;
    // StartLogger clears the wish to start, so there is one attempt, and its failure ends the
    // loop.
    return StartLogger();
  }
  if (!st.WaitingReported) {
    st.WaitingReported = true;
    LogMessage(kMsgWaitingForDevices, EventType::Warning, kCategoryService, kIdService);
  }
  // The counter drops once per tick without a device: 600 ticks of 50 ms give up after about 30
  // seconds, and the false returned makes ServiceExecute end with exit code 1.
  if (--st.DeviceWaitCounter < 1) {
    LogMessage(kMsgNoDevices, EventType::Error, kCategoryService, kIdService);
    return false;
  }
  return true;
}

void TTapewardenService::SampleControlInputs(TServiceLoopState& st) {
  // Inputs act once they have held for StableInputTicks ticks.
  THERelayBoxInputs inputs = RelayBoxThread->GetShadowRelayBoxInputs();
  // Any change starts the count again, so a bouncing contact never gets as far as an action.
  if (inputs != st.LastSampledInputs) {
    st.StableTicks = 0;
    st.LastSampledInputs = inputs;
    return;
  }
  // With 10 ticks of 50 ms, a new value is acted on about half a second after it was first seen.
  if (++st.StableTicks < fSettings.StableInputTicks) return;
  // Holding inputs are acted on once per change. The acted value begins at 0, so inputs that are
  // off at the start trigger nothing.
  if (st.LastSampledInputs != st.LastActedInputs) {
    st.LastActedInputs = st.LastSampledInputs;
    ActOnControlInputs(st.LastActedInputs);
  }
  st.StableTicks = 0;
}

bool TTapewardenService::StartLogger() {
  fWantToStartLogger = false;
  try {
    if (!InitSetupOptions()) return false;
    // Set before the call, so that StopLogger also takes down an engine that returned false or
    // threw half-way.
    fEngineStarted = true;
    if (!ArchiveModule->StartLoggerEngine()) return false;
  } catch (const std::exception& e) {
    LogMessage(std::string(kMsgUnableToInitialize) + e.what(), EventType::Error, kCategoryService, kIdService);
    return false;
  } catch (...) {
    LogMessage(std::string(kMsgUnableToInitialize) + "unknown error", EventType::Error, kCategoryService,
               kIdService);
    return false;
  }
  fLoggerRunning = true;
  LastStatusUpdate = NextStatusUpdate = 0;
  // Makes the next tick take a fresh baseline status instead of comparing with one from an earlier
  // run.
  fFirstEvaluation = true;
  return true;
}

bool TTapewardenService::InitSetupOptions() {
  if (!FileExists(fConfigFileName)) {
    // Something that is there but no regular file (a FIFO, a link to a
    // device) is named with the reason it is not read.
    struct stat st {};
    std::string why;
    // lstat does not follow links, so a link whose target is missing also counts as something that
    // is there and gets its reason logged; a path with nothing at it gets the plain message.
    if (::lstat(fConfigFileName.c_str(), &st) == 0 && !ReadRegularFile(fConfigFileName, kStartupFileLimit, &why))
      LogMessage(std::string(kMsgNoConfigFile) + " " + why, EventType::Error, kCategoryService, kIdService);
    else
      LogMessage(kMsgNoConfigFile, EventType::Error, kCategoryService, kIdService);
    return false;
  }
  try {
    LogMessage(kMsgWorkingPath + fBaseDataPath, EventType::Information, kCategoryService, kIdService);
    // Has to come before the options are read below, because the relay map and the box's port are
    // taken from what it loads.
    if (!ArchiveModule->InitLoggerEngine(fConfigFileName, fBaseDataPath)) {
      LogMessage("Unable to initialize the QUV audio logger service, see startup file \"" +
                     ExtractFileName(TArchiveModule::StartupReportFileName(fConfigFileName)) +
                     "\" in service directory!",
                 EventType::Error, kCategoryService, kIdService);
      return false;
    }
    TAudioLoggerOptions& options = ArchiveModule->Options();
    RelayAlarms = options.RelayAlarmGroups();
    if (!options.AlarmBoxComPort().empty()) {
      // Cleared before the new box runs: an event still set from an earlier box would make
      // ReapRelayBox drop the new one at the next tick.
      fAlarmBoxEnded.Reset();
      fAlarmBoxLost = false;
      auto box = std::make_unique<THERelayBoxThread>(options.AlarmBoxComPort(), TRelayBoxIdList{1, 2, 3, 4},
                                                     options.AlarmBoxType(), Com_br9600, fSettings.RelayBoxTiming);
      if (fSettings.RelayBoxPortResolver) box->SetPortResolver(fSettings.RelayBoxPortResolver);
      // Set before Run, since the thread may end at once, for example when its port cannot be
      // opened, and the notice would then be missed.
      box->SetOnThreadDone([this](THERelayBoxThread& sender) { AlarmBoxThreadDone(sender); });
      box->Run();
      RelayBoxThread = std::move(box);
      LogMessage("QUV audio logger service started alarm control. The alarm control port is \"" +
                     options.AlarmBoxComPort() + "\". Alarm IO device is \"" +
                     THERelayBoxThread::BoxTypeText(options.AlarmBoxType()) + "\".",
                 EventType::Information, kCategoryService, kIdService);
    }
    LogMessage("QUV audio logger service started. The service control port is \"" + options.ServiceTcpPort() + "\".",
               EventType::Information, kCategoryService, kIdService);
    return true;
  } catch (const std::exception& e) {
    LogMessage(e.what(), EventType::Error, kCategoryService, kIdService);
  } catch (...) {
    LogMessage("Unable to initialize the logger engine.", EventType::Error, kCategoryService, kIdService);
  }
  return false;
}

void TTapewardenService::AlarmBoxThreadDone(THERelayBoxThread& sender) {
  // Runs on the box thread: flags only. The service thread joins the box and
  // lets go of it.
  AlarmControlFailedToActivate = !sender.ComPortWasOpen();
  if (sender.EndedOnFailure()) {
    std::lock_guard<std::mutex> lock(fAlarmFailureMutex);
    // The text is stored before the lost flag goes up, so a reader that sees the flag finds the
    // text that belongs to it.
    fAlarmFailureText = sender.FailureText();
    fAlarmBoxLost = true;
  }
  // Lets CheckSerialFailures report this end even if an earlier one was already reported.
  ReportedAlarmControlFailed = false;
  // Comes last, because the service thread may join and release the box as soon as it sees the
  // event; the flags are complete by then.
  fAlarmBoxEnded.Set();
}

void TTapewardenService::ReapRelayBox() {
  // Letting go of the box joins its thread.
  if (RelayBoxThread && fAlarmBoxEnded.IsSet()) RelayBoxThread.reset();
}

void TTapewardenService::ReportComponentError(const std::string& subject, const std::string& detail) {
  if (detail.empty()) return;
  LogMessage("The " + subject + " reported an error. " + detail, EventType::Error, kCategoryComponent, kIdComponent);
}

void TTapewardenService::ReportComponentErrors(const std::vector<TComponentError>& errors) {
  for (const TComponentError& e : errors) ReportComponentError(e.Part, e.Detail);
}

void TTapewardenService::ReportStatusErrors(const TArchiveRecorderStatus& status) {
  for (int g = 0; g < kArchiveChannelGroups; ++g) ReportComponentErrors(StatusErrors(g, status[g]));
}

void TTapewardenService::CheckSerialFailures() {
  TAudioLoggerOptions& options = ArchiveModule->Options();
  // The GPI box may end at any time after the start, so its state is read
  // at every evaluation.
  GPIControlFailedToActivate = ArchiveModule->GPIControlFailedToActivate();
  // The Reported flags limit each kind of failure to one log entry per start, although the state
  // is read again on every call.
  if (GPIControlFailedToActivate && !ReportedGPIControlFailed) {
    ReportedGPIControlFailed = true;
    ReportComponentError("GPI control ", "Unable to access serial port \"" + options.GPIDelayComPort() + "\"");
  }
  std::string text;
  if (ArchiveModule->GPIControlFailed(&text) && !ReportedGPIControlLost) {
    ReportedGPIControlLost = true;
    ReportComponentError("GPI control ", "Lost access to serial port \"" + options.GPIDelayComPort() + "\"" +
                                             (text.empty() ? std::string() : ": " + text));
  }
  // A port that never opened takes precedence over a lost one, so a box that sets both flags is
  // logged as unable to access its port.
  if (!ReportedAlarmControlFailed && (AlarmControlFailedToActivate || fAlarmBoxLost)) {
    ReportedAlarmControlFailed = true;
    if (AlarmControlFailedToActivate) {
      ReportComponentError("Alarm control ", "Unable to access serial port \"" + options.AlarmBoxComPort() + "\"");
    } else {
      std::string lost;
      {
        // The text is copied under the lock and logged after it, so the box thread is not held up
        // by the event log.
        std::lock_guard<std::mutex> lock(fAlarmFailureMutex);
        lost = fAlarmFailureText;
      }
      ReportComponentError("Alarm control ", "Lost access to serial port \"" + options.AlarmBoxComPort() + "\"" +
                                                 (lost.empty() ? std::string() : ": " + lost));
    }
  }
}

void TTapewardenService::UpdateAlarmWord(TAudioLoggerAlarms& alarmWord) {
  if (!ArchiveModule) return;
  if (fFirstEvaluation) {
    // The first evaluation after the start reports the errors already
    // there and raises no alarm; the next comes after FirstEvaluationMs.
    fFirstEvaluation = false;
    alarmWord = 0;
    // Becomes the baseline of the next evaluation: failures already present are logged here once,
    // and later raise their alarm without a second entry.
    ArchiveModule->GetCurrentStatus(LastStatus);
    GPIControlFailedToActivate = ArchiveModule->GPIControlFailedToActivate();
    ReportStatusErrors(LastStatus);
    uint32_t now = GetClock().TickMs();
    LastStatusUpdate = now;
    NextStatusUpdate = now + fSettings.FirstEvaluationMs;
    return;
  }
  // Runs ahead of the interval check, so a lost port is logged at the next tick and does not wait
  // for the next evaluation.
  CheckSerialFailures();
  uint32_t now = GetClock().TickMs();
  // The second test covers the wrap of the 32-bit tick counter. With the last evaluation at
  // 4294966290 and the next due after 4294967290, a counter going from 4294967280 to 34 never
  // passes the due time, but 34 is below the last one, so the evaluation runs.
  if (!(now > NextStatusUpdate || now < LastStatusUpdate)) return;
  // The word is rebuilt from zero, so an alarm clears once its cause is gone; calls that return
  // above leave the previous word in place.
  alarmWord = 0;
  LastStatusUpdate = now;
  NextStatusUpdate = now + fSettings.EvaluationMs;
  ArchiveModule->GetCurrentStatus(TempStatus);
  for (int g = 0; g < kArchiveChannelGroups; ++g) {
    std::vector<TComponentError> errors;
    alarmWord |= GroupAlarms(g, TempStatus[g], LastStatus[g], GroupSilencePeak(g), errors);
    ReportComponentErrors(errors);
  }
  // Replaced only after all groups were compared; doing it earlier would make each new failure
  // look like an old one and keep it out of the log.
  LastStatus = TempStatus;
}

int TTapewardenService::GroupSilencePeak(int g) {
  try {
    // A group without options skips the return and gets the default threshold, as one whose
    // options throw does.
    if (const TAudioLoggerChannelOptions* opt = ArchiveModule->Options().ChannelGroup(g))
      return SilenceThresholdPeak(opt->SilenceDetectAudioLevel, kFullScalePeak);
  } catch (...) {
    // A group whose options cannot be read keeps the default threshold.
  }
  return kDefaultSilencePeak;
}

THERelayBoxRelays TTapewardenService::AlarmsToRelays(TAudioLoggerAlarms alarmWord) const {
  THERelayBoxRelays relays = 0;
  // One matching alarm is enough to close a relay: a word that meets the masks of relays 0 and 2
  // gives 1 | 4 = 5.
  for (int i = 0; i < kRelayCount; ++i)
    if (alarmWord & RelayAlarms[i]) relays |= 1u << i;
  return relays;
}

void TTapewardenService::ActOnControlInputs(THERelayBoxInputs inputs) {
  if (!ArchiveModule || !fLoggerRunning || Terminated()) return;
  TArchiveRecorderStatus snapshot;
  // One snapshot serves all channels, taken before any player is started or stopped here.
  ArchiveModule->GetCurrentStatus(snapshot);
  for (int c = 0; c < kChannelCount; ++c) {
    THERelayBoxInputs d = ArchiveModule->GetChannelDelayControlInputs(c);
    // A mask of 0 means no input controls this channel's delay, so its player is left alone. With
    // a mask of 2, inputs of 6 count as active and inputs of 4 as released.
    if (d != 0) {
      const TChannelRef ref = TChannelRef::Of(c);
      ApplyDelayInput((d & inputs) != 0, c, DelayPlayerStatus(snapshot[ref.Group], ref.Side).Status.State);
    }
    THERelayBoxInputs sk = ArchiveModule->GetChannelSkimControlInputs(c);
    if (sk != 0) {
      // Unlike the delay, this does not look at the current state: a change of any input repeats
      // the start or stop for each channel that has a skim input.
      if (sk & inputs)
        ArchiveModule->StartSkiming(c);
      else
        ArchiveModule->StopSkiming(c);
    }
  }
}

void TTapewardenService::ApplyDelayInput(bool active, int channel, int32_t playerState) {
  // Decides by the player's state and not by the input's last value, so a player that is already
  // in the wanted state is not touched.
  if (active && !PlayerActive(playerState)) {
    std::string error;
    if (!ArchiveModule->StartDelay(channel, error))
      LogMessage("Channel " + std::to_string(TChannelRef::Of(channel).Number()) + " delay player did not start. " +
                     error,
                 EventType::Error, 0, 0);
  } else if (!active && PlayerActive(playerState)) {
    ArchiveModule->StopDelay(channel);
  }
}

void TTapewardenService::StopLogger() {
  // Also ends the loop of ServiceExecute, which tests this flag before each tick.
  fShutdownRequested = true;
  fWantToStartLogger = false;
  if (fLoggerRunning) {
    // Both flags are cleared before the engine is stopped, so another call does not stop it again,
    // even if this one throws.
    fLoggerRunning = false;
    fEngineStarted = false;
    ArchiveModule->StopLoggerEngine();
  } else if (fEngineStarted && ArchiveModule) {
    // A start that failed half-way: take down what it started.
    fEngineStarted = false;
    ArchiveModule->StopLoggerEngine();
  }
  if (RelayBoxThread) {
    RelayBoxThread->Terminate();
    // 200 polls of 10 ms allow 2000 ms. A negative setting counts as 0, and the 64-bit product is
    // capped to what WaitFor can take.
    const int64_t boundMs = int64_t{std::max(fSettings.RelayBoxStopPolls, 0)} * kRelayBoxStopPollMs;
    if (fAlarmBoxEnded.WaitFor(static_cast<uint32_t>(std::min<int64_t>(boundMs, UINT32_MAX)))) {
      RelayBoxThread.reset();  // joins its thread
    } else {
      // Abandoned: it can no longer touch the service; joined when the service goes.
      RelayBoxThread->SetOnThreadDone(nullptr);
      fAbandonedBoxes.push_back(std::move(RelayBoxThread));
    }
  }
}

void TTapewardenService::StopOnRequest(const char* message) {
  LogMessage(message, EventType::Information, kCategoryService, kIdStopped);
  // Set before StopLogger, so that ServiceExecute does not treat the end of the loop as a failure
  // even when the stop throws.
  fStopRequested = true;
  try {
    StopLogger();
  } catch (const std::exception& e) {
    LogMessage(e.what(), EventType::Error, kCategoryService, kIdService);
  } catch (...) {
    // The request is answered either way: the service manager waits for the
    // answer, and what the stop did not reach ends with the process, which
    // follows the stop.
  }
}

void TTapewardenService::ServiceStop(bool& stopped) {
  StopOnRequest(kMsgStopped);
  stopped = true;
}

void TTapewardenService::ServiceShutdown() { StopOnRequest(kMsgShutdown); }

void TTapewardenService::ServiceAfterInstall() {
  RegistryStore reg;
  std::string error;
  // The chain ends at the first write that fails, so error holds that write's reason; the failure
  // is only logged as a warning.
  bool ok = reg.WriteString(kEventSourceKey, "EventMessageFile", ProgramPath(), &error) &&
            reg.WriteInt(kEventSourceKey, "TypesSupported", 7, &error) &&
            reg.WriteString(kServiceKey, "Description", kTapewardenDescription, &error);
  if (!ok) LogMessage("Unable to write the service description: " + error, EventType::Warning);
}

void TTapewardenService::ServiceAfterUninstall() {
  RegistryStore reg;
  std::string error;
  if (!reg.DeleteKey(kEventSourceKey, &error) || !reg.DeleteKey(kServiceKey, &error))
    LogMessage("Unable to remove the service description: " + error, EventType::Warning);
}

}  // namespace tw
