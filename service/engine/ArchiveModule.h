#pragma once
// The logger engine: the options of eight channel groups, one group module
// per group, the channel table (which groups are enabled, with their
// devices, files, delays and GPI masks), the skim-mark store, the GPI box,
// the status thread and the HTTP control module. It loads and checks the
// configuration, prepares the data tree, starts and stops recorders,
// archivers and players in a fixed order, refreshes the status of all groups
// every 100 ms, turns delayed GPI data into GPI relay outputs, and starts and
// stops delayed playback on request.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/engine/ArchiveStatus.h"
#include "service/engine/LoggerEngine.h"
#include "service/engine/LoggerGroup.h"
#include "service/http/TcpControlMod.h"
#include "service/relay/RelayBoxThread.h"
#include "service/skim/SkimMarkers.h"
#include "shared/config/AudioLoggerOptions.h"
#include "shared/csv/CsvDataSet.h"
#include "shared/util/MaxLevel.h"

namespace tw {

// For each GPI input 0..15, the relays that follow it.
using THERelayBoxResponce = std::array<THERelayBoxRelays, 16>;

// The GPI table ("Input:N,Channel:N,Relay:N", header first): the relays of
// the channel's rows, per input. Rows with an input outside 0..15 or a relay
// outside 0..31 change nothing.
THERelayBoxResponce DecodeGpiRelays(TCsvDataSet& decoder, const std::vector<std::string>& lines, int channel);
// The control table ("Input:N,Channel:N,Action:N"): the channel's inputs
// whose action is 0 (skim) or not 0 (delay).
THERelayBoxInputs DecodeControlInputs(TCsvDataSet& decoder, const std::vector<std::string>& lines, int channel,
                                      bool skim);

// Waits and sizes; the defaults are the logger's, tests shorten them.
struct TArchiveModuleSettings {
  uint32_t SettleMs = 10000;        // fixed wait while the channel table is built
  uint16_t SpoolMinutes = 300;      // length of a new spool file
  // Archive clip length of the group modules in place of the channels'
  // split times (tests); 0: each channel's split time.
  int64_t SegmentMinutes = 0;
  // How long after an archiver ended on a failure (a full disk, a file
  // system that went away) the engine tries it again, and again after each
  // try that fails.
  uint32_t ArchiverRetryMs = 30000;
  // The same for a recorder that ended on a failure (a device that went
  // away, a spool file that cannot be written).
  uint32_t RecorderRetryMs = 30000;
  // Spool writes that tests make stall (none in a normal run).
  std::vector<TFifoWriteStall> SpoolStalls;
  uint32_t PollMs = 10;             // one poll of a start or stop wait
  int StartPolls = 300;             // polls of a start wait
  int ThreadStopPolls = 2000;       // polls while the status and GPI threads end
  TTcpControlSettings Control;      // where the control module finds its settings
  TRelayBoxTiming GpiBoxTiming;
  TComPortResolver GpiPortResolver; // empty: the COM port table
  TLoggerGroupFactory GroupFactory; // empty: channel group modules

  // The defaults, with the waits that tests set through the environment
  // (TAPEWARDEN_TEST_SETTLE_MS, TAPEWARDEN_TEST_SPOOL_MINUTES,
  // TAPEWARDEN_TEST_SEGMENT_MINUTES, TAPEWARDEN_TEST_ARCHIVER_RETRY_MS,
  // TAPEWARDEN_TEST_RECORDER_RETRY_MS, and TAPEWARDEN_TEST_SPOOL_STALLS: a
  // comma-separated list of "<Unix time in ms>:<ms>", each a spool write at
  // or after that time held that long).
  static TArchiveModuleSettings FromEnvironment();
};

// The spool write stalls of TAPEWARDEN_TEST_SPOOL_STALLS ("<Unix ms>:<ms>,…"),
// in time order; items that cannot be read are left out.
std::vector<TFifoWriteStall> ParseSpoolStalls(const std::string& text);

// Messages of the engine (the control server's failures and notes).
using TEngineLogProc = std::function<void(TControlLogLevel level, const std::string& text)>;

struct TArchiveRecorder {
  bool Enabled = false;
  std::unique_ptr<TLoggerGroup> RecordModule;
  THERelayBoxResponce Delay1GPIControMask{};
  THERelayBoxResponce Delay2GPIControMask{};
  THERelayBoxInputs SkimControlInputs1 = 0;
  THERelayBoxInputs DelayControlInputs1 = 0;
  THERelayBoxInputs SkimControlInputs2 = 0;
  THERelayBoxInputs DelayControlInputs2 = 0;
  int32_t RecordDeviceId = -1;
  uint32_t RecordDeviceSampleRate = 48000;
  int32_t DelayPlayerDeviceId = -1;
  int64_t DelayPlayerDelay1 = 10000000;
  int64_t DelayPlayerDelay2 = 10000000;
  std::string SpoolFileName;
  std::string ArchiveFileName1;
  std::string ArchiveFileName2;
  bool DualMonoMode = false;
  uint16_t ArchiveSpitRecordMinutes1 = 60;
  uint16_t ArchiveSpitRecordMinutes2 = 60;
  TPcmToLameBitRate ArchiveBitRate1 = br_64;
  TPcmToLameBitRate ArchiveBitRate2 = br_64;
  TArchiveChannelRecorderStatus LastStatus;  // under StatusMutex
  TMaxStereoLevel RecordPeakLevel{10};
  TMaxStereoLevel Player1PeakLevel{10};
  TMaxStereoLevel Player2PeakLevel{10};
  int32_t SilenceDetectLevelDelay = 0;
  std::unique_ptr<TMaxStereoLevel> RecordSilenceDetectLevel;
  std::unique_ptr<TMaxStereoLevel> Player1SilenceDetectLevel;
  std::unique_ptr<TMaxStereoLevel> Player2SilenceDetectLevel;
  TQUVAudioDelayErrorStrings ErrorStrings;
};
using TArchiveChannels = std::array<TArchiveRecorder, kArchiveChannelGroups>;

// Runs the work callback every 10 ms until terminated or until the callback
// raises, then the stop callback. The owner joins it.
class TStatusThread {
 public:
  using TDoWorkProc = std::function<void(TStatusThread& Sender)>;
  using TStopWorkProc = std::function<void(TStatusThread& Sender)>;
  TStatusThread(TDoWorkProc work, TStopWorkProc stop, uint32_t sleepMs = 10);
  ~TStatusThread();  // terminates and joins
  void Start();
  void Terminate() { fTerminated.store(true); }
  bool Terminated() const { return fTerminated.load(); }
  void WaitFor();

 private:
  void Execute();
  TDoWorkProc fDoWorkProc;
  TStopWorkProc fStopWorkProc;
  uint32_t fSleepMs;
  std::atomic<bool> fTerminated{false};
  std::thread fThread;
};

class TArchiveModule : public TLoggerEngine {
 public:
  explicit TArchiveModule(TArchiveModuleSettings settings = TArchiveModuleSettings::FromEnvironment());
  ~TArchiveModule() override;
  TArchiveModule(const TArchiveModule&) = delete;
  TArchiveModule& operator=(const TArchiveModule&) = delete;

  void SetOnLog(TEngineLogProc proc) { fLogProc = std::move(proc); }
  // Tells whether a stop of the logger has been asked for (any thread): the
  // waits of a start end as soon as it has.
  void SetStopWanted(std::function<bool()> proc) { fStopWanted = std::move(proc); }

  bool InitLoggerEngine(const std::string& ConfigFileName, const std::string& BaseDataPath) override;
  TAudioLoggerOptions& Options() override { return fOptions; }
  bool StartLoggerEngine() override;
  void StopLoggerEngine() override;
  void GetCurrentStatus(TArchiveRecorderStatus& status) override;
  bool GPIControlFailedToActivate() const override { return fGPIControlFailedToActivate.load(); }
  bool GPIControlFailed(std::string* text = nullptr) const override;

  bool StartDelay(int Channel, std::string& ErrorMsg) override;
  void StopDelay(int Channel) override;
  THERelayBoxInputs GetChannelDelayControlInputs(int Channel) override;
  THERelayBoxInputs GetChannelSkimControlInputs(int Channel) override;
  void StartSkiming(int Channel) override;
  void StopSkiming(int Channel) override;

  bool StartChannelRecorder(int g, bool wait);
  void StopChannelRecorder(int g, bool wait);
  bool IsChannelRecording(int g);
  bool StartChannelArchiver(int g, int j, bool wait);
  void StopChannelArchiver(int g, int j, bool wait);
  bool StartChannelPlayer(int g, int j, bool wait);
  void StopChannelPlayer(int g, int j, bool wait);

  // The relay word the delayed players' GPI data asks for.
  THERelayBoxRelays GetGpiOutputs();

  bool LoggerEngineReady() const { return fLoggerEngineReady; }
  const std::string& CurrentConfigFileName() const { return fCurrentConfigFileName; }
  const std::string& CurrentBaseDataPath() const { return fCurrentBaseDataPath; }
  // The channel table; its fields are fixed after InitLoggerEngine.
  const TArchiveRecorder& ArchiveChannel(int g) const { return ArchiveChannels[g]; }
  TLoggerGroup* RecordModule(int g) { return g >= 0 && g < 8 ? ArchiveChannels[g].RecordModule.get() : nullptr; }
  TSkimMarkers* SkimMarkers() { return fSkimMarkers.get(); }
  TTcpControl* HttpControl() { return fHttpControl.get(); }
  // The command dispatcher of the control module; it stays with the engine, so
  // a control module built again later keeps it. Without one every command
  // is answered "Command not implemented!".
  void SetCommandDispatcher(TTcpControlExecuteCommandProc proc);
  bool StatusThreadRunning() const { return fStatusThreadRunning.load(); }
  const TArchiveModuleSettings& Settings() const { return fSettings; }

  // "<config name without extension>.startup.txt" beside the configuration.
  static std::string StartupReportFileName(const std::string& ConfigFileName);

 private:
  bool LoadLoggerOptions(const std::string& ConfigFileName, const std::string& BaseDataPath);
  // Lines for the start-up report (the control server logs the same) about
  // the accounts file: one for each account that cannot log in.
  std::vector<std::string> CheckAccounts(const std::string& ConfigFileName);
  // Tries again the archivers that ended on a failure, and notes those that
  // came back; runs with every status refresh while the engine runs.
  void SuperviseArchivers();
  // The same for the recorders; and logs what the recorders told.
  void SuperviseRecorders();
  // Starts archiver j of group g without waiting; false (the reason in
  // *error) when the start raised.
  bool StartArchiverOf(int g, int j, std::string* error);
  // What a part's start came to: true once the part runs, false once it
  // failed, nothing while it is still starting. Asked with `last` when the
  // wait is over, it tells either way.
  using TStartOutcome = std::function<std::optional<bool>(bool last)>;
  // Polls parts that were started together until each has come to its
  // outcome, a stop is wanted, or the polls of one start wait have run out;
  // the outcomes, in order.
  std::vector<bool> AwaitStarts(const std::vector<TStartOutcome>& starts);
  // The start of a recorder or an archiver up to its wait: false when it is
  // not to be started or its start raised (logged).
  bool BeginChannelRecorder(int g);
  bool BeginChannelArchiver(int g, int j, bool wait);
  TStartOutcome RecorderOutcome(int g);
  TStartOutcome ArchiverOutcome(int g, int j);
  bool BuildChannelTable(const std::string& BaseDataPath);
  void ResetChannel(int g);
  void DoStatusWork();
  void StatusThreadStopped();
  void UpdateChannelStatus(int g);
  void GpiBoxThreadDone(THERelayBoxThread& sender);
  void GpiInputsChanged(THERelayBoxInputs prior, THERelayBoxInputs current);
  void StopGpiBox();
  void StopStatusThread();
  void CreateHttpControl();
  void Log(TControlLogLevel level, const std::string& text);
  void Sleep(uint32_t ms);
  // A wait of a start: false (at once) when a stop is wanted.
  bool StartWait(uint32_t ms);

  TArchiveModuleSettings fSettings;
  TEngineLogProc fLogProc;
  std::function<bool()> fStopWanted;
  TCsvDataSet GPIDataDecoder;
  TCsvDataSet ControlDataDecoder;
  std::string fCurrentConfigFileName;
  std::string fCurrentBaseDataPath;
  TAudioLoggerOptions fOptions{8};
  TArchiveChannels ArchiveChannels;
  TQUVAudioDelayStatus TempStatus;
  bool fLoggerEngineReady = false;

  std::shared_mutex StatusMutex;   // the LastStatus records
  std::mutex fStatusWorkMutex;     // one status refresh at a time, with its meters and schedule
  std::unique_ptr<TStatusThread> StatusThread;
  std::atomic<bool> fStatusThreadRunning{false};
  uint32_t NextStatusUpdateTime = 0;
  uint32_t LastStatusUpdateTime = 0;
  THERelayBoxRelays LastGpiOutputs = 0;

  // What the engine knows of an archiver or a recorder beyond its group
  // module: it ended on a failure and has not worked since (its status stays
  // failed, with that failure's text, through the tries), and when to try again.
  struct TPartRetry {
    bool Failing = false;
    bool Held = false;    // stopped on request: not tried until started again
    bool Trying = false;  // a part started by a try runs
    uint32_t NextTryMs = 0;
    int ErrorCode = 0;
    std::string ErrorText;
    // The part has ended on a failure (the first time, or a try that
    // failed) with this code and text (an empty text keeps the one before):
    // true when the next try is due at `now`.
    bool Ended(uint32_t now, uint32_t retryMs, int code, const std::string& text);
  };
  std::mutex fRetryMutex;  // taken after StatusMutex, never before it
  std::array<std::array<TPartRetry, 2>, kArchiveChannelGroups> fArchiverRetry;
  std::array<TPartRetry, kArchiveChannelGroups> fRecorderRetry;
  std::atomic<bool> fSuperviseArchivers{false};

  std::unique_ptr<TTcpControl> fHttpControl;
  TTcpControlExecuteCommandProc fCommandDispatcher;
  std::unique_ptr<TSkimMarkers> fSkimMarkers;

  std::unique_ptr<THERelayBoxThread> GPIBoxThread;
  std::atomic<bool> fGPIBoxEnded{false};
  std::atomic<bool> fGPIControlFailedToActivate{false};
  std::atomic<bool> fGPIControlFailed{false};
  mutable std::mutex fGpiFailureMutex;
  std::string fGpiFailureText;
};


}  // namespace tw
