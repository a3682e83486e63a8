#pragma once
// Test support of the monitor's windows: running the event loop until
// something holds, and a logon dialog answered with an account.
#include <functional>

#include "client/logon/LogonTesting.h"
#include "watchpost/app/MonitorForm.h"
#include "platform/ui/UiTesting.h"

namespace tw::testing {

// Runs the event loop until pred holds; false after ms.
inline bool Pump(const std::function<bool()>& pred, int ms = 30000) { return PumpUntil(pred, ms); }

}  // namespace tw::testing
