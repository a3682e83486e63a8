#pragma once
// Test support of the classic client: the owner's thread of a test (calls
// posted from other threads wait in a queue until the test runs them) and
// day counts written as dates.
#include "client/classic/LoggerClientMod.h"
#include "shared/util/UiCalls.h"

namespace tw::testing {

// The day count of a date and time (UTC or local, as the test means it).
inline DayTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  DateTimeParts p;
  p.year = y;
  p.month = mo;
  p.day = d;
  p.hour = h;
  p.minute = mi;
  p.second = s;
  return EncodeDateTime(p);
}

// The owner's thread of a test: posted calls wait until the test runs them.
using TCallQueue = TUiCallQueue;

}  // namespace tw::testing
