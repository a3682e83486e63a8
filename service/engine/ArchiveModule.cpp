// The logger engine's start and stop, and its control module.
#include "service/engine/ArchiveModule.h"

#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/Files.h"
#include "core/TextCodec.h"

namespace tw {

namespace {

constexpr const char* kMsgCommandNotImplemented = "Command not implemented!";

// Runs each stop on a thread of its own and returns once all have returned;
// a stop that gets no thread runs here. The first failure goes on to the
// caller after all of them have ended.
void StopSideBySide(const std::vector<std::function<void()>>& stops) {
  std::vector<std::exception_ptr> failures(stops.size());
  std::vector<std::thread> threads;
  threads.reserve(stops.size());
  for (size_t k = 0; k < stops.size(); ++k) {
    auto run = [&stops, &failures, k] {
      try {
        stops[k]();
      } catch (...) {
        failures[k] = std::current_exception();
      }
    };
    try {
      threads.emplace_back(run);
    } catch (const std::system_error&) {
      run();
    }
  }
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& f : failures)
    if (f) std::rethrow_exception(f);
}

}  // namespace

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
    // Nothing may leave a destructor; whatever the stop did not reach is
    // stopped below, as the group modules go.
  }
  fLoggerEngineReady = false;
  // The group modules stop their players, archivers and recorder as they go.
  for (auto& ch : ArchiveChannels) ch.RecordModule.reset();
}

// ---- Control module -----------------------------------------------------------

void TArchiveModule::CreateHttpControl() {
  fHttpControl = std::make_unique<TTcpControl>(fSettings.Control);
  if (fCommandDispatcher) {
    fHttpControl->SetOnClientCommand(fCommandDispatcher);
  } else {
    fHttpControl->SetOnClientCommand([](TTcpControlThread&, TAudioLoggerAccountType, const std::string&,
                                        const std::vector<std::string>&, TClientCommandResult& Result) {
      Result.ResultOk = false;
      Result.ResultStr = kMsgCommandNotImplemented;
    });
  }
  if (fCommandAccounts) fHttpControl->SetOnCommandAccount(fCommandAccounts);
  fHttpControl->SetOnLog([this](TControlLogLevel level, const std::string& text) { Log(level, text); });
}

void TArchiveModule::SetCommandDispatcher(TTcpControlExecuteCommandProc proc) {
  fCommandDispatcher = std::move(proc);
  if (fHttpControl && fCommandDispatcher) fHttpControl->SetOnClientCommand(fCommandDispatcher);
}

void TArchiveModule::SetCommandAccounts(TTcpControlCommandAccountProc proc) {
  fCommandAccounts = std::move(proc);
  if (fHttpControl && fCommandAccounts) fHttpControl->SetOnCommandAccount(fCommandAccounts);
}

void TArchiveModule::Log(TControlLogLevel level, const std::string& text) {
  if (fLogProc) fLogProc(level, text);
}

// ---- Start and stop -----------------------------------------------------------

bool TArchiveModule::StartLoggerEngine() {
  bool result = false;
  if (fLoggerEngineReady) {
    result = StartParts();
    fSuperviseArchivers.store(true);
    if (result) StartStatusThread();
  }
  StartGpiBox();
  StartControlServer();
  return result;
}

bool TArchiveModule::StartParts() {
  // All recorders are started, then waited for together; then the same
  // for the archivers of the groups that record. So the start waits about
  // as long as its slowest part, whatever the number of channels.
  bool result = false;
  std::vector<TStartOutcome> starts;
  for (int g = 0; g < kArchiveChannelGroups; ++g)
    if (BeginChannelRecorder(g)) starts.push_back(RecorderOutcome(g));
  for (bool started : AwaitStarts(starts)) result = result || started;
  starts.clear();
  for (int g = 0; g < kArchiveChannelGroups; ++g) {
    if (!IsChannelRecording(g)) continue;
    for (int j = 0; j < kChannelsPerGroup; ++j)
      if (BeginChannelArchiver(g, j, true)) starts.push_back(ArchiverOutcome(g, j));
  }
  for (bool started : AwaitStarts(starts)) result = result || started;
  return result;
}

void TArchiveModule::StartGpiBox() {
  if (Trim(fOptions.GPIDelayComPort()).empty()) return;
  fGpiBox.Start(fOptions.GPIDelayComPort(), fSettings.GpiBoxTiming, fSettings.GpiPortResolver,
                [this](THERelayBoxInputs prior, THERelayBoxInputs current) { GpiInputsChanged(prior, current); });
}

void TArchiveModule::StartControlServer() {
  if (!fHttpControl) CreateHttpControl();
  std::string error;
  if (!fHttpControl->StartServer(ChangeFileExt(fCurrentConfigFileName, ".keys"), 0, fOptions.ServiceTcpPort(),
                                 &error))
    Log(TControlLogLevel::Error, "Unable to start the control server on port \"" + fOptions.ServiceTcpPort() +
                                     "\": " + error + " The logger records all the same.");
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
  if (!fLoggerEngineReady) return;
  if (fStatusThread) fStatusThread->Terminate();
  if (!fSkimMarkers->SaveSkimMarkers()) Log(TControlLogLevel::Error, "Unable to save the skim marks.");
  StopStatusThread();
  fGpiBox.Stop(fSettings.ThreadStopWaitMs());
  StopParts();
}

void TArchiveModule::StopParts() {
  // All recorders are stopped side by side, then the archivers (which then
  // archive up to the recordings' ends): the stop takes about as long as its
  // slowest part, not the sum of them, and an archiver whose last frames
  // come late holds up none of the others.
  std::vector<std::function<void()>> stops;
  for (int g = 0; g < kArchiveChannelGroups; ++g) {
    if (IsChannelRecording(g))
      stops.push_back([this, g] { StopChannelRecorder(g, true); });
    else
      StopChannelRecorder(g, true);  // notes the request: no more tries
  }
  StopSideBySide(stops);
  stops.clear();
  for (int g = 0; g < kArchiveChannelGroups; ++g)
    for (int j = 0; j < kChannelsPerGroup; ++j) {
      TLoggerGroup* m = ArchiveChannels[g].RecordModule.get();
      if (m && m->IsArchiving(j))
        stops.push_back([this, g, j] { StopChannelArchiver(g, j, true); });
      else
        StopChannelArchiver(g, j, true);
    }
  StopSideBySide(stops);
}

}  // namespace tw
