#pragma once
// What the engine asks of one channel group: its recorder, two delayed
// players, two archivers, their states and texts. The engine's default
// groups are channel group modules; tests put stand-ins in their place.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/engine/GroupStatus.h"
#include "shared/config/LoggerTypes.h"
#include "shared/spool/AudioLogFifo.h"

namespace tw {

class TLoggerModule;

class TLoggerGroup {
 public:
  virtual ~TLoggerGroup() = default;

  virtual void SetLogFileName(const std::string& name) = 0;
  virtual void SetArchiveIndexFile(int index, const std::string& name) = 0;
  virtual void SetArchiveBitRate(int index, TPcmToLameBitRate rate) = 0;
  // Segment length of the archivers, minutes.
  virtual void SetArchiveMinutesPerFile(int index, int64_t minutes) = 0;

  virtual void StartLogging(int32_t device, uint32_t sampleRate) = 0;
  virtual void StopLogging() = 0;
  virtual bool IsLogging() = 0;
  virtual int LastLoggerErrorCode() = 0;
  // Time stamp of the last block the running recorder wrote, 0 before the first.
  virtual int64_t GetLastRecordTime() { return 0; }
  // What the recorder told since the last call (audio lost, a slow spool).
  virtual std::vector<TRecorderNote> TakeRecorderNotes() { return {}; }
  // Spool writes that tests make stall (none in a normal run).
  virtual void SetSpoolStalls(const std::vector<TFifoWriteStall>&) {}

  virtual void StartArchiver(int index, TFifoReaderMode mode) = 0;
  virtual void StopArchiver(int index) = 0;
  virtual bool IsArchiving(int index) = 0;
  virtual int LastArchiverErrorCode(int index) = 0;
  // Time stamp of the last archived block, 0 before the first.
  virtual int64_t GetArchiverTimeStatus(int index) = 0;
  // The running archiver has put audio into a clip file since it started.
  virtual bool ArchiverArchived(int index) = 0;

  // Does nothing when that player already plays.
  virtual void StartPlayer(int index, int32_t device, int64_t delay, TFifoReaderMode mode) = 0;
  virtual void StopPlayer(int index) = 0;
  virtual bool IsPlaying(int index) = 0;
  virtual int LastPlayerErrorCode(int index) = 0;
  virtual std::string PlayerErrorText(int code) = 0;

  virtual void UpdateStatus(TQUVAudioDelayStatus& status) = 0;
  virtual void GetErrorStrings(TQUVAudioDelayErrorStrings& strings) = 0;
  // The GPI input word stamped into every recorded block.
  virtual void SetRecordGPIData(uint32_t data) = 0;

  // The channel group module behind this group, none for a stand-in.
  virtual TLoggerModule* Module() { return nullptr; }
};

// Creates the group with index 0..7.
using TLoggerGroupFactory = std::function<std::unique_ptr<TLoggerGroup>(int group)>;

// A group over a channel group module.
std::unique_ptr<TLoggerGroup> MakeLoggerModuleGroup(int group);

}  // namespace tw
