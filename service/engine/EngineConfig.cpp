// The engine's configuration: the options read and brought into range, the
// start-up report, the data tree, and the channel table built from them.
#include <exception>

#include "core/Files.h"
#include "platform/thread/WorkerThread.h"
#include "service/engine/ArchiveModule.h"
#include "shared/config/AudioLoggerPasswords.h"
#include "shared/config/OptionLimits.h"
#include "shared/datatree/DataTree.h"
#include "shared/datatree/ReadyLoggerEnv.h"

namespace tw {

namespace {

// The settle wait looks this often whether a stop is wanted.
constexpr uint32_t kSettlePollMs = 20;

}  // namespace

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
    // Reported by the false: the service logs that the engine could not be
    // initialised and points to the start-up report.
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

// ---- Channel table ------------------------------------------------------------

void TArchiveModule::ResetChannel(int g) {
  TArchiveRecorder& ch = ArchiveChannels[g];
  const TAudioLoggerChannelOptions* opt = fOptions.ChannelGroup(g);
  ch.Enabled = false;
  ch.Delay1GPIControMask = {};
  ch.Delay2GPIControMask = {};
  ch.SkimControlInputs1 = ch.DelayControlInputs1 = ch.SkimControlInputs2 = ch.DelayControlInputs2 = 0;
  ch.RecordDeviceId = kNoRecordDevice;
  ch.RecordDeviceSampleRate = opt ? opt->RecordDeviceSampleRate : kDefaultSampleRate;
  ch.DelayPlayerDeviceId = kDefaultPlayerDevice;
  ch.DelayPlayerDelay1 = ch.DelayPlayerDelay2 = kDefaultPlayerDelay;
  ch.SpoolFileName.clear();
  ch.ArchiveFileName1.clear();
  ch.ArchiveFileName2.clear();
  ch.DualMonoMode = false;
  ch.ArchiveSpitRecordMinutes1 = ch.ArchiveSpitRecordMinutes2 = kDefaultSplitMinutes;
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
  // A stop asked for while the logger starts ends this wait at once.
  sync::WaitUntil([] { return false; }, fSettings.SettleMs, kSettlePollMs, [this] { return StopWanted(); });
  bool any = false;
  if (fOptions.Count() < 1) return false;
  fSkimMarkers->Initialize(SpoolFolder(BaseDataPath), fOptions);
  for (const std::string& e : fSkimMarkers->LoadErrors()) Log(TControlLogLevel::Error, e);
  for (int g = 0; g < kArchiveChannelGroups && g < fOptions.Count(); ++g) {
    const TAudioLoggerChannelOptions* opt = fOptions.ChannelGroup(g);
    if (!opt || !ArchiveChannels[g].RecordModule || opt->Mode == acm_Off || opt->RecordDeviceId < 0) continue;
    SetUpChannel(g, *opt, BaseDataPath);
    any = true;
  }
  return any;
}

void TArchiveModule::SetUpChannel(int g, const TAudioLoggerChannelOptions& opt, const std::string& BaseDataPath) {
  TArchiveRecorder& ch = ArchiveChannels[g];
  const std::string spool = SpoolFileName(BaseDataPath, g);
  ch.Enabled = true;
  SetUpChannelControls(g);
  ch.RecordModule->SetLogFileName(spool);
  ch.RecordModule->SetSpoolStalls(fSettings.SpoolStalls);
  ch.SpoolFileName = spool;
  ch.RecordDeviceId = opt.RecordDeviceId;
  ch.RecordDeviceSampleRate = opt.RecordDeviceSampleRate;
  ch.DelayPlayerDeviceId = opt.DelayPlayerId;
  ch.DelayPlayerDelay1 = opt.PlayerDelay1;
  ch.DelayPlayerDelay2 = opt.PlayerDelay2;
  for (auto* meter : {&ch.RecordSilenceDetectLevel, &ch.Player1SilenceDetectLevel, &ch.Player2SilenceDetectLevel}) {
    if (*meter)
      (*meter)->Clear();
    else
      *meter = std::make_unique<TMaxStereoLevel>(opt.SilenceDetectSeconds);
  }
  SetUpChannelArchives(g, opt, BaseDataPath);
  ch.DualMonoMode = opt.Mode != acm_Stereo;
}

void TArchiveModule::SetUpChannelControls(int g) {
  TArchiveRecorder& ch = ArchiveChannels[g];
  const int first = TChannelRef::First(g).Channel(), second = TChannelRef::Second(g).Channel();
  ch.Delay1GPIControMask = DecodeGpiRelays(GPIDataDecoder, fOptions.GPIDelayData(), first);
  ch.Delay2GPIControMask = DecodeGpiRelays(GPIDataDecoder, fOptions.GPIDelayData(), second);
  ch.SkimControlInputs1 = DecodeControlInputs(ControlDataDecoder, fOptions.ControlData(), first, true);
  ch.SkimControlInputs2 = DecodeControlInputs(ControlDataDecoder, fOptions.ControlData(), second, true);
  ch.DelayControlInputs1 = DecodeControlInputs(ControlDataDecoder, fOptions.ControlData(), first, false);
  ch.DelayControlInputs2 = DecodeControlInputs(ControlDataDecoder, fOptions.ControlData(), second, false);
}

void TArchiveModule::SetUpChannelArchives(int g, const TAudioLoggerChannelOptions& opt,
                                          const std::string& BaseDataPath) {
  TArchiveRecorder& ch = ArchiveChannels[g];
  // The archivers cut their clips by the channels' split times, the same
  // the data tree's preparation sized the archives by.
  ch.RecordModule->SetArchiveMinutesPerFile(
      0, fSettings.SegmentMinutes > 0 ? fSettings.SegmentMinutes : opt.ArchiveSplitTimeMinutes1);
  ch.RecordModule->SetArchiveMinutesPerFile(
      1, fSettings.SegmentMinutes > 0 ? fSettings.SegmentMinutes : opt.ArchiveSplitTimeMinutes2);
  if (opt.ArchiveEnabled1) {
    ch.ArchiveSpitRecordMinutes1 = opt.ArchiveSplitTimeMinutes1;
    ch.ArchiveBitRate1 = opt.ArchiveBitRate1;
    ch.RecordModule->SetArchiveBitRate(0, ch.ArchiveBitRate1);
    ch.ArchiveFileName1 = ArchiveDatabaseFileName(BaseDataPath, TChannelRef::First(g).Number());
    ch.RecordModule->SetArchiveIndexFile(0, ch.ArchiveFileName1);
  }
  if (opt.ArchiveEnabled2 && opt.Mode != acm_Stereo) {
    ch.ArchiveSpitRecordMinutes2 = opt.ArchiveSplitTimeMinutes2;
    ch.ArchiveBitRate2 = opt.ArchiveBitRate2;
    ch.RecordModule->SetArchiveBitRate(1, ch.ArchiveBitRate2);
    ch.ArchiveFileName2 = ArchiveDatabaseFileName(BaseDataPath, TChannelRef::Second(g).Number());
    ch.RecordModule->SetArchiveIndexFile(1, ch.ArchiveFileName2);
  }
}

}  // namespace tw
