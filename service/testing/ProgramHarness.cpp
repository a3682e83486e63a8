/*
 * Starts the logger as a child process in a scratch home, waits until it answers, and stops it
 * again. A start picks a port, writes options, accounts and audio settings, lets the test's setup
 * change them, and then spawns the program with an environment that points into that home. From
 * there the test asks for status over HTTP and reads the events file. The child's process id is
 * the shared state: it is positive only while there is a child to signal and reap, and is set to
 * -1 once that is done.
 */
#include "service/testing/ProgramHarness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/Files.h"
#include "core/Numbers.h"
#include "platform/net/Socket.h"
#include "service/testing/ProgramClient.h"
#include "shared/config/AudioLoggerPasswords.h"
#include "shared/web/HttpAuth.h"

// POSIX leaves this declaration to the program that uses it.
extern char** environ;

namespace tw::testing {

// Binding to port 0 lets the system choose a free port, and getsockname tells which. The socket is
// closed before the return, so that the program can bind the port itself. The result is 0 on
// failure, which Start reports.
int FreeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

void SetProgramTestOptions(TAudioLoggerOptions& o, int port) {
  TAudioLoggerChannelOptions g;
  g.Mode = acm_DualMono;
  g.RecordDeviceId = 0;
  g.DelayPlayerId = 0;
  // In 100-ns ticks: 5 seconds.
  g.PlayerDelay1 = 50000000;
  g.ArchiveEnabled1 = g.ArchiveEnabled2 = true;
  g.ArchiveMaxDays1 = g.ArchiveMaxDays2 = 1;
  o.SetChannelGroup(0, &g);
  // Back to the defaults, so that the first group's second archive and player delay do not carry
  // over into this one.
  g = {};
  g.Mode = acm_Stereo;
  g.RecordDeviceId = 1;
  g.ArchiveEnabled1 = true;
  g.ArchiveMaxDays1 = 1;
  o.SetChannelGroup(1, &g);
  o.SetServiceTcpPort(std::to_string(port));
}

bool WriteProgramHome(const TempDir& home, const TAudioLoggerOptions& options, std::string* error) {
  if (!options.SaveToFile(home.File("Tapewarden.config"), error)) return false;
  // As many inputs as the groups record from, two at the least.
  int inputs = 2;
  // Device ids count from 0, hence the + 1: groups on devices 0 and 3 need four inputs. A group
  // that is off does not count.
  for (int g = 0; g < options.Count(); ++g)
    if (const TAudioLoggerChannelOptions* group = options.ChannelGroup(g); group && group->Mode != acm_Off)
      inputs = std::max(inputs, group->RecordDeviceId + 1);
  WriteFile(home.File("audio.conf"),
            "backend = virtual\n[virtual]\ninputs = " + std::to_string(inputs) + "\noutputs = 1\n");
  return true;
}

std::vector<std::string> ProgramEnvironment(const TempDir& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    // Settings for the program in the tester's own environment are dropped, so that a run depends
    // only on those added below.
    if (v.rfind("TAPEWARDEN_", 0) != 0) env.push_back(v);
  }
  for (const std::string& v : {"TAPEWARDEN_HOME=" + home.Path(), "TAPEWARDEN_DATA=" + home.File("system"),
                               "TAPEWARDEN_USER_DATA=" + home.File("user"), std::string("TAPEWARDEN_AUDIO=virtual"),
                               "TAPEWARDEN_AUDIO_CONFIG=" + home.File("audio.conf"),
                               "TAPEWARDEN_EVENT_LOG_FILE=" + home.File("events.log"),
                               std::string("TAPEWARDEN_TEST_SETTLE_MS=200"),
                               std::string("TAPEWARDEN_TEST_SPOOL_MINUTES=2")})
    env.push_back(v);
  return env;
}

const std::string& LoggerProgram() {
  static const std::string program = std::string(TW_HARNESS_BIN_DIR) + "/tapewarden";
  return program;
}

std::string ProgramEvents(const TempDir& home) {
  // The program may not have written an event yet, so a log that does not exist reads as empty.
  return FileExists(home.File("events.log")) ? ReadFile(home.File("events.log")) : std::string();
}

// The arrays hold pointers into the caller's strings and end with a null, as posix_spawn requires.
// The first argument must be a path, since PATH is not searched. The caller has to reap the child,
// through WaitExit or StopProgram.
pid_t SpawnProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  if (args.empty()) return -1;
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Polls without blocking. A result of -1 means that the child was not reaped in time; any other
// means it has been, so its id must not be used again. An end by a signal gives 128 plus its
// number, so SIGKILL (9) gives 137.
int WaitExit(pid_t pid, int ms) {
  int status = 0;
  if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, ms)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void StopProgram(pid_t pid, int ms) {
  // To kill, 0 stands for the caller's process group and -1 for every process it may signal, so
  // neither must get through.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // The program has `ms` to end by itself. SIGKILL cannot be caught or ignored, so the wait after
  // it needs no limit.
  if (WaitExit(pid, ms) == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

ChildGuard::~ChildGuard() {
  // Waits only if the signal could be sent, that is, if the process was still there to reap.
  if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
}

TLoggerReply LoggerGet(int port, const std::string& query, const std::string& user, const std::string& password,
                       int timeoutMs) {
  TLoggerReply reply;
  // One deadline covers connecting and reading together, so a server that sends a little at a time
  // cannot stretch the call. What is left is held at 0, as a negative number would become a very
  // long wait when made unsigned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<uint32_t>(ms > 0 ? ms : 0);
  };
  TcpSocket s;
  if (!s.Connect("127.0.0.1", port, left())) return reply;
  std::string request = "GET /Logger?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // With both user and password empty the header is left out, so a test can ask without an
  // account.
  if (!user.empty() || !password.empty()) request += "Authorization: Basic " + EncodeBase64(user + ":" + password) + "\r\n";
  // The server closes the connection after its reply, and that ends the read loop; no content
  // length is looked at. If the time runs out first, the body is what has come so far.
  request += "Connection: close\r\n\r\n";
  if (!s.SendAll(request.data(), request.size())) return reply;
  std::string bytes;
  char buf[16384];
  while (s.WaitReadable(left()) == SocketWait::Ready) {
    long n = s.Recv(buf, sizeof buf);
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  size_t end = bytes.find("\r\n\r\n");
  if (bytes.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return reply;
  reply.Head = bytes.substr(0, end + 4);
  reply.Body = bytes.substr(end + 4);
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9.
  reply.Code = bytes.size() > 12 ? StrToIntDef(bytes.substr(9, 3), 0) : 0;
  return reply;
}

TRunningLogger::TRunningLogger(TLoggerSetup setup) : fSetup(std::move(setup)) {
  if (fSetup.Program.empty()) fSetup.Program = LoggerProgram();
  // The home is made once here and not in Start, so a logger stopped and started again finds the
  // files of its earlier run.
  fHome = std::make_unique<TempDir>(fSetup.Prefix);
}

TRunningLogger::~TRunningLogger() { Stop(); }

std::string TRunningLogger::HostPort() const { return "127.0.0.1:" + std::to_string(fPort); }

TLoggerSetup ClickChannelSetup(const std::string& prefix, std::function<std::string(const TempDir& home)> moreAudio) {
  TLoggerSetup setup;
  setup.Prefix = prefix;
  // Start applies these after SetProgramTestOptions, so they change its groups: the player delay
  // becomes 10 s in place of 5, and the second group is off.
  setup.Options = [](TAudioLoggerOptions& o) {
    o.ChannelGroup(0)->ArchiveBitRate1 = br_128;
    o.ChannelGroup(0)->PlayerDelay1 = 10 * kTicksPerSecond;
    o.ChannelGroup(1)->Mode = acm_Off;
  };
  // Start calls this after WriteProgramHome, so the text here takes the place of the audio.conf
  // written there. The function is captured by value, as it is called long after this one has
  // returned.
  setup.Prepare = [moreAudio](const TempDir& home) {
    WriteFile(home.File("audio.conf"), "backend = virtual\n[virtual]\ninputs = 2\noutputs = 1\n"
                                       "[Virtual Input 1]\nsource = click\nlevel_db = -3\nclick_ms = 5\n" +
                                           (moreAudio ? moreAudio(home) : std::string()));
  };
  setup.Environment = {"TAPEWARDEN_TEST_SEGMENT_MINUTES=1"};
  return setup;
}

std::string TRunningLogger::Events() const { return ProgramEvents(*fHome); }

TLoggerReply TRunningLogger::Get(const std::string& query) const { return Get(query, "ADMIN", fSetup.AdminPassword); }

TLoggerReply TRunningLogger::Get(const std::string& query, const std::string& user, const std::string& password) const {
  return LoggerGet(fPort, query, user, password);
}

// Takes the second row of the reply, with columns counted from 0. A failed request or a short row
// gives an empty string, so callers that poll can just ask again.
std::string TRunningLogger::StatusCell(size_t column) const {
  const auto rows = CsvRows(Get("command=status").Body);
  return rows.size() > 1 && rows[1].size() > column ? rows[1][column] : std::string();
}

bool TRunningLogger::WaitArchived(int64_t ticks, int ms) const {
  // Column 10: the time up to which the first channel is archived, in ticks.
  return WaitUntil([&] { return ParseFloat(StatusCell(10)).value_or(0) > static_cast<double>(ticks); }, ms, 200);
}

// The order matters: the setup's options go in before the configuration is written, and its
// Prepare runs after all the files are there, so it can replace them. Returns true at once when
// the logger already runs. On failure fError says why and no child is left.
bool TRunningLogger::Start() {
  fError.clear();
  if (Running()) return true;
  fPort = FreeLoopbackPort();
  if (fPort <= 0) {
    fError = "No free port for the control server.";
    return false;
  }
  TAudioLoggerOptions options(8);
  SetProgramTestOptions(options, fPort);
  if (fSetup.Options) fSetup.Options(options);
  if (!WriteProgramHome(*fHome, options, &fError)) return false;
  // Kept as written, before Prepare or the program can change the file.
  fConfig = ReadFile(fHome->File("Tapewarden.config"));
  // The default administrator password stays unset: the store names a file that does not exist.
  const std::string store = fHome->File("no-default-store");
  TAudioLoggerPasswords accounts(store);
  accounts.SetAdminPwd(fSetup.AdminPassword);
  accounts.SetBasicUserPwd(fSetup.UserPassword);
  if (!accounts.SaveToFile(fHome->File("Tapewarden.keys"), &fError)) return false;
  if (fSetup.Prepare) fSetup.Prepare(*fHome);
  std::vector<std::string> env = ProgramEnvironment(*fHome);
  env.push_back("TAPEWARDEN_ACCOUNTS_STORE=" + store);
  env.insert(env.end(), fSetup.Environment.begin(), fSetup.Environment.end());
  fPid = SpawnProgram({fSetup.Program}, env);
  if (fPid <= 0) {
    fPid = -1;
    fError = "The program " + fSetup.Program + " cannot be started.";
    return false;
  }
  // The wait ends on either of two events: the child has ended or it answers with 200. So `up`
  // alone does not mean success, and fPid is checked as well.
  const bool up = WaitUntil(
      [&] {
        int status = 0;
        if (::waitpid(fPid, &status, WNOHANG) == fPid) {
          // The child has just been reaped, so its id is given up here; Stop would otherwise
          // signal a number that the system may have handed to another process.
          fPid = -1;
          return true;
        }
        return Get("command=status").Code == 200;
      },
      fSetup.StartTimeOutMs, 100);
  if (!up || fPid < 0) {
    fError = fPid < 0 ? "The logger ended at start-up." : "The logger did not answer \"status\" in time.";
    // The events go into the message because they may be all that tells why the start failed.
    fError += " Its events:\n" + Events();
    Stop();
    return false;
  }
  fStartedAt = GetClock().NowDays();
  return true;
}

void TRunningLogger::Stop(int ms) {
  // Does nothing without a child, so it may be called twice, and the destructor can call it in any
  // state.
  if (fPid <= 0) return;
  StopProgram(fPid, ms);
  fPid = -1;
}

}  // namespace tw::testing
