#pragma once
// Service control for the configuration program: plain functions that name
// the service by its display name, look up its key name themselves and use
// a service manager of their own on every call. Failures show no message;
// they give the failure result only. The administrator test is IsAdmin()
// of the service layer (platform/service/ServiceManager.h).
#include <functional>
#include <memory>
#include <string>

#include "platform/service/ServiceManager.h"

namespace tw {

// The logger service's display name (its key name is "TapewardenService").
inline constexpr const char* kLoggerServiceDisplayName = "Tapewarden";

// Service manager states as numbers: 1 stopped, 2 start pending, 3 stop
// pending, 4 running, 5 continue pending, 6 pause pending, 7 paused.
struct TServiceStatus {
  int CurrentState = 0;
};

// Start types: 2 automatic, 3 on demand (4 disabled).
inline constexpr int kServiceAutoStart = 2;
inline constexpr int kServiceDemandStart = 3;

// Makes the service manager each call uses; empty: MakeServiceManager().
using TServiceManagerFactory = std::function<std::unique_ptr<ServiceManager>()>;
void SetServiceManagerFactory(TServiceManagerFactory factory);

bool ServiceExists(const std::string& displayName);
bool GetServiceStatus(const std::string& displayName, TServiceStatus& status);
// The current state, or -1 when the status cannot be had.
int GetServiceState(const std::string& displayName);
// True when the state is neither -1 nor 1 (stopped).
bool IsServiceActive(const std::string& displayName);
// startType is 0 unless the call succeeds.
bool GetServiceStartType(const std::string& displayName, int& startType);
// Changes the start type and nothing else.
bool SetServiceStartType(const std::string& displayName, int startType);
// True once the start was accepted; the service reaches Running later.
bool StartServiceByName(const std::string& displayName);
bool StopServiceByName(const std::string& displayName);

}  // namespace tw
