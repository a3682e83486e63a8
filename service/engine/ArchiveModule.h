#pragma once
// The logger engine: the options of eight channel groups, one group module
// per group, the channel table (which groups are enabled, with their
// devices, files, delays and GPI masks), the skim-mark store, the GPI box,
// the status thread and the HTTP control module. It loads and checks the
// configuration, prepares the data tree, starts and stops recorders,
// archivers and players in a fixed order, refreshes the status of all groups
// every 100 ms, turns delayed GPI data into GPI relay outputs, and starts and
// stops delayed playback on request.
//
// Its implementation lies in files of one concern each: ArchiveModule.cpp
// (the engine's start and stop, the control module), EngineConfig.cpp (the
// configuration and the channel table), PartControl.cpp (the start and stop
// of one part, with their waits), EngineStatus.cpp (the status refresh and
// its thread), EngineDelays.cpp (delayed playback, skim marks, GPI inputs),
// and the helpers EngineSettings, GpiTables, GpiBox, PartRetry, PartNames
// and ChannelMeters.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/thread/WorkerThread.h"
#include "service/engine/ArchiveStatus.h"
#include "service/engine/ChannelTable.h"
#include "service/engine/EngineSettings.h"
#include "service/engine/GpiBox.h"
#include "service/engine/GpiTables.h"
#include "service/engine/LoggerEngine.h"
#include "service/engine/LoggerGroup.h"
#include "service/engine/PartRetry.h"
#include "service/http/TcpControlMod.h"
#include "service/relay/RelayBoxThread.h"
#include "service/skim/SkimMarkers.h"
#include "shared/config/AudioLoggerOptions.h"
#include "shared/csv/CsvDataSet.h"

namespace tw {

// Messages of the engine (the control server's failures and notes).
using TEngineLogProc = std::function<void(TControlLogLevel level, const std::string& text)>;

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
  bool GPIControlFailedToActivate() const override { return fGpiBox.FailedToActivate(); }
  bool GPIControlFailed(std::string* text = nullptr) const override { return fGpiBox.Failed(text); }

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
  TLoggerGroup* RecordModule(int g) { return ValidGroup(g) ? ArchiveChannels[g].RecordModule.get() : nullptr; }
  TSkimMarkers* SkimMarkers() { return fSkimMarkers.get(); }
  TTcpControl* HttpControl() { return fHttpControl.get(); }
  // The command dispatcher of the control module; it stays with the engine, so
  // a control module built again later keeps it. Without one every command
  // is answered "Command not implemented!".
  void SetCommandDispatcher(TTcpControlExecuteCommandProc proc);
  // The account each command needs, for the control module; it stays with
  // the engine as the dispatcher does. Without one the control module keeps
  // its own rule.
  void SetCommandAccounts(TTcpControlCommandAccountProc proc);
  bool StatusThreadRunning() const { return fStatusThreadRunning.load(); }
  const TArchiveModuleSettings& Settings() const { return fSettings; }

  // "<config name without extension>.startup.txt" beside the configuration.
  static std::string StartupReportFileName(const std::string& ConfigFileName);

 private:
  static bool ValidGroup(int g) { return g >= 0 && g < kArchiveChannelGroups; }
  static bool ValidSide(int j) { return j >= 0 && j < kChannelsPerGroup; }

  // The configuration and the channel table (EngineConfig.cpp).
  bool LoadLoggerOptions(const std::string& ConfigFileName, const std::string& BaseDataPath);
  // Lines for the start-up report (the control server logs the same) about
  // the accounts file: one for each account that cannot log in.
  std::vector<std::string> CheckAccounts(const std::string& ConfigFileName);
  bool BuildChannelTable(const std::string& BaseDataPath);
  void ResetChannel(int g);
  void SetUpChannel(int g, const TAudioLoggerChannelOptions& opt, const std::string& BaseDataPath);
  void SetUpChannelControls(int g);
  void SetUpChannelArchives(int g, const TAudioLoggerChannelOptions& opt, const std::string& BaseDataPath);

  // The start and stop of one part (PartControl.cpp).
  // What a part's start came to: true once the part runs, false once it
  // failed, nothing while it is still starting. Asked with `last` when the
  // wait is over, it tells either way.
  using TStartOutcome = std::function<std::optional<bool>(bool last)>;
  // Polls parts that were started together until each has come to its
  // outcome, a stop is wanted, or one start wait has passed; the outcomes,
  // in order.
  std::vector<bool> AwaitStarts(const std::vector<TStartOutcome>& starts);
  // The start of a recorder or an archiver up to its wait: false when it is
  // not to be started or its start raised (logged).
  bool BeginChannelRecorder(int g);
  bool BeginChannelArchiver(int g, int j, bool wait);
  TStartOutcome RecorderOutcome(int g);
  TStartOutcome ArchiverOutcome(int g, int j);
  // Starts archiver j of group g without waiting; false (the reason in
  // *error) when the start raised.
  bool StartArchiverOf(int g, int j, std::string* error);
  // Waits up to one start wait until done holds; a start's wait also ends
  // when a stop is wanted.
  bool AwaitPart(const std::function<bool()>& done, bool startWait);
  bool StopWanted() const { return fStopWanted && fStopWanted(); }

  // The engine's start and stop (ArchiveModule.cpp).
  bool StartParts();
  void StopParts();
  void StartGpiBox();
  void StartControlServer();
  void CreateHttpControl();

  // The status refresh and its thread (EngineStatus.cpp).
  void StartStatusThread();
  void StopStatusThread();
  void DoStatusWork();
  void UpdateChannelStatus(int g);
  // Tries again the recorders and archivers that ended on a failure, and
  // notes those that came back; runs with every status refresh while the
  // engine runs. Logs what the recorders told.
  void SuperviseRecorders(uint32_t now);
  void SuperviseArchivers(uint32_t now);

  void GpiInputsChanged(THERelayBoxInputs prior, THERelayBoxInputs current);
  void Log(TControlLogLevel level, const std::string& text);

  TArchiveModuleSettings fSettings;
  TEngineLogProc fLogProc;
  std::function<bool()> fStopWanted;
  TCsvDataSet GPIDataDecoder;
  TCsvDataSet ControlDataDecoder;
  std::string fCurrentConfigFileName;
  std::string fCurrentBaseDataPath;
  TAudioLoggerOptions fOptions{kArchiveChannelGroups};
  TArchiveChannels ArchiveChannels;
  TQUVAudioDelayStatus TempStatus;
  bool fLoggerEngineReady = false;

  std::shared_mutex StatusMutex;   // the LastStatus records
  std::mutex fStatusWorkMutex;     // one status refresh at a time, with its meters and schedule
  std::atomic<bool> fStatusThreadRunning{false};
  uint32_t NextStatusUpdateTime = 0;
  uint32_t LastStatusUpdateTime = 0;
  THERelayBoxRelays LastGpiOutputs = 0;

  TPartRetries fRetries;  // its lock is taken after StatusMutex, never before it
  std::atomic<bool> fSuperviseArchivers{false};

  std::unique_ptr<TTcpControl> fHttpControl;
  TTcpControlExecuteCommandProc fCommandDispatcher;
  TTcpControlCommandAccountProc fCommandAccounts;
  std::unique_ptr<TSkimMarkers> fSkimMarkers;
  TEngineGpiBox fGpiBox;
  // Last, so that it goes first: its body uses everything above.
  std::unique_ptr<TWorkerThread> fStatusThread;
};

}  // namespace tw
