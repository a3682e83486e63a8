/*
 * Answers every client command with a refusal, whatever the account, command or parameters, and
 * leaves the engine untouched.
 */
#include "service/engine/ArchiveModule.h"

namespace tw {

// The commands of the control protocol land here.
void DispatchClientCommand(TArchiveModule& Engine, TTcpControlThread& Sender, TAudioLoggerAccountType AccountType,
                           const std::string& Command, const std::vector<std::string>& CommandParams, bool& ResultOk,
                           std::string& ResultStr, std::unique_ptr<TDataStream>& ResultStream, int64_t& ResultSize,
                           uint16_t& ResultBlockTransferSize, bool& ResultStreamSeekable, DayTime& ResultModified,
                           DayTime& ResultExpires, std::string& ResultMineType) {
  (void)Engine, (void)Sender, (void)AccountType, (void)Command, (void)CommandParams, (void)ResultStream,
      (void)ResultSize, (void)ResultBlockTransferSize, (void)ResultStreamSeekable, (void)ResultModified,
      (void)ResultExpires, (void)ResultMineType;
  // Only the flag and the text are written; the stream, size, times and the other results keep the
  // values the caller passed in.
  ResultOk = false;
  // The same text as the handler CreateHttpControl installs when no dispatcher is set, so the two
  // answers read alike to a client.
  ResultStr = "Command not implemented!";
}

}  // namespace tw
