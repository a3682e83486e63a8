#pragma once
// Test support for talking to a running tapewarden: the accounts it checks,
// requests to its control server through curl, the "mp3" command's range
// parameters, and decoding the MP3 it serves back to samples to measure the
// tone in them.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/TempDir.h"
#include "core/testing/Tones.h"
#include "platform/time/Clock.h"

namespace tw::testing {

// Writes home/Tapewarden.keys with these passwords and an empty store of
// the default administrator password; the environment entry that points the
// program at that store.
std::string WriteProgramAccounts(const TempDir& home, const std::string& adminPassword,
                                 const std::string& userPassword);

// A plain TCP connection to 127.0.0.1:port (its descriptor, -1 when none
// could be made). A receive buffer of receiveBuffer bytes, when given, keeps
// the server sending while the test reads slowly.
int ConnectLoopback(int port, int receiveBuffer = 0);

struct LoggerReply {
  int code = 0;
  std::string headers;
  std::string body;
  bool Has(const std::string& header) const { return headers.find(header) != std::string::npos; }
};

// A live stream of the logger's, read on a thread of its own from the moment
// it is made until Stop (or the destructor): the request "/Logger?" + query
// with Basic credentials; Bytes() is what has come so far (the reply's head
// included).
class TLiveListener {
 public:
  TLiveListener(int port, const std::string& query, const std::string& user, const std::string& password);
  ~TLiveListener();
  TLiveListener(const TLiveListener&) = delete;
  TLiveListener& operator=(const TLiveListener&) = delete;
  bool Connected() const { return fFd >= 0; }
  void Stop();
  size_t Size() const;
  std::string Bytes() const;
  // The body of the reply so far (after the head).
  std::string Body() const;

 private:
  int fFd = -1;
  mutable std::mutex fLock;
  std::string fBytes;
  std::atomic<bool> fStop{false};
  std::thread fThread;
};

// GET http://127.0.0.1:<port>/Logger?<query> with the account, through curl;
// scratch files go to `scratch`.
LoggerReply LoggerGet(int port, const std::string& query, const std::string& user, const std::string& password,
                      const TempDir& scratch, const std::vector<std::string>& extraCurlArgs = {});

// The UTC date ("yyyymmdd") and time ("hhmmss") of a day count, as the
// "mp3" command takes them; and the whole query of a channel's range.
std::string DateParam(DayTime d);
std::string TimeParam(DayTime d);
std::string Mp3Query(int channel, DayTime from, DayTime to);

// Lines of a CSV reply split into the values of their cells (quotes removed).
std::vector<std::vector<std::string>> CsvRows(const std::string& body);

// The bytes of an MP3 reply from its first frame that another frame
// follows, as a player cuts it (empty without one).
std::string FromFirstFrame(const std::string& mp3);

// Decodes MP3 bytes with the lame tool from their first whole frame on (as a
// player cuts a reply that starts inside a frame): the samples of the first
// channel and the rate. False when nothing decodes.
bool DecodeMp3(const std::string& mp3, const TempDir& scratch, std::vector<int16_t>& samples, uint32_t& rate);

// Decoded audio: the samples of the first channel and the rate (none when
// nothing decoded).
struct DecodedAudio {
  std::vector<int16_t> samples;
  uint32_t rate = 0;
  double Seconds() const { return rate ? static_cast<double>(samples.size()) / rate : 0; }
};
// DecodeMp3 in a scratch folder of its own (no audio when nothing decodes).
DecodedAudio DecodeMp3Samples(const std::string& mp3);

// One live entry of an archive index as the program left it.
struct ArchiveEntry {
  int64_t start = 0, end = 0;  // 100-ns UTC ticks (end: start + length)
  uint32_t session = 0;
  bool recording = false;
  double size = 0;
  std::string clip;  // the clip file
};
// The live entries of an index file, oldest first; entries it refuses are
// left out.
std::vector<ArchiveEntry> ArchiveEntries(const std::string& indexFile);

// Where the clicks of a click input begin in decoded samples, in seconds from
// the first sample: the first sample above a third of full scale after at
// least 0.3 s below it.
std::vector<double> ClickTimes(const std::vector<int16_t>& samples, uint32_t rate);

// Decodes MP3 bytes with ffmpeg, which finds their first frame itself: the
// samples of the first channel and the rate (none when nothing decoded).
// Its decoder puts an input sample 529 samples after its place in the
// frames (kFfmpegDecoderDelay), from the first frame on, however the bytes
// begin.
constexpr int kFfmpegDecoderDelay = 529;
DecodedAudio DecodeMp3WithFfmpeg(const std::string& mp3);

// A channel's archive as its index and clip files stand, and the times it
// gives the places in the clips' bytes: an entry's start plus the place's
// share of its bytes over its length (for a clip being recorded, of its
// planned bytes over its planned length), as every reader of the archive
// times them.
class ArchiveTimes {
 public:
  explicit ArchiveTimes(const std::string& indexFile);
  const std::vector<ArchiveEntry>& Entries() const { return fEntries; }
  // Where each click of MP3 bytes that the archive's clips hold (a reply of
  // the "mp3" command, or a clip) lies by the archive's times, in seconds
  // since 1970: the time of the byte at its place in the frame it begins in
  // (in proportion to the frame's bytes, as the archive maps times to bytes).
  // Audio that repeats repeats its frames: of
  // the places in the clips that hold a frame, the one nearest to where
  // `near` (the time of the bytes' first frame, about) puts it. A click whose
  // frame no clip holds is left out. The clicks as ClickTimes finds them in
  // the bytes decoded by ffmpeg.
  std::vector<double> ClickTimes(const std::string& mp3, double near) const;

 private:
  // Where mp3[at, at + length) stands in the clips (the place nearest to
  // `near`), the archive's time of the byte `share` bytes on from there (in
  // the next clip where that one ends first); none when no clip holds
  // those bytes.
  std::optional<double> TimeOfBytes(const std::string& mp3, size_t at, size_t length, double share, double near) const;
  std::vector<ArchiveEntry> fEntries;
  std::vector<std::string> fClips;
};

// Seconds since 1970 of UTC ticks, and the ticks of such seconds.
double UnixOfTicks(int64_t ticks);
int64_t TicksOfUnix(double unixSeconds);

// How far apart two places within a second lie (0 to 0.5).
double PhaseDistance(double a, double b);
// Where within their seconds times lie (seconds since 1970, say): the
// median of their places, each taken within half a second of the first's so
// that the median does not fall across a second's edge; -1 for none.
double MedianPhase(const std::vector<double>& times);

// What keeps decoded audio of a click input from being `seconds` of it whole:
// its length within 0.15 s of them, a click on every second, each 1 s after
// the one before within 50 ms. Empty when nothing does.
std::string WholeClicksFault(const DecodedAudio& d, double seconds);

// The median of ToneFrequency (core/testing/Tones.h) over the tenths of a second of the samples: a
// glitch of a few frames does not move it.
double MedianToneFrequency(const std::vector<int16_t>& samples, uint32_t rate);

}  // namespace tw::testing
