#pragma once
// The commands over the logger engine: a host that forwards to
// TArchiveModule, and the wiring of the engine's control module to the
// command dispatcher.
#include <memory>

#include "service/commands/ClientCommands.h"
#include "service/engine/ArchiveModule.h"

namespace tw {

class TArchiveModuleCommandHost : public TClientCommandHost {
 public:
  explicit TArchiveModuleCommandHost(TArchiveModule& engine) : fEngine(engine) {}

  std::string CurrentConfigFileName() override { return fEngine.CurrentConfigFileName(); }
  std::string CurrentBaseDataPath() override { return fEngine.CurrentBaseDataPath(); }
  const TAudioLoggerOptions& Options() override { return fEngine.Options(); }
  uint16_t SpoolMinutes() override { return fEngine.Settings().SpoolMinutes; }
  void GetCurrentStatus(TArchiveRecorderStatus& status) override { fEngine.GetCurrentStatus(status); }
  TSkimMarkers* SkimMarkers() override { return fEngine.SkimMarkers(); }
  bool GroupEnabled(int g) override;
  bool GroupIsLogging(int g) override { return fEngine.IsChannelRecording(g); }
  std::unique_ptr<TDataStream> CreateLiveStream(int g, TPcmToLameBitRate bitRate, TFifoReaderMode mode,
                                                int64_t& startTime, std::string& error) override;
  bool StartChannelRecorder(int g, bool wait) override { return fEngine.StartChannelRecorder(g, wait); }
  void StopChannelRecorder(int g, bool wait) override { fEngine.StopChannelRecorder(g, wait); }
  bool StartChannelArchiver(int g, int side, bool wait) override { return fEngine.StartChannelArchiver(g, side, wait); }
  void StopChannelArchiver(int g, int side, bool wait) override { fEngine.StopChannelArchiver(g, side, wait); }
  bool StartChannelPlayer(int g, int side, bool wait) override { return fEngine.StartChannelPlayer(g, side, wait); }
  void StopChannelPlayer(int g, int side, bool wait) override { fEngine.StopChannelPlayer(g, side, wait); }

 private:
  TArchiveModule& fEngine;
};

// Makes the commands the engine's dispatcher, and their table's accounts
// the accounts its control module asks for. The host lives as long as the
// dispatcher, which the engine keeps until it is destroyed.
void UseClientCommands(TArchiveModule& engine);

}  // namespace tw
