#include "service/engine/ArchiveModule.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "platform/time/Clock.h"
#include "shared/config/AudioLoggerPasswords.h"
#include "shared/config/OptionLimits.h"
#include "shared/datatree/DataTree.h"
#include "shared/datatree/ReadyLoggerEnv.h"
#include "core/Files.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"

namespace tw {

namespace {

constexpr int64_t kMinGpiDelay = 10000000;  // 1 s in 100-ns units

uint64_t EnvNumber(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (end == v || *end != 0) return def;
  return n;
}

std::string Num(int v) { return std::to_string(v); }

}  // namespace

TArchiveModuleSettings TArchiveModuleSettings::FromEnvironment() {
  TArchiveModuleSettings s;
  s.SettleMs = static_cast<uint32_t>(EnvNumber("TAPEWARDEN_TEST_SETTLE_MS", s.SettleMs));
  uint64_t spool = EnvNumber("TAPEWARDEN_TEST_SPOOL_MINUTES", s.SpoolMinutes);
  if (spool >= 1 && spool <= 65535) s.SpoolMinutes = static_cast<uint16_t>(spool);
  uint64_t seg = EnvNumber("TAPEWARDEN_TEST_SEGMENT_MINUTES", 0);
  if (seg >= 1 && seg <= 24 * 60) s.SegmentMinutes = static_cast<int64_t>(seg);
  uint64_t retry = EnvNumber("TAPEWARDEN_TEST_ARCHIVER_RETRY_MS", s.ArchiverRetryMs);
  if (retry >= 1 && retry <= 24 * 3600 * 1000) s.ArchiverRetryMs = static_cast<uint32_t>(retry);
  retry = EnvNumber("TAPEWARDEN_TEST_RECORDER_RETRY_MS", s.RecorderRetryMs);
  if (retry >= 1 && retry <= 24 * 3600 * 1000) s.RecorderRetryMs = static_cast<uint32_t>(retry);
  s.SpoolStalls = ParseSpoolStalls(std::getenv("TAPEWARDEN_TEST_SPOOL_STALLS") ? std::getenv("TAPEWARDEN_TEST_SPOOL_STALLS") : "");
  return s;
}

std::vector<TFifoWriteStall> ParseSpoolStalls(const std::string& text) {
  std::vector<TFifoWriteStall> stalls;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    at = end + 1;
    const size_t colon = item.find(':');
    if (colon == std::string::npos) continue;
    char* stop = nullptr;
    const unsigned long long unixMs = std::strtoull(item.c_str(), &stop, 10);
    if (stop != item.c_str() + colon) continue;
    const unsigned long long ms = std::strtoull(item.c_str() + colon + 1, &stop, 10);
    if (*stop != 0 || ms > 24ull * 3600 * 1000) continue;
    stalls.push_back({UnixNsToTicks(static_cast<int64_t>(unixMs) * 1000000), static_cast<uint32_t>(ms)});
  }
  std::sort(stalls.begin(), stalls.end(), [](const TFifoWriteStall& a, const TFifoWriteStall& b) { return a.At < b.At; });
  return stalls;
}

// ---- Decoders -----------------------------------------------------------------

THERelayBoxResponce DecodeGpiRelays(TCsvDataSet& decoder, const std::vector<std::string>& lines, int channel) {
  THERelayBoxResponce result{};
  if (lines.size() < 2) return result;
  decoder.LoadFromList(lines);
  int fChannel = decoder.FieldIndex("Channel"), fInput = decoder.FieldIndex("Input"),
      fRelay = decoder.FieldIndex("Relay");
  if (fChannel < 0 || fInput < 0 || fRelay < 0) return result;
  decoder.First();
  while (!decoder.Eof()) {
    if (decoder.Fields(fChannel).AsInteger() == channel) {
      int32_t i = decoder.Fields(fInput).AsInteger();
      int32_t r = decoder.Fields(fRelay).AsInteger();
      // Negative numbers are as out of range as large ones.
      if (i >= 0 && i <= 15 && r >= 0 && r <= 31) result[i] |= RelayBit(static_cast<THERelayBoxRelay>(r));
    }
    decoder.Next();
  }
  return result;
}

THERelayBoxInputs DecodeControlInputs(TCsvDataSet& decoder, const std::vector<std::string>& lines, int channel,
                                      bool skim) {
  THERelayBoxInputs result = 0;
  if (lines.size() < 2) return result;
  decoder.LoadFromList(lines);
  int fChannel = decoder.FieldIndex("Channel"), fInput = decoder.FieldIndex("Input"),
      fAction = decoder.FieldIndex("Action");
  if (fChannel < 0 || fInput < 0 || fAction < 0) return result;
  decoder.First();
  while (!decoder.Eof()) {
    if (decoder.Fields(fChannel).AsInteger() == channel) {
      bool isSkim = decoder.Fields(fAction).AsInteger() == 0;
      int32_t i = decoder.Fields(fInput).AsInteger();
      if (isSkim == skim && i >= 0 && i <= 15) result |= InputBit(static_cast<THERelayBoxInput>(i));
    }
    decoder.Next();
  }
  return result;
}

// ---- Status thread ------------------------------------------------------------

TStatusThread::TStatusThread(TDoWorkProc work, TStopWorkProc stop, uint32_t sleepMs)
    : fDoWorkProc(std::move(work)), fStopWorkProc(std::move(stop)), fSleepMs(sleepMs) {}

TStatusThread::~TStatusThread() {
  Terminate();
  WaitFor();
}

void TStatusThread::Start() {
  if (!fThread.joinable()) fThread = std::thread([this] { Execute(); });
}

void TStatusThread::WaitFor() {
  if (fThread.joinable()) fThread.join();
}

void TStatusThread::Execute() {
  try {
    while (!Terminated() && fDoWorkProc) {
      fDoWorkProc(*this);
      if (!Terminated()) GetClock().SleepMs(fSleepMs);
    }
  } catch (...) {
    // The first failure of the work ends the thread.
  }
  try {
    if (fStopWorkProc) fStopWorkProc(*this);
  } catch (...) {
  }
}

// ---- Engine -------------------------------------------------------------------

TArchiveModule::TArchiveModule(TArchiveModuleSettings settings) : fSettings(std::move(settings)) {
  GPIDataDecoder.SetReadOnly(false);
  GPIDataDecoder.SetAutoSave(false);
  ControlDataDecoder.SetReadOnly(false);
  ControlDataDecoder.SetAutoSave(false);
  for (int g = 0; g < kArchiveChannelGroups; ++g) {
    ArchiveChannels[g].RecordModule = fSettings.GroupFactory ? fSettings.GroupFactory(g) : MakeLoggerModuleGroup(g);
    ArchiveChannels[g].Enabled = false;
  }
  fSkimMarkers = std::make_unique<TSkimMarkers>(kDefaultMaxMarkersPerChannel, kDefaultMarkerDelayMilliSeconds);
  CreateHttpControl();
}

TArchiveModule::~TArchiveModule() {
  try {
    StopLoggerEngine();
  } catch (...) {
  }
  fLoggerEngineReady = false;
  // The group modules stop their players, archivers and recorder as they go.
  for (auto& ch : ArchiveChannels) ch.RecordModule.reset();
}

void TArchiveModule::CreateHttpControl() {
  fHttpControl = std::make_unique<TTcpControl>(fSettings.Control);
  if (fCommandDispatcher) {
    fHttpControl->SetOnClientCommand(fCommandDispatcher);
  } else {
    fHttpControl->SetOnClientCommand([](TTcpControlThread&, TAudioLoggerAccountType, const std::string&,
                                        const std::vector<std::string>&, TClientCommandResult& Result) {
      Result.ResultOk = false;
      Result.ResultStr = "Command not implemented!";
    });
  }
  fHttpControl->SetOnLog([this](TControlLogLevel level, const std::string& text) { Log(level, text); });
}

void TArchiveModule::SetCommandDispatcher(TTcpControlExecuteCommandProc proc) {
  fCommandDispatcher = std::move(proc);
  if (fHttpControl && fCommandDispatcher) fHttpControl->SetOnClientCommand(fCommandDispatcher);
}

void TArchiveModule::Log(TControlLogLevel level, const std::string& text) {
  if (fLogProc) fLogProc(level, text);
}

void TArchiveModule::Sleep(uint32_t ms) { GetClock().SleepMs(ms); }

bool TArchiveModule::StartWait(uint32_t ms) {
  // A stop asked for while the logger starts ends the waits of the start, so
  // that the stop comes at once instead of after them.
  for (uint32_t slept = 0;;) {
    if (fStopWanted && fStopWanted()) return false;
    if (slept >= ms) return true;
    const uint32_t step = std::min<uint32_t>(ms - slept, 20);
    Sleep(step);
    slept += step;
  }
}

std::string TArchiveModule::StartupReportFileName(const std::string& ConfigFileName) {
  return ChangeFileExt(ConfigFileName, ".startup.txt");
}

bool TArchiveModule::InitLoggerEngine(const std::string& ConfigFileName, const std::string& BaseDataPath) {
  fLoggerEngineReady = false;
  fCurrentConfigFileName = ConfigFileName;
  fCurrentBaseDataPath = IncludeTrailingSlash(BaseDataPath);
  if (!LoadLoggerOptions(fCurrentConfigFileName, fCurrentBaseDataPath)) return false;
  if (!BuildChannelTable(fCurrentBaseDataPath)) return false;
  fLoggerEngineReady = true;
  return true;
}

bool TArchiveModule::LoadLoggerOptions(const std::string& ConfigFileName, const std::string& BaseDataPath) {
  try {
    if (!fOptions.LoadFromFile(ConfigFileName)) return false;
    // Every value the engine uses comes into its range here, before any
    // part sees it.
    std::string report;
    const std::vector<TOptionLimit> limits = LimitLoggerOptions(fOptions);
    for (const TOptionLimit& l : limits) {
      Log(TControlLogLevel::Warning, "The configuration value " + l.Text);
      report += "WARNING The configuration value " + l.Text + "\r\n";
    }
    for (const std::string& line : CheckAccounts(ConfigFileName)) report += "ERROR " + line + "\r\n";
    if (!report.empty()) report += "\r\n";
    TReadyLoggerEnv env;
    env.SetSpoolMinutes(fSettings.SpoolMinutes);
    bool result = env.ReadyEnv(BaseDataPath, fOptions, false);
    // A channel whose database cannot be used does not stop the others; its
    // archiver fails on its own when it starts.
    for (const TRefusedArchiveFile& refused : env.RefusedArchiveFiles()) Log(TControlLogLevel::Error, refused.Text);
    std::string error;
    if (!SaveFileAtomic(StartupReportFileName(ConfigFileName), report + env.LogText(), 0644, &error))
      Log(TControlLogLevel::Error, "Unable to write the start-up report: " + error);
    return result;
  } catch (const std::exception& e) {
    Log(TControlLogLevel::Error, e.what());
    return false;
  } catch (...) {
    return false;
  }
}

std::vector<std::string> TArchiveModule::CheckAccounts(const std::string& ConfigFileName) {
  // The control server reads the same file with the same default when it
  // starts, and puts the same lines into the event log.
  TAudioLoggerPasswords accounts(fSettings.Control.accountsStorePath.empty() ? DefaultAdminStorePath()
                                                                             : fSettings.Control.accountsStorePath);
  accounts.LoadFromFile(AccountsFileFor(ConfigFileName));
  // One line for each account that cannot log in.
  return accounts.AccountProblems();
}

void TArchiveModule::ResetChannel(int g) {
  TArchiveRecorder& ch = ArchiveChannels[g];
  const TAudioLoggerChannelOptions* opt = fOptions.ChannelGroup(g);
  ch.Enabled = false;
  ch.Delay1GPIControMask = {};
  ch.Delay2GPIControMask = {};
  ch.SkimControlInputs1 = ch.DelayControlInputs1 = ch.SkimControlInputs2 = ch.DelayControlInputs2 = 0;
  ch.RecordDeviceId = -1;
  ch.RecordDeviceSampleRate = opt ? opt->RecordDeviceSampleRate : 48000;
  ch.DelayPlayerDeviceId = -1;
  ch.DelayPlayerDelay1 = ch.DelayPlayerDelay2 = 10000000;
  ch.SpoolFileName.clear();
  ch.ArchiveFileName1.clear();
  ch.ArchiveFileName2.clear();
  ch.DualMonoMode = false;
  ch.ArchiveSpitRecordMinutes1 = ch.ArchiveSpitRecordMinutes2 = 60;
  ch.ArchiveBitRate1 = ch.ArchiveBitRate2 = br_64;
  ch.RecordPeakLevel.Clear();
  ch.Player1PeakLevel.Clear();
  ch.Player2PeakLevel.Clear();
  ch.SilenceDetectLevelDelay = 0;
  ch.ErrorStrings = {};
  std::unique_lock<std::shared_mutex> lock(StatusMutex);
  ch.LastStatus = {};
}

bool TArchiveModule::BuildChannelTable(const std::string& BaseDataPath) {
  for (int g = 0; g < kArchiveChannelGroups; ++g) ResetChannel(g);
  StartWait(fSettings.SettleMs);
  bool any = false;
  if (fOptions.Count() < 1) return false;
  fSkimMarkers->Initialize(SpoolFolder(BaseDataPath), fOptions);
  for (const std::string& e : fSkimMarkers->LoadErrors()) Log(TControlLogLevel::Error, e);
  for (int g = 0; g < kArchiveChannelGroups && g < fOptions.Count(); ++g) {
    TAudioLoggerChannelOptions* opt = fOptions.ChannelGroup(g);
    TArchiveRecorder& ch = ArchiveChannels[g];
    if (!opt || !ch.RecordModule || opt->Mode == acm_Off || opt->RecordDeviceId < 0) continue;
    const std::string spool = SpoolFileName(BaseDataPath, g);
    const std::string archive1 = ArchiveDatabaseFileName(BaseDataPath, 2 * g + 1);
    const std::string archive2 = ArchiveDatabaseFileName(BaseDataPath, 2 * g + 2);
    ch.Enabled = true;
    any = true;
    ch.Delay1GPIControMask = DecodeGpiRelays(GPIDataDecoder, fOptions.GPIDelayData(), 2 * g);
    ch.Delay2GPIControMask = DecodeGpiRelays(GPIDataDecoder, fOptions.GPIDelayData(), 2 * g + 1);
    ch.SkimControlInputs1 = DecodeControlInputs(ControlDataDecoder, fOptions.ControlData(), 2 * g, true);
    ch.SkimControlInputs2 = DecodeControlInputs(ControlDataDecoder, fOptions.ControlData(), 2 * g + 1, true);
    ch.DelayControlInputs1 = DecodeControlInputs(ControlDataDecoder, fOptions.ControlData(), 2 * g, false);
    ch.DelayControlInputs2 = DecodeControlInputs(ControlDataDecoder, fOptions.ControlData(), 2 * g + 1, false);
    ch.RecordModule->SetLogFileName(spool);
    ch.RecordModule->SetSpoolStalls(fSettings.SpoolStalls);
    ch.SpoolFileName = spool;
    ch.RecordDeviceId = opt->RecordDeviceId;
    ch.RecordDeviceSampleRate = opt->RecordDeviceSampleRate;
    ch.DelayPlayerDeviceId = opt->DelayPlayerId;
    ch.DelayPlayerDelay1 = opt->PlayerDelay1;
    ch.DelayPlayerDelay2 = opt->PlayerDelay2;
    for (auto* meter : {&ch.RecordSilenceDetectLevel, &ch.Player1SilenceDetectLevel, &ch.Player2SilenceDetectLevel}) {
      if (*meter)
        (*meter)->Clear();
      else
        *meter = std::make_unique<TMaxStereoLevel>(opt->SilenceDetectSeconds);
    }
    // The archivers cut their clips by the channels' split times, the same
    // the data tree's preparation sized the archives by.
    ch.RecordModule->SetArchiveMinutesPerFile(
        0, fSettings.SegmentMinutes > 0 ? fSettings.SegmentMinutes : opt->ArchiveSplitTimeMinutes1);
    ch.RecordModule->SetArchiveMinutesPerFile(
        1, fSettings.SegmentMinutes > 0 ? fSettings.SegmentMinutes : opt->ArchiveSplitTimeMinutes2);
    if (opt->ArchiveEnabled1) {
      ch.ArchiveSpitRecordMinutes1 = opt->ArchiveSplitTimeMinutes1;
      ch.ArchiveBitRate1 = opt->ArchiveBitRate1;
      ch.RecordModule->SetArchiveBitRate(0, ch.ArchiveBitRate1);
      ch.RecordModule->SetArchiveIndexFile(0, archive1);
      ch.ArchiveFileName1 = archive1;
    }
    if (opt->ArchiveEnabled2 && opt->Mode != acm_Stereo) {
      ch.ArchiveSpitRecordMinutes2 = opt->ArchiveSplitTimeMinutes2;
      ch.ArchiveBitRate2 = opt->ArchiveBitRate2;
      ch.RecordModule->SetArchiveBitRate(1, ch.ArchiveBitRate2);
      ch.RecordModule->SetArchiveIndexFile(1, archive2);
      ch.ArchiveFileName2 = archive2;
    }
    ch.DualMonoMode = opt->Mode != acm_Stereo;
  }
  return any;
}

// ---- Recorders, archivers, players -------------------------------------------

bool TArchiveModule::IsChannelRecording(int g) {
  if (g < 0 || g >= kArchiveChannelGroups || !ArchiveChannels[g].RecordModule) return false;
  return ArchiveChannels[g].RecordModule->IsLogging();
}

std::vector<bool> TArchiveModule::AwaitStarts(const std::vector<TStartOutcome>& starts) {
  // One wait for all of them: each has the whole wait, and the waits do not
  // add up part by part.
  std::vector<std::optional<bool>> outcomes(starts.size());
  for (int i = 0;; ++i) {
    bool pending = false;
    for (size_t k = 0; k < starts.size(); ++k)
      if (!outcomes[k]) {
        outcomes[k] = starts[k](false);
        pending = pending || !outcomes[k];
      }
    if (!pending || i >= fSettings.StartPolls || !StartWait(fSettings.PollMs)) break;
  }
  std::vector<bool> started(starts.size());
  for (size_t k = 0; k < starts.size(); ++k) started[k] = outcomes[k] ? *outcomes[k] : *starts[k](true);
  return started;
}

bool TArchiveModule::BeginChannelRecorder(int g) {
  if (g < 0 || g >= kArchiveChannelGroups) return false;
  TArchiveRecorder& ch = ArchiveChannels[g];
  TLoggerGroup* m = ch.RecordModule.get();
  if (!m || !ch.Enabled || m->IsLogging()) return false;
  {
    std::lock_guard<std::mutex> retry(fRetryMutex);
    fRecorderRetry[g].Held = false;
    fRecorderRetry[g].Trying = false;
  }
  try {
    m->StartLogging(ch.RecordDeviceId, ch.RecordDeviceSampleRate);
  } catch (const std::exception& e) {
    Log(TControlLogLevel::Error, "The recorder for channels " + Num(2 * g + 1) + " & " + Num(2 * g + 2) +
                                     " did not start: " + e.what());
    return false;
  }
  return true;
}

TArchiveModule::TStartOutcome TArchiveModule::RecorderOutcome(int g) {
  TLoggerGroup* m = ArchiveChannels[g].RecordModule.get();
  return [m](bool last) -> std::optional<bool> {
    if (last || m->IsLogging() || m->LastLoggerErrorCode() != 0) return m->IsLogging();
    return std::nullopt;
  };
}

bool TArchiveModule::StartChannelRecorder(int g, bool wait) {
  if (!BeginChannelRecorder(g)) return false;
  if (!wait) {
    Sleep(fSettings.PollMs);
    return ArchiveChannels[g].RecordModule->LastLoggerErrorCode() == 0;
  }
  return AwaitStarts({RecorderOutcome(g)})[0];
}

void TArchiveModule::StopChannelRecorder(int g, bool wait) {
  if (g < 0 || g >= kArchiveChannelGroups) return;
  {
    // Stopped on request: no more tries until it is started again.
    std::lock_guard<std::mutex> retry(fRetryMutex);
    fRecorderRetry[g].Held = true;
    fRecorderRetry[g].Trying = false;
  }
  TLoggerGroup* m = ArchiveChannels[g].RecordModule.get();
  if (!m || !m->IsLogging()) return;
  m->StopLogging();
  if (wait)
    for (int i = 0; i < fSettings.StartPolls && m->IsLogging(); ++i) Sleep(fSettings.PollMs);
}

bool TArchiveModule::BeginChannelArchiver(int g, int j, bool wait) {
  if (g < 0 || g >= kArchiveChannelGroups || j < 0 || j > 1) return false;
  TArchiveRecorder& ch = ArchiveChannels[g];
  TLoggerGroup* m = ch.RecordModule.get();
  if (!m || !ch.Enabled) return false;
  if (j == 0 && ch.ArchiveFileName1.empty()) return false;
  if (j == 1 && (!ch.DualMonoMode || ch.ArchiveFileName2.empty())) return false;
  if (m->IsArchiving(j)) {
    StopChannelArchiver(g, j, wait);
    if (!wait) Sleep(100);
  }
  {
    std::lock_guard<std::mutex> retry(fRetryMutex);
    fArchiverRetry[g][j].Held = false;
    fArchiverRetry[g][j].Trying = false;
  }
  std::string error;
  if (!StartArchiverOf(g, j, &error)) {
    Log(TControlLogLevel::Error, "The archiver for channel " + Num(2 * g + 1 + j) + " did not start: " + error);
    return false;
  }
  return true;
}

TArchiveModule::TStartOutcome TArchiveModule::ArchiverOutcome(int g, int j) {
  TLoggerGroup* m = ArchiveChannels[g].RecordModule.get();
  // Started once it archives and has read its first block.
  return [m, j](bool last) -> std::optional<bool> {
    if (m->GetArchiverTimeStatus(j) > 0 && m->IsArchiving(j)) return m->LastArchiverErrorCode(j) == 0;
    if (last || m->LastArchiverErrorCode(j) != 0) return false;
    return std::nullopt;
  };
}

bool TArchiveModule::StartChannelArchiver(int g, int j, bool wait) {
  if (!BeginChannelArchiver(g, j, wait)) return false;
  if (!wait) return ArchiveChannels[g].RecordModule->LastArchiverErrorCode(j) == 0;
  return AwaitStarts({ArchiverOutcome(g, j)})[0];
}

void TArchiveModule::StopChannelArchiver(int g, int j, bool wait) {
  if (g < 0 || g >= kArchiveChannelGroups || j < 0 || j > 1) return;
  {
    // Stopped on request: no more tries until it is started again.
    std::lock_guard<std::mutex> retry(fRetryMutex);
    fArchiverRetry[g][j].Held = true;
    fArchiverRetry[g][j].Trying = false;
  }
  TLoggerGroup* m = ArchiveChannels[g].RecordModule.get();
  if (!m || !m->IsArchiving(j)) return;
  m->StopArchiver(j);
  if (wait)
    for (int i = 0; i < fSettings.StartPolls && m->IsArchiving(j); ++i) Sleep(fSettings.PollMs);
}

bool TArchiveModule::StartChannelPlayer(int g, int j, bool wait) {
  if (g < 0 || g >= kArchiveChannelGroups || j < 0 || j > 1) return false;
  TArchiveRecorder& ch = ArchiveChannels[g];
  TLoggerGroup* m = ch.RecordModule.get();
  if (!m || !ch.Enabled || ch.SpoolFileName.empty()) return false;
  if (m->IsPlaying(j)) {
    StopChannelPlayer(g, j, wait);
    if (!wait) Sleep(fSettings.PollMs);
  }
  TFifoReaderMode mode = frm_STEREO;
  int64_t delay = ch.DelayPlayerDelay1;
  if (ch.DualMonoMode) {
    mode = j == 0 ? frm_BLANK_RIGHT : frm_BLANK_LEFT;
    delay = j == 0 ? ch.DelayPlayerDelay1 : ch.DelayPlayerDelay2;
  }
  try {
    m->StartPlayer(j, ch.DelayPlayerDeviceId, delay, mode);
  } catch (const std::exception& e) {
    Log(TControlLogLevel::Error, "The delay player for channel " + Num(2 * g + 1 + j) + " did not start: " + e.what());
    return false;
  }
  if (!wait) return m->LastPlayerErrorCode(j) == 0;
  for (int i = 0; i < fSettings.StartPolls && !m->IsPlaying(j); ++i) {
    if (!StartWait(fSettings.PollMs) || m->LastPlayerErrorCode(j) != 0) break;
  }
  return m->IsPlaying(j);
}

void TArchiveModule::StopChannelPlayer(int g, int j, bool wait) {
  if (g < 0 || g >= kArchiveChannelGroups || j < 0 || j > 1) return;
  TLoggerGroup* m = ArchiveChannels[g].RecordModule.get();
  if (!m || !m->IsPlaying(j)) return;
  m->StopPlayer(j);
  if (wait) {
    for (int i = 0; i < fSettings.StartPolls && m->IsPlaying(j); ++i) Sleep(fSettings.PollMs);
  } else {
    Sleep(fSettings.PollMs);
  }
}

// ---- Start and stop -----------------------------------------------------------

bool TArchiveModule::StartLoggerEngine() {
  bool result = false;
  if (fLoggerEngineReady) {
    // All recorders are started, then waited for together; then the same
    // for the archivers of the groups that record. So the start waits about
    // as long as its slowest part, whatever the number of channels.
    std::vector<TStartOutcome> starts;
    for (int g = 0; g < kArchiveChannelGroups; ++g)
      if (BeginChannelRecorder(g)) starts.push_back(RecorderOutcome(g));
    for (bool started : AwaitStarts(starts)) result = result || started;
    starts.clear();
    for (int g = 0; g < kArchiveChannelGroups; ++g) {
      if (!IsChannelRecording(g)) continue;
      for (int j = 0; j < 2; ++j)
        if (BeginChannelArchiver(g, j, true)) starts.push_back(ArchiverOutcome(g, j));
    }
    for (bool started : AwaitStarts(starts)) result = result || started;
    fSuperviseArchivers.store(true);
    if (result && !StatusThread) {
      {
        std::lock_guard<std::mutex> work(fStatusWorkMutex);
        NextStatusUpdateTime = LastStatusUpdateTime = 0;
      }
      // The status of the parts just started is there before anyone can
      // ask for it: the control server starts below.
      DoStatusWork();
      fStatusThreadRunning.store(true);
      StatusThread = std::make_unique<TStatusThread>([this](TStatusThread&) { DoStatusWork(); },
                                                     [this](TStatusThread&) { StatusThreadStopped(); });
      StatusThread->Start();
    }
  }
  std::string port(Trim(fOptions.GPIDelayComPort()));
  if (!port.empty() && !GPIBoxThread) {
    fGPIControlFailedToActivate.store(false);
    fGPIControlFailed.store(false);
    fGPIBoxEnded.store(false);
    auto box = std::make_unique<THERelayBoxThread>(fOptions.GPIDelayComPort(), TRelayBoxIdList{1, 0, 0, 0},
                                                   ibt_ORIGINAL, Com_br9600, fSettings.GpiBoxTiming);
    if (fSettings.GpiPortResolver) box->SetPortResolver(fSettings.GpiPortResolver);
    box->SetOnThreadDone([this](THERelayBoxThread& sender) { GpiBoxThreadDone(sender); });
    box->SetOnInputsChanged([this](THERelayBoxThread&, THERelayBoxInputs prior, THERelayBoxInputs current) {
      GpiInputsChanged(prior, current);
    });
    THERelayBoxThread* raw = box.get();
    {
      std::lock_guard<std::mutex> work(fStatusWorkMutex);
      GPIBoxThread = std::move(box);
    }
    raw->Run();
  }
  if (!fHttpControl) CreateHttpControl();
  std::string error;
  if (!fHttpControl->StartServer(ChangeFileExt(fCurrentConfigFileName, ".keys"), 0, fOptions.ServiceTcpPort(),
                                 &error))
    Log(TControlLogLevel::Error, "Unable to start the control server on port \"" + fOptions.ServiceTcpPort() +
                                     "\": " + error + " The logger records all the same.");
  return result;
}

void TArchiveModule::StopStatusThread() {
  if (!StatusThread) return;
  StatusThread->Terminate();
  for (int i = 0; i < fSettings.ThreadStopPolls && fStatusThreadRunning.load(); ++i) Sleep(fSettings.PollMs);
  StatusThread->WaitFor();
  StatusThread.reset();
  fStatusThreadRunning.store(false);
}

void TArchiveModule::StopGpiBox() {
  THERelayBoxThread* box = nullptr;
  {
    std::lock_guard<std::mutex> work(fStatusWorkMutex);
    box = GPIBoxThread.get();
  }
  if (!box) return;
  box->Terminate();
  for (int i = 0; i < fSettings.ThreadStopPolls && !fGPIBoxEnded.load(); ++i) Sleep(fSettings.PollMs);
  box->WaitFor();
  std::unique_ptr<THERelayBoxThread> gone;
  {
    std::lock_guard<std::mutex> work(fStatusWorkMutex);
    gone = std::move(GPIBoxThread);
  }
}

void TArchiveModule::StopLoggerEngine() {
  // The control server goes first: its request threads use everything below,
  // and a request must not start a part while it is being stopped. Ending the
  // module ends its connections (live streams too) and waits for them.
  if (fHttpControl) {
    fHttpControl->StopServer();
    fHttpControl.reset();
  }
  fSuperviseArchivers.store(false);
  if (fLoggerEngineReady) {
    if (StatusThread) StatusThread->Terminate();
    if (!fSkimMarkers->SaveSkimMarkers()) Log(TControlLogLevel::Error, "Unable to save the skim marks.");
    StopStatusThread();
    StopGpiBox();
    for (int g = 0; g < kArchiveChannelGroups; ++g) StopChannelRecorder(g, true);
    for (int g = 0; g < kArchiveChannelGroups; ++g)
      for (int j = 0; j < 2; ++j) StopChannelArchiver(g, j, true);
  }
}

// ---- Status -------------------------------------------------------------------

void TArchiveModule::StatusThreadStopped() { fStatusThreadRunning.store(false); }

THERelayBoxRelays TArchiveModule::GetGpiOutputs() {
  THERelayBoxRelays result = 0;
  std::shared_lock<std::shared_mutex> lock(StatusMutex);
  for (int g = 0; g < kArchiveChannelGroups; ++g) {
    const TArchiveRecorder& ch = ArchiveChannels[g];
    if (!ch.RecordModule || !ch.Enabled) continue;
    uint32_t gpi1 = ch.LastStatus.DelayPlayer1.Status.GpiData;
    for (int i = 0; i < 16; ++i)
      if (gpi1 & (1u << i)) result |= ch.Delay1GPIControMask[i];
    if (ch.DualMonoMode) {
      uint32_t gpi2 = ch.LastStatus.DelayPlayer2.Status.GpiData;
      for (int i = 0; i < 16; ++i)
        if (gpi2 & (1u << i)) result |= ch.Delay2GPIControMask[i];
    }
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
    if (GPIBoxThread) GPIBoxThread->SetRequestedRelayBoxRelays(relays);
  }
  uint32_t now = GetClock().TickMs();
  if (!(now >= NextStatusUpdateTime || now < LastStatusUpdateTime)) return;
  NextStatusUpdateTime = now + 100;
  LastStatusUpdateTime = now;
  if (fSuperviseArchivers.load()) {
    SuperviseRecorders();
    SuperviseArchivers();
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
  s.DelayPlayer1.Status = TempStatus.Players[0];
  s.DelayPlayer2.Status = TempStatus.Players[1];
  s.Archiver1.Status = TempStatus.Archivers[0];
  s.Archiver2.Status = TempStatus.Archivers[1];
  s.Recorder.ErrorString = ch.ErrorStrings.Recorder;
  s.DelayPlayer1.ErrorString = ch.ErrorStrings.Players[0];
  s.DelayPlayer2.ErrorString = ch.ErrorStrings.Players[1];
  s.Archiver1.ErrorString = ch.ErrorStrings.Archivers[0];
  s.Archiver2.ErrorString = ch.ErrorStrings.Archivers[1];
  {
    // An archiver or recorder that failed stays failed, with its failure's
    // text, until a try has archived or recorded again: its tries do not
    // make it look back.
    std::lock_guard<std::mutex> retry(fRetryMutex);
    if (const TPartRetry& r = fRecorderRetry[g]; r.Failing) {
      s.Recorder.Status.State = kStateFailed;
      s.Recorder.Status.LastErrorCode = r.ErrorCode;
      s.Recorder.ErrorString = r.ErrorText;
    }
    for (int j = 0; j < 2; ++j) {
      const TPartRetry& r = fArchiverRetry[g][j];
      if (!r.Failing) continue;
      TArchiveChannelStatus& a = j == 0 ? s.Archiver1 : s.Archiver2;
      a.Status.State = kStateFailed;
      a.Status.LastErrorCode = r.ErrorCode;
      a.ErrorString = r.ErrorText;
    }
  }

  ch.RecordPeakLevel.AddReading(s.Recorder.Status.LeftLevel, s.Recorder.Status.RightLevel);
  s.Recorder.LeftPeak = ch.RecordPeakLevel.LeftMax();
  s.Recorder.RightPeak = ch.RecordPeakLevel.RightMax();
  if (ch.RecordSilenceDetectLevel) {
    if (++ch.SilenceDetectLevelDelay > 9) {
      ch.SilenceDetectLevelDelay = 1;
      ch.RecordSilenceDetectLevel->AddReading(s.Recorder.LeftPeak, s.Recorder.RightPeak);
    }
    s.Recorder.SilenceIntervalLeftPeak = ch.RecordSilenceDetectLevel->LeftMax();
    s.Recorder.SilenceIntervalRightPeak = ch.RecordSilenceDetectLevel->RightMax();
  }
  struct PlayerMeters {
    TArchiveChannelStatus& status;
    TMaxStereoLevel& peak;
    std::unique_ptr<TMaxStereoLevel>& silence;
  };
  for (PlayerMeters p : {PlayerMeters{s.DelayPlayer1, ch.Player1PeakLevel, ch.Player1SilenceDetectLevel},
                         PlayerMeters{s.DelayPlayer2, ch.Player2PeakLevel, ch.Player2SilenceDetectLevel}}) {
    p.peak.AddReading(p.status.Status.LeftLevel, p.status.Status.RightLevel);
    p.status.LeftPeak = p.peak.LeftMax();
    p.status.RightPeak = p.peak.RightMax();
    if (p.silence) {
      if (ch.SilenceDetectLevelDelay == 1) p.silence->AddReading(p.status.LeftPeak, p.status.RightPeak);
      p.status.SilenceIntervalLeftPeak = p.silence->LeftMax();
      p.status.SilenceIntervalRightPeak = p.silence->RightMax();
    }
  }
}

bool TArchiveModule::StartArchiverOf(int g, int j, std::string* error) {
  TArchiveRecorder& ch = ArchiveChannels[g];
  TLoggerGroup* m = ch.RecordModule.get();
  try {
    if (ch.DualMonoMode) {
      m->SetArchiveIndexFile(j, j == 0 ? ch.ArchiveFileName1 : ch.ArchiveFileName2);
      m->StartArchiver(j, j == 0 ? frm_MONO_LEFT : frm_MONO_RIGHT);
    } else {
      m->SetArchiveIndexFile(0, ch.ArchiveFileName1);
      m->StartArchiver(0, frm_STEREO);
    }
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  } catch (...) {
    if (error) *error = "unknown failure";
  }
  return false;
}

void TArchiveModule::SuperviseArchivers() {
  const uint32_t now = GetClock().TickMs();
  for (int g = 0; g < kArchiveChannelGroups; ++g) {
    TArchiveRecorder& ch = ArchiveChannels[g];
    TLoggerGroup* m = ch.RecordModule.get();
    if (!m || !ch.Enabled) continue;
    for (int j = 0; j < 2; ++j) {
      if (j == 0 ? ch.ArchiveFileName1.empty() : (!ch.DualMonoMode || ch.ArchiveFileName2.empty())) continue;
      std::lock_guard<std::mutex> retry(fRetryMutex);
      TPartRetry& r = fArchiverRetry[g][j];
      if (m->IsArchiving(j)) {
        if (r.Failing && m->ArchiverArchived(j)) {
          r = TPartRetry{};
          Log(TControlLogLevel::Info, "The archiver for channel " + Num(2 * g + 1 + j) + " archives again.");
        }
        continue;
      }
      const int code = m->LastArchiverErrorCode(j);
      if (code == 0 || r.Held) continue;
      TQUVAudioDelayErrorStrings texts;
      m->GetErrorStrings(texts);
      if (r.Ended(now, fSettings.ArchiverRetryMs, code, texts.Archivers[j])) {
        StartArchiverOf(g, j, nullptr);  // a start that raises is a try that failed
        r.Trying = true;
      }
    }
  }
}

bool TArchiveModule::TPartRetry::Ended(uint32_t now, uint32_t retryMs, int code, const std::string& text) {
  if (!Failing || Trying) NextTryMs = now + std::max<uint32_t>(retryMs, 1);
  Failing = true;
  Trying = false;
  ErrorCode = code;
  if (!text.empty()) ErrorText = text;
  return static_cast<int32_t>(now - NextTryMs) >= 0;
}

void TArchiveModule::SuperviseRecorders() {
  const uint32_t now = GetClock().TickMs();
  for (int g = 0; g < kArchiveChannelGroups; ++g) {
    TArchiveRecorder& ch = ArchiveChannels[g];
    TLoggerGroup* m = ch.RecordModule.get();
    if (!m || !ch.Enabled) continue;
    const std::string name = "The recorder for channels " + Num(2 * g + 1) + " & " + Num(2 * g + 2);
    for (const TRecorderNote& note : m->TakeRecorderNotes())
      Log(note.Loss || note.Warning ? TControlLogLevel::Warning : TControlLogLevel::Info,
          note.Loss ? name + " reported an error. " + note.Text : name + ": " + note.Text);
    std::lock_guard<std::mutex> retry(fRetryMutex);
    TPartRetry& r = fRecorderRetry[g];
    if (m->IsLogging()) {
      if (r.Failing && m->GetLastRecordTime() > 0) {
        r = TPartRetry{};
        Log(TControlLogLevel::Info, name + " records again.");
      }
      continue;
    }
    const int code = m->LastLoggerErrorCode();
    if (code == 0 || r.Held) continue;
    TQUVAudioDelayErrorStrings texts;
    m->GetErrorStrings(texts);
    if (r.Ended(now, fSettings.RecorderRetryMs, code, texts.Recorder)) {
      try {
        m->StartLogging(ch.RecordDeviceId, ch.RecordDeviceSampleRate);
      } catch (...) {
        // A start that raises is a try that failed; the next one comes in its time.
        r.NextTryMs = now + std::max<uint32_t>(fSettings.RecorderRetryMs, 1);
        continue;
      }
      r.Trying = true;
    }
  }
}

void TArchiveModule::GetCurrentStatus(TArchiveRecorderStatus& status) {
  if (!fStatusThreadRunning.load()) DoStatusWork();
  std::shared_lock<std::shared_mutex> lock(StatusMutex);
  for (int g = 0; g < kArchiveChannelGroups; ++g) status[g] = ArchiveChannels[g].LastStatus;
}

// ---- GPI box ------------------------------------------------------------------

void TArchiveModule::GpiBoxThreadDone(THERelayBoxThread& sender) {
  // Only flags: the service thread joins the box and lets go of it.
  fGPIControlFailedToActivate.store(!sender.ComPortWasOpen());
  if (sender.EndedOnFailure()) {
    std::lock_guard<std::mutex> lock(fGpiFailureMutex);
    fGpiFailureText = sender.FailureText();
    fGPIControlFailed.store(true);
  }
  fGPIBoxEnded.store(true);
}

bool TArchiveModule::GPIControlFailed(std::string* text) const {
  if (!fGPIControlFailed.load()) return false;
  if (text) {
    std::lock_guard<std::mutex> lock(fGpiFailureMutex);
    *text = fGpiFailureText;
  }
  return true;
}

void TArchiveModule::GpiInputsChanged(THERelayBoxInputs, THERelayBoxInputs current) {
  for (auto& ch : ArchiveChannels)
    if (ch.Enabled && ch.RecordModule) ch.RecordModule->SetRecordGPIData(current);
}

// ---- Delays and skim marks ----------------------------------------------------

bool TArchiveModule::StartDelay(int Channel, std::string& ErrorMsg) {
  ErrorMsg.clear();
  int g = Channel / 2;
  if (Channel < 0 || g >= kArchiveChannelGroups) {
    ErrorMsg = "Unable to start delay, invalid channel number!";
    return false;
  }
  const TAudioLoggerChannelOptions* opt = fOptions.ChannelGroup(g);
  TArchiveRecorder& ch = ArchiveChannels[g];
  TLoggerGroup* m = ch.RecordModule.get();
  if (!opt || opt->Mode == acm_Off || !m) {
    ErrorMsg = "Unable to start delay, record channel is not currently enabled!";
    return false;
  }
  if (!m->IsLogging()) {
    ErrorMsg = "Unable to start delay, record channel is not active!";
    return false;
  }
  int32_t device = opt->DelayPlayerId < 0 ? opt->RecordDeviceId : opt->DelayPlayerId;
  int player = 0;
  try {
  if (opt->Mode == acm_Stereo) {
    int64_t delay = std::max<int64_t>(opt->PlayerDelay1, kMinGpiDelay);
    if (m->IsPlaying(0)) {
      ErrorMsg = "Delay was already activated.";
      return true;
    }
    m->StartPlayer(0, device, delay, frm_STEREO);
  } else {
    int side = Channel % 2;
    player = side;
    int64_t delay = std::max<int64_t>(side == 0 ? opt->PlayerDelay1 : opt->PlayerDelay2, kMinGpiDelay);
    m->StartPlayer(player, device, delay, side == 0 ? frm_BLANK_RIGHT : frm_BLANK_LEFT);
  }
  } catch (const std::exception& e) {
    ErrorMsg = std::string("Unable to start delay, ") + e.what();
    return false;
  }
  if (m->IsPlaying(player)) {
    ErrorMsg = "Delay was activated.";
    return true;
  }
  ErrorMsg = "Unable to start delay, " + m->PlayerErrorText(m->LastPlayerErrorCode(player));
  return false;
}

void TArchiveModule::StopDelay(int Channel) {
  int g = Channel / 2;
  if (Channel < 0 || g >= kArchiveChannelGroups) return;
  const TAudioLoggerChannelOptions* opt = fOptions.ChannelGroup(g);
  if (!opt || opt->Mode == acm_Off || !ArchiveChannels[g].RecordModule) return;
  ArchiveChannels[g].RecordModule->StopPlayer(Channel % 2);
}

THERelayBoxInputs TArchiveModule::GetChannelSkimControlInputs(int Channel) {
  if (Channel < 0 || Channel > 15) return 0;
  const TArchiveRecorder& ch = ArchiveChannels[Channel / 2];
  return Channel % 2 == 0 ? ch.SkimControlInputs1 : ch.SkimControlInputs2;
}

THERelayBoxInputs TArchiveModule::GetChannelDelayControlInputs(int Channel) {
  if (Channel < 0 || Channel > 15) return 0;
  const TArchiveRecorder& ch = ArchiveChannels[Channel / 2];
  return Channel % 2 == 0 ? ch.DelayControlInputs1 : ch.DelayControlInputs2;
}

void TArchiveModule::StartSkiming(int Channel) {
  if (fSkimMarkers) fSkimMarkers->StartSkim(Channel);
}

void TArchiveModule::StopSkiming(int Channel) {
  if (!fSkimMarkers) return;
  std::string error;
  if (!fSkimMarkers->StopSkim(Channel, &error)) Log(TControlLogLevel::Error, error);
}

}  // namespace tw
