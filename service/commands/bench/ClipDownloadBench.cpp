// Downloads of a 30 s clip at 320 kbit/s (about 1.2 MB): from the real
// tapewarden program, and the same bytes from a minimal sendfile server of
// our own in this process, one download at a time and 16 at a time (one
// connection per download, read to the server's close). The two take turns
// in the same run; "of_reference" is the service's downloads per second
// over the reference's.
//
//   build/bench/tw_commands_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Files.h"
#include "core/Numbers.h"
#include "core/testing/TempDir.h"
#include "shared/mp3/PcmToLameMp3.h"
#include "service/testing/ProgramHarness.h"
#include "shared/archive/AudioList.h"
#include "shared/archive/AudioListFile.h"
#include "shared/archive/AudioListUpdater.h"
#include "shared/config/AudioLoggerOptions.h"
#include "shared/config/AudioLoggerPasswords.h"
#include "shared/datatree/DataTree.h"
#include "shared/web/HttpAuth.h"
#include "service/testing/ProgramClient.h"

namespace tw {
namespace {

using namespace tw::testing;

const char* const kPassword = "bench-desk";
constexpr int kSeconds = 30;

// One request on a new connection; the whole reply (headers and body) up to
// the server's close, or its byte count only.
std::string Fetch(int port, const std::string& request, size_t* count = nullptr) {
  std::string reply;
  int s = ConnectLoopback(port);
  if (s < 0) return reply;
  ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  static thread_local std::vector<char> buffer(1 << 18);
  size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(s, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    if (!count) reply.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(s);
  if (count) *count = total;
  return reply;
}

// A server that answers every connection with a fixed header and the bytes
// of one file through sendfile: a set of threads that each accept the next
// connection and serve it, with no hand-over between threads.
class SendfileServer {
 public:
  static constexpr int kThreads = 32;

  SendfileServer(std::string header, const std::string& file) : fHeader(std::move(header)) {
    fFile = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    fSize = FileSizeOf(file);
    fListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fListen, 128);
    ::getsockname(fListen, reinterpret_cast<sockaddr*>(&a), &len);
    fPort = ntohs(a.sin_port);
    for (int i = 0; i < kThreads; ++i) fThreads.emplace_back([this] { Run(); });
  }
  ~SendfileServer() {
    ::shutdown(fListen, SHUT_RDWR);  // ends every accept
    for (std::thread& t : fThreads) t.join();
    ::close(fListen);
    ::close(fFile);
  }
  int Port() const { return fPort; }
  // CPU time of the serving threads so far, in seconds.
  double CpuSeconds() const {
    double total = 0;
    std::lock_guard<std::mutex> g(fLock);
    for (clockid_t c : fClocks) {
      timespec t{};
      if (::clock_gettime(c, &t) == 0) total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }
    return total;
  }
 private:
  void Run() {
    clockid_t clock;
    if (::pthread_getcpuclockid(::pthread_self(), &clock) == 0) {
      std::lock_guard<std::mutex> g(fLock);
      fClocks.push_back(clock);
    }
    for (;;) {
      int c = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      Serve(c);
    }
  }
  void Serve(int c) {
    char head[4096];
    size_t got = 0;
    while (got < sizeof head) {
      ssize_t n = ::recv(c, head + got, sizeof head - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (std::string_view(head, got).find("\r\n\r\n") != std::string_view::npos) break;
    }
    ::send(c, fHeader.data(), fHeader.size(), MSG_NOSIGNAL | MSG_MORE);
    off_t offset = 0;
    while (offset < fSize && ::sendfile(c, fFile, &offset, static_cast<size_t>(fSize - offset)) > 0) {
    }
    ::close(c);
  }

  std::string fHeader;
  int fFile = -1;
  int64_t fSize = 0;
  int fListen = -1;
  int fPort = 0;
  std::vector<std::thread> fThreads;
  mutable std::mutex fLock;
  std::vector<clockid_t> fClocks;
};

// CPU time of a process (user and system), in seconds.
double ProcessCpuSeconds(pid_t pid) {
  auto stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  const size_t close = stat->rfind(')');
  std::vector<std::string> fields;
  std::string field;
  for (char ch : stat->substr(close + 2)) {
    if (ch == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += ch;
    }
  }
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name and state.
  if (fields.size() < 13) return 0;
  return (StrToIntDef(fields[11], 0) + StrToIntDef(fields[12], 0)) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The service with one archived clip, and the reference server with its bytes.
struct Setup {
  TempDir home{"tw-clipbench"};
  pid_t pid = -1;
  int port = 0;
  std::string request;
  size_t replySize = 0;
  std::unique_ptr<SendfileServer> reference;
  std::string error;

  Setup() {
    port = FreeLoopbackPort();
    // One group records silence without archiving (the service needs a
    // group to run); the clip is channel 1's, whose group is off.
    TAudioLoggerOptions o(8);
    TAudioLoggerChannelOptions g;
    g.Mode = acm_Stereo;
    g.RecordDeviceId = 0;
    o.SetChannelGroup(1, &g);
    o.SetServiceTcpPort(std::to_string(port));
    if (!WriteProgramHome(home, o, &error)) return;
    WriteFile(home.File("audio.conf"), "backend = virtual\n[virtual]\ninputs = 1\noutputs = 1\n"
                                       "[Virtual Input 1]\nsource = silence\n");
    TAudioLoggerPasswords accounts(home.File("no-default-store"));
    accounts.SetAdminPwd(kPassword);
    if (!accounts.SaveToFile(home.File("Tapewarden.keys"))) {
      error = "the accounts cannot be saved";
      return;
    }
    if (!WriteArchive()) return;
    std::vector<std::string> env = ProgramEnvironment(home);
    env.push_back("TAPEWARDEN_ACCOUNTS_STORE=" + home.File("no-default-store"));
    pid = SpawnProgram({std::string(TW_BIN_DIR) + "/tapewarden"}, env);
    request = "GET /Logger?command=mp3&channel=0&StartDate=20240301&StartTime=120000&EndDate=20240301&EndTime=120030"
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
              EncodeBase64(std::string("ADMIN:") + kPassword) + "\r\n\r\n";
    std::string reply;
    WaitUntil([&] { return (reply = Fetch(port, request)).rfind("HTTP/1.1 200", 0) == 0; }, 30000, 100);
    const size_t body = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) {
      error = "the service does not serve the clip: " + reply.substr(0, 300) + ProgramEvents(home);
      return;
    }
    replySize = reply.size();
    WriteFile(home.File("reply.mp3"), reply.substr(body + 4));
    reference = std::make_unique<SendfileServer>(reply.substr(0, body + 4), home.File("reply.mp3"));
    std::fprintf(stderr, "clip reply: %zu bytes\n", replySize);
  }
  ~Setup() {
    reference.reset();
    StopProgram(pid, 20000);
  }

  // Channel 1's archive: one clip of 30 s at 320 kbit/s from the encoder.
  bool WriteArchive() {
    const std::string base = IncludeTrailingSlash(home.Path());
    const std::string db = ArchiveDatabaseFileName(base, 1), clips = ArchiveClipFolder(base, 1);
    ForceDirectories(ExtractFileDir(db));
    ForceDirectories(clips);
    AudioListFile file;
    if (!file.Open(db, AudioListFile::Mode::Create) || TAudioListStream::CreateList(&file, 100, clips, 1e10, 1e12) <= 0) {
      error = "the archive index cannot be made";
      return false;
    }
    file.Close();
    TAudioListUpdater updater;
    if (!file.Open(db, AudioListFile::Mode::ReadWrite) || updater.Open(&file, db) != kAlOk) return false;
    DayTime start = 0;
    TryEncodeDate(2024, 3, 1, start);
    start += 0.5;
    TAudioClipTransferObject e;
    e.Flags = ClipFlag(acf_UTC_TIMES);
    e.ClipType = act_MPEG3;
    e.Length = kSeconds * 1000;
    e.Rate = 48000;
    e.Channels = 2;
    e.DateFiled = start;
    e.UseCount = 1;
    e.FiledBy = "bench";
    TMemoryDataStream mp3;
    {
      TWAVEFORMATEX format = MakePcmFormat(48000, 2);
      TPcmToLameMp3Stream encoder(&mp3, &format, br_320, em_JointStrereo, false);
      std::vector<int16_t> pcm(48000 * 2);
      for (size_t i = 0; i < pcm.size() / 2; ++i)
        pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / 48000));
      for (int s = 0; s < kSeconds; ++s) encoder.Write(pcm.data(), static_cast<int64_t>(pcm.size() * 2));
      encoder.Flush();
    }
    e.FileSize = static_cast<double>(mp3.GetSize());
    if (mp3.GetSize() < 1000000 || updater.AddEntry(e, false, false) != kAlOk) {
      error = "the clip cannot be made";
      return false;
    }
    WriteFile(clips + ClipFilePrefix(e.Id) + ".mp3", mp3.Bytes());
    return true;
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

// The two servers take turns every kSliceMs of wall time, all threads on
// the same one (a download counts for the server it began on), so that a
// busy machine slows both alike; each gets half the time.
constexpr int64_t kSliceMs = 100;

bool ServiceTurn() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch()).count();
  return (ms / kSliceMs) % 2 == 1;
}

void BM_ClipDownloads(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.error.empty() || !s.reference) {
    state.SkipWithError(s.error.empty() ? "no reference server" : s.error.c_str());
    return;
  }
  const double cpuBefore = state.thread_index() == 0 ? ProcessCpuSeconds(s.pid) : 0;
  const double refBefore = state.thread_index() == 0 ? s.reference->CpuSeconds() : 0;
  int64_t byService = 0, byReference = 0;
  for (auto _ : state) {
    const bool service = ServiceTurn();
    size_t got = 0;
    Fetch(service ? s.port : s.reference->Port(), s.request, &got);
    if (got != s.replySize) {
      state.SkipWithError(service ? "a download from the service came short" : "a download from the reference came short");
      break;
    }
    ++(service ? byService : byReference);
  }
  using benchmark::Counter;
  // Downloads a second while it was the server's turn.
  state.counters["service_per_s"] = Counter(2.0 * static_cast<double>(byService), Counter::kIsRate);
  state.counters["reference_per_s"] = Counter(2.0 * static_cast<double>(byReference), Counter::kIsRate);
  state.counters["of_reference"] =
      Counter(byReference > 0 ? static_cast<double>(byService) / static_cast<double>(byReference) : 0, Counter::kAvgThreads);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.replySize));
  if (state.thread_index() == 0 && byService > 0 && byReference > 0) {
    // CPU time per download of the service (all its threads) and of the
    // reference's serving threads; the first thread's counts stand for
    // every thread's. On the loopback part of the sending is charged to
    // the receiving side, so these are only a guide.
    state.counters["service_cpu_us_per_download"] =
        Counter((ProcessCpuSeconds(s.pid) - cpuBefore) * 1e6 / (static_cast<double>(byService) * state.threads()));
    state.counters["reference_cpu_us_per_download"] = Counter(
        (s.reference->CpuSeconds() - refBefore) * 1e6 / (static_cast<double>(byReference) * state.threads()));
  }
}

BENCHMARK(BM_ClipDownloads)->Threads(1)->Threads(16)->UseRealTime()->MinTime(4)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tw
