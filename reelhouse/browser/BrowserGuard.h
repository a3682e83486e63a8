#pragma once
// The file-share browser's rule for failures: an operation catches what its
// own work raises and writes "<Unit>.<Operation> - <message>" to the debug
// log (kind 0), then the caller goes on.
#include <exception>
#include <string>
#include <string_view>

#include "client/fileshare/GfsDebugLog.h"
#include "core/TextCodec.h"

namespace tw {

template <typename F>
void GuardedCall(const char* Unit, const char* Operation, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    GfsDebugWrite(std::string(Unit) + "." + Operation + " - " + e.what());
  } catch (...) {
    GfsDebugWrite(std::string(Unit) + "." + Operation + " - unknown failure");
  }
}

// The key two item paths of the share compare by: without a leading "/",
// upper-cased.
inline std::string PathKey(std::string_view s) {
  if (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return UpperCase(s);
}

// The error of a completed hold (keep-alive) request: its own, or, when it
// reported none, the server's reply unless that accepted the hold ("100").
inline std::string HoldRequestError(const std::string& Error, const std::string& Reply) {
  if (!Error.empty() || Reply.rfind("100", 0) == 0) return Error;
  return Reply.empty() ? "The server did not answer the hold request!" : Reply;
}

}  // namespace tw
