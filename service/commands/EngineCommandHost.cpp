/*
 * Supplies the host's group check and live stream, the two calls that do more than forward to the
 * engine, and hands the engine a dispatcher that runs each command against one shared host.
 */
#include "service/commands/EngineCommandHost.h"

#include "service/group/LoggerMod.h"

namespace tw {

bool TArchiveModuleCommandHost::GroupEnabled(int g) {
  // The range test comes first, so ArchiveChannel is not asked for a negative group or for
  // kArchiveChannelGroups itself.
  return g >= 0 && g < kArchiveChannelGroups && fEngine.ArchiveChannel(g).Enabled;
}

std::unique_ptr<TDataStream> TArchiveModuleCommandHost::CreateLiveStream(int g, TPcmToLameBitRate bitRate,
                                                                         TFifoReaderMode mode, int64_t& startTime,
                                                                         std::string& error) {
  // Set before the early returns, so a null result leaves startTime 0 and error empty.
  startTime = 0;
  error.clear();
  TLoggerGroup* group = fEngine.RecordModule(g);
  TLoggerModule* module = group ? group->Module() : nullptr;
  if (!module) return nullptr;
  std::unique_ptr<TAudioLogLiveMp3Reader> reader = module->CreateLiveStream(bitRate, mode);
  if (!reader) return nullptr;
  startTime = reader->StartTime();
  return reader;
}

void UseClientCommands(TArchiveModule& engine) {
  // The lambda's shared pointer keeps the host alive after this function returns; the host holds
  // engine by reference, so the dispatcher must not run once engine is gone.
  auto host = std::make_shared<TArchiveModuleCommandHost>(engine);
  engine.SetCommandDispatcher([host](TTcpControlThread&, TAudioLoggerAccountType AccountType, const std::string& Command,
                                     const std::vector<std::string>& CommandParams, TClientCommandResult& Result) {
    DispatchClientCommand(*host, AccountType, Command, CommandParams, Result);
  });
  engine.SetCommandAccounts(ClientCommandAccount);
}

}  // namespace tw
