#pragma once
// The commands of the HTTP control protocol ("status", "startlog", "options",
// "test", "live", "sessions", "image", "markers", "mp3", "control") and their
// dispatcher. Every command answers within one request and keeps no state
// between requests; several may run at once on different request threads.
//
// The commands reach the engine through TClientCommandHost, so that they
// can run over the logger engine (see EngineCommandHost.h) or a stand-in.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/time/Clock.h"
#include "service/engine/ArchiveStatus.h"
#include "service/http/TcpControlMod.h"
#include "shared/config/AudioLoggerOptions.h"
#include "shared/config/AudioLoggerPasswords.h"
#include "shared/config/LoggerTypes.h"
#include "core/DataStream.h"
#include "shared/spool/AudioLogFifo.h"

namespace tw {

class TSkimMarkers;

// What the commands ask of the engine.
class TClientCommandHost {
 public:
  virtual ~TClientCommandHost() = default;

  virtual std::string CurrentConfigFileName() = 0;
  // Ends with "/".
  virtual std::string CurrentBaseDataPath() = 0;
  virtual const TAudioLoggerOptions& Options() = 0;
  // Spool length the data-tree preparation plans with, minutes.
  virtual uint16_t SpoolMinutes() { return 300; }
  virtual void GetCurrentStatus(TArchiveRecorderStatus& status) = 0;
  // None when the system keeps no marks.
  virtual TSkimMarkers* SkimMarkers() = 0;

  // Group g (0..7) is in the channel table.
  virtual bool GroupEnabled(int g) = 0;
  virtual bool GroupIsLogging(int g) = 0;
  // A live MP3 stream of the group's spool, with the time stamp (100-ns UTC)
  // it starts at; none when it cannot be made (the reason in error, when known).
  virtual std::unique_ptr<TDataStream> CreateLiveStream(int g, TPcmToLameBitRate bitRate, TFifoReaderMode mode,
                                                        int64_t& startTime, std::string& error) = 0;

  // Start and stop of one group's parts; side 0 or 1.
  virtual bool StartChannelRecorder(int g, bool wait) = 0;
  virtual void StopChannelRecorder(int g, bool wait) = 0;
  virtual bool StartChannelArchiver(int g, int side, bool wait) = 0;
  virtual void StopChannelArchiver(int g, int side, bool wait) = 0;
  virtual bool StartChannelPlayer(int g, int side, bool wait) = 0;
  virtual void StopChannelPlayer(int g, int side, bool wait) = 0;
};

// Runs Command (compared without regard to case) with CommandParams
// ("name=value" lines, names compared without regard to case). The account
// type is not consulted: the control server admits each command only for
// the account ClientCommandAccount names. Result comes preset; a command
// that fails keeps no stream, and an exception becomes a failure with its
// text.
void DispatchClientCommand(TClientCommandHost& Host, TAudioLoggerAccountType AccountType, const std::string& Command,
                           const std::vector<std::string>& CommandParams, TClientCommandResult& Result);

// The names of the commands the dispatcher runs, in the order it compares them.
std::vector<std::string> ClientCommandNames();

// The account a command (compared without regard to case) needs: at_Admin
// for "control", at_BasicUser (any account) for the others and for names
// the dispatcher does not know.
TAudioLoggerAccountType ClientCommandAccount(const std::string& Command);

// The status header line (without line end).
extern const char* const kStatusHeader;
// The CSV status of the eight groups: the header and one row per group,
// every line ended by CR LF.
std::string StatusText(const TArchiveRecorderStatus& status, const TAudioLoggerOptions& options);

// Date "yyyymmdd" and time "hhmmss" (UTC). An empty date takes the whole
// days of Default, an empty time its time of day. On a malformed text the
// result is empty and Error holds the reason (a time error wins).
std::optional<DayTime> ParseDateTimeParams(const std::string& DateText, const std::string& TimeText, DayTime Default,
                                           std::string& Error);

// The clips of one recording session that cover a time range, trimmed in
// proportion to time.
struct TArchiveClipRange {
  std::vector<std::string> ClipFiles;
  int64_t FirstFileOffset = 0;      // bytes skipped at the start of the first clip
  int64_t LastFileMaxPosition = 0;  // end of the range in the last clip (bytes from its start)
  int64_t TotalBytes = 0;           // bytes of the range
  DayTime RangeStart = 0;
  DayTime RangeEnd = 0;
  // The bit rate (kbit/s) the first clip's bytes have over its length; 0 when not known.
  double FirstClipKbps = 0;
};

// Reads a file's present size; -1 when it is missing.
using TClipFileSizeProc = int64_t (*)(const std::string& fileName);

// Finds the clips of IndexFileName between Start and End (UTC day times).
// Positions inside a clip still being recorded are cut to the bytes its file
// holds, and the range then ends at the last recorded byte. Answers the
// error text on failure.
std::optional<TArchiveClipRange> FindArchiveClips(const std::string& IndexFileName, DayTime Start, DayTime End,
                                                  std::string& Error, TClipFileSizeProc FileSize = nullptr);

// The recording sessions of an archive index as the "sessions" CSV
// ("StartTime:F","EndTime:F","ByteSize:F" and one row per session, CR LF
// after every line). Answers false with the error text.
bool ListSessionsText(const std::string& IndexFileName, std::string& Text, std::string& Error);

// "Data/DB/Channel(n).gal" and "Images/Server/ChannelImage(n).jpg" under the
// base data path, n = channel + 1.
std::string ArchiveIndexFileName(const std::string& BaseDataPath, int Channel);
std::string ChannelImageFileName(const std::string& BaseDataPath, int Channel);

}  // namespace tw
