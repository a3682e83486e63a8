/*
 * Opens a service manager for each request, turns the display name into the key name, makes the
 * call and lets the manager go. Open does the first two steps; WithService runs a lambda on the
 * result and turns a std::exception into false. The factory is the only state shared between
 * calls, and a mutex guards it.
 */
#include "dialwright/dialogs/ServiceProcs.h"

#include <exception>
#include <mutex>
#include <optional>

namespace tw {

namespace {

std::mutex gFactoryLock;
TServiceManagerFactory gFactory;

// A manager and the key name of the service; nullopt when either fails.
struct Opened {
  std::unique_ptr<ServiceManager> manager;
  std::string keyName;
};

std::optional<Opened> Open(const std::string& displayName) {
  TServiceManagerFactory factory;
  {
    // The factory is copied under the lock and called outside it, so a slow factory holds nobody
    // up and one that sets a new factory cannot deadlock.
    std::lock_guard<std::mutex> g(gFactoryLock);
    factory = gFactory;
  }
  try {
    Opened o;
    o.manager = factory ? factory() : MakeServiceManager();
    // A factory may return null, which counts as a failure to open.
    if (!o.manager) return std::nullopt;
    std::optional<std::string> key = o.manager->KeyNameOf(displayName);
    if (!key) return std::nullopt;
    o.keyName = *key;
    return o;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <class F>
bool WithService(const std::string& displayName, F&& call) {
  std::optional<Opened> o = Open(displayName);
  if (!o) return false;
  try {
    // The manager lives in o and is destroyed on return, so call must not keep either reference.
    return call(*o->manager, o->keyName);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void SetServiceManagerFactory(TServiceManagerFactory factory) {
  std::lock_guard<std::mutex> g(gFactoryLock);
  gFactory = std::move(factory);
}

// False also when no manager could be opened, not just when the name is unknown.
bool ServiceExists(const std::string& displayName) { return Open(displayName).has_value(); }

bool GetServiceStatus(const std::string& displayName, TServiceStatus& status) {
  return WithService(displayName, [&](ServiceManager& m, const std::string& key) {
    ServiceState state = ServiceState::NotInstalled;
    if (!m.QueryState(key, state)) return false;
    // Written only on success. The service dialog switches on these numbers, so the enum's values
    // must keep matching them.
    status.CurrentState = static_cast<int>(state);
    return true;
  });
}

int GetServiceState(const std::string& displayName) {
  TServiceStatus status;
  if (!GetServiceStatus(displayName, status)) return -1;
  return status.CurrentState;
}

bool IsServiceActive(const std::string& displayName) {
  int state = GetServiceState(displayName);
  // Pending and paused states count as active: 2 (start pending) gives true, 1 and -1 give false.
  return state != -1 && state != static_cast<int>(ServiceState::Stopped);
}

bool GetServiceStartType(const std::string& displayName, int& startType) {
  startType = 0;
  return WithService(displayName, [&](ServiceManager& m, const std::string& key) {
    ServiceStartType type;
    if (!m.GetStartType(key, type)) return false;
    startType = static_cast<int>(type);
    return true;
  });
}

bool SetServiceStartType(const std::string& displayName, int startType) {
  // Other numbers are refused before a manager is opened, so the cast below yields a named start
  // type.
  if (startType != static_cast<int>(ServiceStartType::Automatic) &&
      startType != static_cast<int>(ServiceStartType::Demand) &&
      startType != static_cast<int>(ServiceStartType::Disabled))
    return false;
  return WithService(displayName, [&](ServiceManager& m, const std::string& key) {
    return m.SetStartType(key, static_cast<ServiceStartType>(startType));
  });
}

bool StartServiceByName(const std::string& displayName) {
  return WithService(displayName, [&](ServiceManager& m, const std::string& key) { return m.Start(key); });
}

bool StopServiceByName(const std::string& displayName) {
  return WithService(displayName, [&](ServiceManager& m, const std::string& key) { return m.Stop(key); });
}

}  // namespace tw
