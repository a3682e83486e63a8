#pragma once
// The waits and sizes of the logger engine, with the values tests set
// through the environment. The defaults are the logger's own.
#include <cstdint>
#include <string>
#include <vector>

#include "service/engine/LoggerGroup.h"
#include "service/http/TcpControlMod.h"
#include "service/relay/RelayBoxThread.h"
#include "shared/spool/AudioLogFifo.h"

namespace tw {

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

  // The bound of a start or stop wait, and of the wait for a thread's end.
  uint32_t StartWaitMs() const;
  uint32_t ThreadStopWaitMs() const;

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

}  // namespace tw
