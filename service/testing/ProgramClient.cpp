/*
 * Talks to a running logger over loopback and measures the audio that comes back. Requests go out
 * through curl, one reply at a time, or over a raw socket whose bytes a thread gathers under a
 * lock. MP3 is decoded by running lame or ffmpeg on scratch files, and the samples are then
 * searched for clicks or a tone. To time clicks as the archive does, the index and its clips are
 * read once into memory. A click is then followed from its decoded sample to a frame, from the
 * frame to its bytes, and from those bytes to a place in a clip.
 */
#include "service/testing/ProgramClient.h"

#include <cmath>
#include <cstdio>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>

#include "core/Files.h"
#include "core/LittleEndian.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "shared/archive/AudioListFile.h"
#include "shared/archive/AudioStreamReader.h"
#include "shared/mpeg/MpegFrameHeader.h"
#include "shared/config/AudioLoggerPasswords.h"
#include "shared/web/HttpAuth.h"

namespace tw::testing {

int ConnectLoopback(int port, int receiveBuffer) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  // Set before connect, because TCP settles the scale of its receive window while the connection
  // is made.
  if (receiveBuffer > 0) ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// The thread starts only once the whole request has gone out. If connecting or sending fails, fFd
// is -1 and no thread exists, which Stop and the destructor both allow for.
TLiveListener::TLiveListener(int port, const std::string& query, const std::string& user,
                             const std::string& password) {
  fFd = ConnectLoopback(port);
  if (fFd < 0) return;
  const std::string request = "GET /Logger?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                              EncodeBase64(user + ":" + password) + "\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into an error here; otherwise SIGPIPE
  // would end the test program.
  if (::send(fFd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fFd);
    fFd = -1;
    return;
  }
  fThread = std::thread([this] {
    char buf[16384];
    while (!fStop) {
      pollfd p{fFd, POLLIN, 0};
      // The wait is cut into 50 ms pieces so that the loop sees fStop soon even when the server
      // sends nothing.
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fFd, buf, sizeof buf, 0);
      if (n <= 0) break;
      // The lock is taken only after recv has returned, so Size and Bytes do not have to wait for
      // the network.
      std::lock_guard<std::mutex> g(fLock);
      fBytes.append(buf, static_cast<size_t>(n));
    }
  });
}

TLiveListener::~TLiveListener() {
  // The thread must be joined before the descriptor is closed, as it polls and reads it until
  // then.
  Stop();
  if (fFd >= 0) ::close(fFd);
}

void TLiveListener::Stop() {
  // May be called again, or without a thread: joinable is false in both cases. The bytes gathered
  // so far stay readable afterwards.
  fStop = true;
  if (fThread.joinable()) fThread.join();
}

size_t TLiveListener::Size() const {
  std::lock_guard<std::mutex> g(fLock);
  return fBytes.size();
}

std::string TLiveListener::Bytes() const {
  std::lock_guard<std::mutex> g(fLock);
  return fBytes;
}

std::string TLiveListener::Body() const {
  // Searches a copy, so the lock is not held meanwhile. Until the blank line that ends the head
  // has come, the body is empty.
  const std::string bytes = Bytes();
  const size_t end = bytes.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : bytes.substr(end + 4);
}

std::string WriteProgramAccounts(const TempDir& home, const std::string& adminPassword,
                                 const std::string& userPassword) {
  // The same path goes to the accounts object and into the returned entry, so that the test and
  // the program it starts name one store.
  const std::string store = home.File("no-default-store");
  TAudioLoggerPasswords accounts(store);
  accounts.SetAdminPwd(adminPassword);
  accounts.SetBasicUserPwd(userPassword);
  accounts.SaveToFile(home.File("Tapewarden.keys"));
  return "TAPEWARDEN_ACCOUNTS_STORE=" + store;
}

LoggerReply LoggerGet(int port, const std::string& query, const std::string& user, const std::string& password,
                      const TempDir& scratch, const std::vector<std::string>& extraCurlArgs) {
  // With the process id and this count in the name, calls that share a scratch folder do not read
  // each other's files.
  static int n = 0;
  const std::string body = scratch.File("reply" + std::to_string(::getpid()) + "-" + std::to_string(++n)),
                    head = body + ".head";
  // The body and head go to files, which leaves the status code from -w alone on standard output.
  // The -g option keeps curl from expanding brackets and braces in the query.
  std::vector<std::string> argv = {"curl", "-s", "-g", "-o", body, "-D", head, "-w", "%{http_code}",
                                   "-u", user + ":" + password};
  argv.insert(argv.end(), extraCurlArgs.begin(), extraCurlArgs.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/Logger?" + query);
  std::string out;
  RunProgram(argv, &out);
  LoggerReply r;
  // Curl writes 000 when no reply came, so the code is 0 then, as it is when there is no output at
  // all.
  r.code = static_cast<int>(StrToIntDef(Trim(out), 0));
  if (FileExists(head)) r.headers = ReadFile(head);
  if (FileExists(body)) r.body = ReadFile(body);
  ::unlink(body.c_str());
  ::unlink(head.c_str());
  return r;
}

std::string DateParam(DayTime d) {
  const DateTimeParts p = DecodeDateTime(d);
  char b[16];
  std::snprintf(b, sizeof b, "%04d%02d%02d", p.year, p.month, p.day);
  return b;
}

std::string TimeParam(DayTime d) {
  const DateTimeParts p = DecodeDateTime(d);
  char b[16];
  std::snprintf(b, sizeof b, "%02d%02d%02d", p.hour, p.minute, p.second);
  return b;
}

std::string Mp3Query(int channel, DayTime from, DayTime to) {
  // Only whole seconds go into the query; a fraction in either time is not sent.
  return "command=mp3&channel=" + std::to_string(channel) + "&StartDate=" + DateParam(from) +
         "&StartTime=" + TimeParam(from) + "&EndDate=" + DateParam(to) + "&EndTime=" + TimeParam(to);
}

std::vector<std::vector<std::string>> CsvRows(const std::string& body) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : SplitLines(body)) {
    if (line.empty()) continue;
    // A line starts with one cell and each comma adds another, so empty cells keep their column:
    // "a",,b gives a, an empty cell and b.
    std::vector<std::string> cells(1);
    for (char c : line) {
      if (c == ',')
        cells.emplace_back();
      else if (c != '"')
        cells.back() += c;
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

namespace {

// 16-bit PCM of a WAVE file: the samples of its first channel and its rate.
bool ReadWave(const std::string& bytes, std::vector<int16_t>& samples, uint32_t& rate) {
  // A RIFF file opens with 12 bytes: the tag, a size and the form type. The chunks follow from
  // there, each with a 4-byte name and a 4-byte size.
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  uint16_t channels = 0;
  for (size_t pos = 12; pos + 8 <= bytes.size();) {
    const uint32_t size = GetLE32(p + pos + 4);
    const std::string id = bytes.substr(pos, 4);
    // Offsets count from the chunk's name: 8 bytes of chunk header and 2 of format tag come before
    // the channel count, and the rate follows it.
    if (id == "fmt " && pos + 8 + 16 <= bytes.size()) {
      channels = GetLE16(p + pos + 10);
      rate = GetLE32(p + pos + 12);
    } else if (id == "data" && channels > 0) {
      // The stated size may run past the end of the file, so the end is held to the bytes there
      // are. Each step covers one sample of every channel and reads the first: with two channels
      // it moves 4 bytes and takes 2. A format chunk must have come before, or the step would be
      // zero.
      const size_t end = std::min(bytes.size(), pos + 8 + static_cast<size_t>(size));
      for (size_t i = pos + 8; i + 2 * channels <= end; i += 2 * channels)
        samples.push_back(static_cast<int16_t>(GetLE16(p + i)));
      return true;
    }
    pos += 8 + size + (size & 1);
  }
  return false;
}


}  // namespace

std::string FromFirstFrame(const std::string& mp3) {
  const auto* p = reinterpret_cast<const uint8_t*>(mp3.data());
  // Bytes inside a frame can look like a header by chance, so a second header must stand exactly
  // one frame length on. With a header at 100 and a length of 417, the next is looked for at 517,
  // and 521 bytes must be there. A lone frame is therefore not found.
  for (size_t i = 0; i + 4 <= mp3.size(); ++i) {
    TMPEGData h, next;
    if (DecodeMpegHeader(MpegHeaderAt(p + i), h) && i + h.FrameLength + 4 <= mp3.size() &&
        DecodeMpegHeader(MpegHeaderAt(p + i + h.FrameLength), next))
      return mp3.substr(i);
  }
  return {};
}

bool DecodeMp3(const std::string& mp3, const TempDir& scratch, std::vector<int16_t>& samples, uint32_t& rate) {
  // Cleared first, so that a failed decode does not leave the caller with samples of an earlier
  // one.
  samples.clear();
  rate = 0;
  const std::string frames = FromFirstFrame(mp3);
  if (frames.empty()) return false;
  // The names are the same on every call with this scratch folder, so an earlier WAVE file is
  // removed before lame runs.
  const std::string in = scratch.File("decode.mp3"), out = scratch.File("decode.wav");
  WriteFile(in, frames);
  ::unlink(out.c_str());
  if (RunProgram({"lame", "--quiet", "--decode", in, out}) != 0) return false;
  return ReadWave(ReadFile(out), samples, rate) && !samples.empty();
}

DecodedAudio DecodeMp3Samples(const std::string& mp3) {
  DecodedAudio d;
  TempDir scratch("tw-decode");
  // The result needs no check, since the samples are empty whenever decoding fails.
  DecodeMp3(mp3, scratch, d.samples, d.rate);
  return d;
}

std::vector<double> ClickTimes(const std::vector<int16_t>& samples, uint32_t rate) {
  std::vector<double> at;
  if (rate == 0) return at;
  // Starts as if a second of quiet had gone before, so that a click on the very first sample
  // counts.
  size_t quiet = rate;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(int{samples[i]}) > 32767 / 3) {
      // The quiet is counted in samples: at 44100 Hz, 13230 of them must lie below the threshold.
      // The later swings of the same click come too soon after its first and are not taken as new
      // ones.
      if (quiet >= rate * 3 / 10) at.push_back(static_cast<double>(i) / rate);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return at;
}

std::vector<ArchiveEntry> ArchiveEntries(const std::string& indexFile) {
  std::vector<ArchiveEntry> out;
  AudioListFile f;
  if (!f.Open(indexFile, AudioListFile::Mode::ReadOnly)) return out;
  TAudioListStreamReader r;
  if (r.Open(&f, 128) != kAlOk) return out;
  for (int32_t i = 0; i < r.Count(); ++i) {
    if (r.GotoEntry(i) != kAlOk) continue;
    ArchiveEntry e;
    e.start = DaysToTicks(r.DateFiled());
    // The length is widened before it is multiplied: 300000 ms make 3,000,000,000 ticks, more than
    // a signed 32-bit number holds.
    e.end = e.start + int64_t{r.Length()} * kTicksPerMs;
    e.session = static_cast<uint32_t>(r.UseCount());
    e.recording = HasClipFlag(r.Flags(), acf_RECORDING);
    e.size = r.FileSize();
    e.clip = r.GetClipFileName(indexFile);
    out.push_back(e);
  }
  return out;
}

DecodedAudio DecodeMp3WithFfmpeg(const std::string& mp3) {
  DecodedAudio d;
  // The raw output carries no rate, so it is taken from the stream's frame header; ffmpeg is given
  // no other rate to convert to.
  uint32_t stream = 0;
  TMPEGData h;
  const std::vector<TMpegFrameSpan> frames =
      FindMpegFrames(reinterpret_cast<const uint8_t*>(mp3.data()), mp3.size(), 0, stream);
  if (frames.empty() || !DecodeMpegHeader(stream, h) || h.SampleRate <= 0) return d;
  TempDir scratch("tw-ffmpeg");
  const std::string in = scratch.File("in.mp3"), out = scratch.File("out.raw");
  WriteFile(in, mp3);
  if (RunProgram({"ffmpeg", "-v", "error", "-y", "-i", in, "-ac", "1", "-f", "s16le", "-acodec", "pcm_s16le", out}) != 0)
    return d;
  const std::string raw = ReadFile(out);
  // Two bytes make a sample, the low one first. They are joined as unsigned values, as a negative
  // low byte would otherwise spread its sign over the high one.
  d.samples.resize(raw.size() / 2);
  for (size_t i = 0; i < d.samples.size(); ++i)
    d.samples[i] = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) | (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
  d.rate = static_cast<uint32_t>(h.SampleRate);
  return d;
}

// Keeps fClips in step with fEntries: a clip file that is missing gets an empty string, so that
// one index serves both. Later changes to the archive are not seen.
ArchiveTimes::ArchiveTimes(const std::string& indexFile) : fEntries(ArchiveEntries(indexFile)) {
  for (const ArchiveEntry& e : fEntries) fClips.push_back(FileExists(e.clip) ? ReadFile(e.clip) : std::string());
}

// Looks for a short key first and compares the full length only where the key is found. `at` must
// not lie past the end of mp3, as the length left is an unsigned difference.
std::optional<double> ArchiveTimes::TimeOfBytes(const std::string& mp3, size_t at, size_t length, double share,
                                                double near) const {
  constexpr size_t kKey = 16;
  length = std::min(length, mp3.size() - at);
  if (length < kKey) return std::nullopt;
  const std::string key = mp3.substr(at, kKey);
  // The time of byte p of entry i, in proportion to its bytes.
  auto timeOf = [&](size_t i, double p) {
    const ArchiveEntry& e = fEntries[i];
    // For a clip still being recorded, the entry's size counts as 1.01 times the bytes that its
    // length stands for. With a size of 1,010,000, byte 500,000 lies halfway between start and
    // end.
    const double bytes = e.recording ? e.size / 1.01 : e.size;
    const double start = UnixOfTicks(e.start), end = UnixOfTicks(e.end);
    return bytes > 0 ? start + (end - start) * (p / bytes) : start;
  };
  std::optional<double> best;
  for (size_t i = 0; i < fEntries.size(); ++i) {
    // `near` is only approximate, so entries are searched up to 30 s outside their span: one from
    // 600 to 660 is tried for 570 to 690.
    if (near < UnixOfTicks(fEntries[i].start) - 30 || near > UnixOfTicks(fEntries[i].end) + 30) continue;
    const std::string& clip = fClips[i];
    // Goes on one byte after each find, so that repeats are all tried, even those that overlap.
    for (size_t p = clip.find(key); p != std::string::npos; p = clip.find(key, p + 1)) {
      // The bytes match as far as the clip goes; where it ends first, the
      // next clip of the index goes on with the rest.
      const size_t here = std::min(length, clip.size() - p);
      if (clip.compare(p, here, mp3, at, here) != 0) continue;
      const bool next = i + 1 < fClips.size();
      if (here < length) {
        // The last clip has none to go on in, so a match that its end cuts short cannot be
        // confirmed.
        if (!next) continue;
        const size_t rest = std::min(length - here, fClips[i + 1].size());
        if (fClips[i + 1].compare(0, rest, mp3, at + here, rest) != 0) continue;
      }
      // The place `share` bytes on, in the next clip where this one ends first.
      const double place = static_cast<double>(p) + share;
      // With a clip of 1000 bytes, a match at 900 and a share of 150, the place is 1050, which is
      // byte 50 of the next clip and is timed by that entry.
      const double t = place < static_cast<double>(clip.size()) || !next
                           ? timeOf(i, place)
                           : timeOf(i + 1, place - static_cast<double>(clip.size()));
      if (!best || std::fabs(t - near) < std::fabs(*best - near)) best = t;
    }
  }
  return best;
}

std::vector<double> ArchiveTimes::ClickTimes(const std::string& mp3, double near) const {
  std::vector<double> times;
  uint32_t stream = 0;
  const std::vector<TMpegFrameSpan> frames =
      FindMpegFrames(reinterpret_cast<const uint8_t*>(mp3.data()), mp3.size(), 0, stream);
  TMPEGData d;
  if (frames.empty() || !DecodeMpegHeader(stream, d) || d.SampleRate <= 0) return times;
  // Cut at the first frame found, so that decoded samples and the frames list count from the same
  // point.
  const DecodedAudio audio = DecodeMp3WithFfmpeg(mp3.substr(frames.front().Offset));
  const size_t perFrame = static_cast<size_t>(MpegSamplesPerFrame(d));
  if (audio.rate == 0 || perFrame == 0) return times;
  // The namespace is spelled out because the member of the same name hides the free function.
  for (const double c : testing::ClickTimes(audio.samples, audio.rate)) {
    // Turns the seconds back into a sample number and takes off the decoder's delay. At 44100 Hz
    // with 1152 samples to a frame, a click at 1.0 s is sample 44100 - 529 = 43571, which is
    // sample 947 of frame 37. In a frame of 417 bytes its share is about 343 bytes.
    const int64_t decoded = std::llround(c * audio.rate) - kFfmpegDecoderDelay;
    if (decoded < 0) continue;
    const size_t sample = static_cast<size_t>(decoded);
    const size_t k = sample / perFrame;
    // The decoder may give samples beyond the last frame; they have no bytes to look up.
    if (k >= frames.size()) continue;
    // Three frames, so that the place is one (a frame of silence repeats
    // everywhere).
    const size_t length = (k + 3 < frames.size() ? frames[k + 3].Offset : mp3.size()) - frames[k].Offset;
    // The click's place in the frame's bytes, in proportion, as the
    // archive maps times to bytes: where the archive was cut inside the
    // frame, the bytes after the cut lie in the next clip and are timed by it.
    const double share = static_cast<double>(sample - k * perFrame) / static_cast<double>(perFrame) * frames[k].Length;
    // `near` belongs to the first frame, so the click's own distance from there is added before
    // the nearest place is chosen.
    const double clickNear = near + static_cast<double>(sample) / d.SampleRate;
    if (const std::optional<double> t = TimeOfBytes(mp3, frames[k].Offset, length, share, clickNear)) times.push_back(*t);
  }
  return times;
}

// The ticks of 1970 are taken off as integers, before the change to double, which cannot hold
// every large tick count exactly.
double UnixOfTicks(int64_t ticks) { return static_cast<double>(ticks - UnixSecondsToTicks(0)) / kTicksPerSecond; }
int64_t TicksOfUnix(double unixSeconds) { return UnixSecondsToTicks(0) + std::llround(unixSeconds * kTicksPerSecond); }

// The shorter way round the second counts: 0.95 and 0.05 differ by 0.9, which gives 0.1.
double PhaseDistance(double a, double b) {
  const double d = std::fabs(a - b) - std::floor(std::fabs(a - b));
  return std::min(d, 1 - d);
}

double MedianPhase(const std::vector<double>& times) {
  if (times.empty()) return -1;
  std::vector<double> off;
  // Distances from the first time, less their whole seconds. For 10.98, 12.03 and 13.01 they are
  // 0, 0.05 and 0.03; the median 0.03 gives 11.01, so the phase is 0.01. An even count takes the
  // upper of the two middle values.
  for (double t : times) off.push_back(t - times[0] - std::round(t - times[0]));
  std::sort(off.begin(), off.end());
  const double phase = times[0] + off[off.size() / 2];
  return phase - std::floor(phase);
}

double MedianToneFrequency(const std::vector<int16_t>& samples, uint32_t rate) {
  const size_t window = rate / 10;
  std::vector<double> found;
  // A remainder shorter than a window is left out. Audio below one window, or a rate under 10,
  // gives no values and so 0.
  for (size_t i = 0; window > 0 && i + window <= samples.size(); i += window)
    found.push_back(ToneFrequency(std::vector<int16_t>(samples.begin() + i, samples.begin() + i + window), rate));
  if (found.empty()) return 0;
  std::nth_element(found.begin(), found.begin() + found.size() / 2, found.end());
  return found[found.size() / 2];
}

std::string WholeClicksFault(const DecodedAudio& d, double seconds) {
  char text[160];
  if (std::fabs(d.Seconds() - seconds) > 0.15) {
    std::snprintf(text, sizeof text, "%.3f s of audio where %.3f s were asked for", d.Seconds(), seconds);
    return text;
  }
  const std::vector<double> clicks = ClickTimes(d.samples, d.rate);
  // One click may be missing, as the range can begin or end beside one: for 10 s, 9 clicks pass
  // and 8 do not.
  if (clicks.size() + 1 < static_cast<size_t>(seconds)) {
    std::snprintf(text, sizeof text, "%zu clicks in %.3f s", clicks.size(), seconds);
    return text;
  }
  for (size_t i = 1; i < clicks.size(); ++i)
    if (std::fabs(clicks[i] - clicks[i - 1] - 1.0) > 0.05) {
      std::snprintf(text, sizeof text, "clicks at %.3f s and %.3f s", clicks[i - 1], clicks[i]);
      return text;
    }
  return "";
}

}  // namespace tw::testing
