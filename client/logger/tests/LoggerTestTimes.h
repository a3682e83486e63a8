#pragma once
// Times of the logger tests, as UTC day counts.
#include "platform/time/Clock.h"

namespace tw::testing {

inline DayTime At(int year, int month, int day, int hour, int minute, int second) {
  DateTimeParts p;
  p.year = year, p.month = month, p.day = day, p.hour = hour, p.minute = minute, p.second = second;
  return EncodeDateTime(p);
}

}  // namespace tw::testing
