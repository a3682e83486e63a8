#pragma once
// The Tapewarden service: its identity, the event-log texts, and the service
// thread's loop that waits for a sound input device, brings the logger
// engine up, turns the engine's status into a 64-bit alarm word once a
// second, drives the alarm relay box from it, acts on the box's inputs
// (delayed playback and skim marks) and takes everything down on a stop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service/ServiceHost.h"
#include "platform/thread/WorkerThread.h"
#include "service/engine/ArchiveStatus.h"
#include "service/engine/LoggerEngine.h"
#include "service/relay/RelayBoxThread.h"
#include "shared/config/AudioLoggerOptions.h"

namespace tw {

struct TComponentError;

inline constexpr const char* kTapewardenServiceName = "TapewardenService";
inline constexpr const char* kTapewardenDisplayName = "Tapewarden";
inline constexpr const char* kTapewardenApplicationTitle = "QUV Sentrova Service";
inline constexpr const char* kTapewardenDescription =
    "QUV Audio Logger Service, records from audio devices and archives audio";

// Event-log texts.
inline constexpr const char* kMsgNoConfigFile =
    "Unable to start QUV audio logger service, no configuration file was found!";
inline constexpr const char* kMsgWorkingPath = "Logger working path: ";
inline constexpr const char* kMsgUnableToInitialize = "Unable to initialize logger,  ";
inline constexpr const char* kMsgWaitingForDevices = "No wave input devices are ready, waiting for audio devices...";
inline constexpr const char* kMsgNoDevices = "No wave input devices found, timed out waiting for audio devices!";
inline constexpr const char* kMsgStopped = "The QUV audio logger service was stopped.";
inline constexpr const char* kMsgShutdown = "The QUV audio logger service was shutdown.";

// Event categories and ids.
constexpr int kCategoryService = 100;
constexpr int kCategoryComponent = 101;
constexpr int kIdService = 256;
constexpr int kIdComponent = 512;
constexpr int kIdStopped = 768;

// The threshold on the 16-bit peak scale of a silence level in dB.
int SilenceThresholdPeak(int levelDb, int fullScale);
// The service identity registered with the service manager.
ServiceIdentity TapewardenIdentity();

// Waits and sizes of the loop; the defaults are the service's, tests shorten them.
struct TTapewardenServiceSettings {
  uint32_t TickMs = 50;
  int DeviceWaitTicks = 600;
  int StableInputTicks = 10;
  uint32_t FirstEvaluationMs = 2000;
  uint32_t EvaluationMs = 1000;
  int RelayBoxStopPolls = 200;  // of 10 ms
  TRelayBoxTiming RelayBoxTiming;
  TComPortResolver RelayBoxPortResolver;  // empty: the COM port table
  // The number of sound input devices; empty: the sound device layer.
  std::function<int()> InputDeviceCount;
  // Creates the engine; empty: the logger engine with its default settings.
  std::function<std::unique_ptr<TLoggerEngine>()> EngineFactory;
  // The program folder; empty: ProgramFolder().
  std::string BaseDataPath;

  // The defaults, with the device wait that tests set through
  // TAPEWARDEN_TEST_DEVICE_WAIT_TICKS.
  static TTapewardenServiceSettings FromEnvironment();
};

// State of one run of the loop.
struct TServiceLoopState {
  int DeviceWaitCounter = 600;
  bool WaitingReported = false;
  TAudioLoggerAlarms AlarmWord = 0;
  TAudioLoggerAlarms LastAlarmWordSent = 0;
  THERelayBoxInputs LastSampledInputs = 0;
  int StableTicks = 0;
  THERelayBoxInputs LastActedInputs = 0;
};

class TTapewardenService : public ServiceBase {
 public:
  explicit TTapewardenService(TTapewardenServiceSettings settings = TTapewardenServiceSettings::FromEnvironment());
  ~TTapewardenService() override;

  void ServiceCreate() override;
  void ServiceStart(bool& started) override;
  void ServiceExecute() override;
  void ServiceStop(bool& stopped) override;
  void ServiceShutdown() override;
  void ServiceAfterInstall() override;
  void ServiceAfterUninstall() override;

  // One pass of the loop (without request processing and sleep); false when
  // the loop ends.
  bool LoopTick(TServiceLoopState& state);
  bool InitSetupOptions();
  void StopLogger();
  void UpdateAlarmWord(TAudioLoggerAlarms& alarmWord);
  THERelayBoxRelays AlarmsToRelays(TAudioLoggerAlarms alarmWord) const;
  void ActOnControlInputs(THERelayBoxInputs inputs);
  void ApplyDelayInput(bool active, int channel, int32_t playerState);
  void ReportComponentError(const std::string& subject, const std::string& detail);

  TLoggerEngine* Engine() { return ArchiveModule.get(); }
  THERelayBoxThread* RelayBox() { return RelayBoxThread.get(); }
  bool LoggerRunning() const { return fLoggerRunning; }
  bool ShutdownRequested() const { return fShutdownRequested; }
  const std::string& ConfigFileName() const { return fConfigFileName; }
  const std::string& BaseDataPath() const { return fBaseDataPath; }
  const TTapewardenServiceSettings& Settings() const { return fSettings; }

 private:
  void SetPaths();
  // Reads the configuration and starts the engine; false when the loop ends.
  bool StartLogger();
  // Acts on the alarm box's inputs once they have held.
  void SampleControlInputs(TServiceLoopState& state);
  void AlarmBoxThreadDone(THERelayBoxThread& sender);
  void ReapRelayBox();
  void CheckSerialFailures();
  void ReportStatusErrors(const TArchiveRecorderStatus& status);
  void ReportComponentErrors(const std::vector<TComponentError>& errors);
  // The silence threshold of group g on the 16-bit peak scale.
  int GroupSilencePeak(int g);
  // A stop or shutdown request: logged with message, then the logger stops.
  void StopOnRequest(const char* message);

  TTapewardenServiceSettings fSettings;
  std::unique_ptr<TLoggerEngine> ArchiveModule;
  std::unique_ptr<THERelayBoxThread> RelayBoxThread;
  std::vector<std::unique_ptr<THERelayBoxThread>> fAbandonedBoxes;  // joined when the service goes
  TAudioLoggerRelayAlarams RelayAlarms{};
  TArchiveRecorderStatus LastStatus;
  TArchiveRecorderStatus TempStatus;
  uint32_t LastStatusUpdate = 0;
  uint32_t NextStatusUpdate = 0;
  bool fLoggerRunning = false;
  bool fWantToStartLogger = false;
  bool fShutdownRequested = false;
  bool fStopRequested = false;
  bool fEngineStarted = false;   // StartLoggerEngine ran since the last stop
  bool fFirstEvaluation = true;  // the next alarm evaluation is the first after the start
  bool GPIControlFailedToActivate = false;
  bool ReportedGPIControlFailed = false;
  bool ReportedGPIControlLost = false;
  // Written by the alarm box thread's done notice.
  std::atomic<bool> AlarmControlFailedToActivate{false};
  std::atomic<bool> ReportedAlarmControlFailed{false};
  TEvent fAlarmBoxEnded;  // set by the alarm box thread's done notice
  std::atomic<bool> fAlarmBoxLost{false};
  std::mutex fAlarmFailureMutex;
  std::string fAlarmFailureText;
  std::string fConfigFileName;
  std::string fBaseDataPath;
};

}  // namespace tw
