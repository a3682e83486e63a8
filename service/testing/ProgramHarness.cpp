#include "service/testing/ProgramHarness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/Files.h"

extern char** environ;

namespace tw::testing {

bool WaitUntil(const std::function<bool()>& pred, int ms, int pollMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  return pred();
}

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
  g.PlayerDelay1 = 50000000;
  g.ArchiveEnabled1 = g.ArchiveEnabled2 = true;
  g.ArchiveMaxDays1 = g.ArchiveMaxDays2 = 1;
  o.SetChannelGroup(0, &g);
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
  WriteFile(home.File("audio.conf"), "backend = virtual\n[virtual]\ninputs = 2\noutputs = 1\n");
  return true;
}

std::vector<std::string> ProgramEnvironment(const TempDir& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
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

std::string ProgramEvents(const TempDir& home) {
  return FileExists(home.File("events.log")) ? ReadFile(home.File("events.log")) : std::string();
}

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

int WaitExit(pid_t pid, int ms) {
  int status = 0;
  if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, ms)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void StopProgram(pid_t pid, int ms) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (WaitExit(pid, ms) == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

ChildGuard::~ChildGuard() {
  if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
}

}  // namespace tw::testing
