// A stand-in service for the tests: it writes each event and the thread it
// ran on ("main" or "service") to the file named by $TW_STANDIN_EVENTS, and
// ticks every 10 ms in its loop until a stop request arrives.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/service/ServiceHost.h"

namespace {

class StandInService final : public tw::ServiceBase {
 public:
  StandInService() : ServiceBase(Identity()) {}

  static tw::ServiceIdentity Identity() {
    tw::ServiceIdentity id;
    id.name = "TwStandInService";
    id.displayName = "Stand-in";
    id.description = "Stand-in service of the tests";
    id.startType = tw::ServiceStartType::Demand;
    id.installEnvironment.push_back("TW_STANDIN_EVENTS");
    return id;
  }

  void ServiceCreate() override { Note("create"); }
  void ServiceStart(bool& started) override {
    Note("start");
    started = true;
  }
  void ServiceExecute() override {
    Note("execute");
    while (!Terminated()) {
      ProcessRequests(false);
      usleep(10000);
    }
    Note("execute-end");
  }
  void ServiceStop(bool& stopped) override {
    Note("stop");
    stopped = true;
  }
  void ServiceShutdown() override { Note("shutdown"); }
  void ServiceAfterInstall() override { Note("after-install"); }
  void ServiceAfterUninstall() override { Note("after-uninstall"); }

 private:
  static void Note(const char* event) {
    const char* path = std::getenv("TW_STANDIN_EVENTS");
    if (!path) return;
    bool main = ::syscall(SYS_gettid) == ::getpid();
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s %s\n", event, main ? "main" : "service");
      std::fclose(f);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  StandInService service;
  return tw::RunService(service, argc, argv);
}
