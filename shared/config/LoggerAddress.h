#pragma once
// The logger's control port, as the service listens on it when its
// configuration names none and as the clients reach an address given
// without one.
#include <string>

namespace tw {

inline constexpr int kDefaultLoggerPort = 5501;

// "host" becomes "host:5501"; an address that names its port, and an empty
// one, stay as they are.
inline std::string WithDefaultLoggerPort(const std::string& address) {
  if (address.empty() || address.find(':') != std::string::npos) return address;
  return address + ":" + std::to_string(kDefaultLoggerPort);
}

}  // namespace tw
