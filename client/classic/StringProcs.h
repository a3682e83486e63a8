#pragma once
// Text and path helpers of the classic clients (leading and trailing
// separators, character replacement) and the reader of HTTP header dates.
#include <string>
#include <string_view>

#include "platform/time/Clock.h"

namespace tw {

// S + Ch when S is not empty and does not end with Ch; otherwise S.
std::string IncludeTrailingChar(std::string_view S, char Ch);
// S without its trailing Ch (when S is longer than Ch alone), except that a
// drive root keeps it: "C:\" stays, "C:\Data\" becomes "C:\Data".
std::string ExcludeTrailingChar(std::string_view S, char Ch);
// S when it starts with Ch, else Ch + S.
std::string IncludeLeadingChar(std::string_view S, char Ch);
// S without its first character when that is Ch, else S.
std::string ExcludeLeadingChar(std::string_view S, char Ch);
// S with every From replaced by To.
std::string ReplaceChar(std::string_view S, char From, char To);
std::string SlashesToBackslashes(std::string_view S);
std::string BackslashesToSlashes(std::string_view S);

// The moment an HTTP date names (RFC 1123, RFC 850 with a two-digit year
// taken as 20xx, asctime; optionally after a header name and ":"), as UTC.
// Raises std::invalid_argument for text it cannot read.
DayTime ParseHttpDate(std::string_view S);

}  // namespace tw
