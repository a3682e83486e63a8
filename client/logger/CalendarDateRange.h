#pragma once
// A recorded range of a channel: two UTC date-times. The request module
// fills them from the logger's session list; the month calendar and the
// time line show them.
#include "platform/time/Clock.h"

namespace tw {

struct TQuvCalendarDateRange {
  DayTime StartDate = 0;
  DayTime EndDate = 0;
  TQuvCalendarDateRange() = default;
  TQuvCalendarDateRange(DayTime startDate, DayTime endDate) : StartDate(startDate), EndDate(endDate) {}
};

}  // namespace tw
