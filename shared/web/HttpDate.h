#pragma once
// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT") both ways, for the control
// server's replies and for the clients that read its "Last-modified" header.
#include <string>
#include <string_view>

#include "platform/time/Clock.h"

namespace tw {

// "Sun, 06 Nov 1994 08:49:37 GMT" for a day count (written unconverted);
// empty when the value cannot be formatted.
std::string DateTimeToGMTStr(DayTime value);
// Reads the RFC 1123, RFC 850 and asctime forms (optionally after a header
// name and ":"); a two-digit year gets 2000 added, the zone text is ignored
// and the value taken as written. Raises std::invalid_argument for other shapes.
DayTime GMTStrToDateTime(std::string_view text);

}  // namespace tw
