#pragma once
// Helpers of the HTTP server: form-field splitting, status texts, HTTP dates,
// byte ranges, the Authorization header, HTML escaping, content types and
// the CORS origin allow-list.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/TextCodec.h"
#include "platform/store/ContentTypes.h"
#include "platform/time/Clock.h"
#include "shared/web/HttpDate.h"
#include "shared/web/HttpHead.h"

namespace tw {

// Adds the fields of a form-encoded text (separated by "&", CR or LF; double
// quotes group) to list, as sent: nothing is percent-decoded. A zero byte ends
// the input. With strip, double and single quotes are removed from each field.
void SplitHttpFields(std::string_view bytes, std::vector<std::string>& list, bool strip = false);

// FieldValue, the look-up of a "name=value" entry, lives in shared/web/HttpHead.h.

// Text of a status code, empty for codes outside the table.
std::string HttpStatusText(int code);
// The code, a blank and its text ("Unknown Error" for codes outside the table).
std::string HttpStatusLine(int code);

// DateTimeToGMTStr and GMTStrToDateTime live in shared/web/HttpDate.h.

// One byte range, both ends included.
struct TByteRange {
  int64_t first = 0;
  int64_t last = -1;
};
// Parses a "Range" header value against a size; false when it is not one
// satisfiable range ("bytes=A-B", "bytes=N-" or "bytes=-N").
bool ParseByteRange(std::string_view value, int64_t size, TByteRange& range);

// Entries of an Authorization header value: "_authorization=<scheme>", then
// for Digest the name=value pairs, for Basic "username=" and "password=".
std::vector<std::string> ParseAuthorizationValue(std::string_view value);

// Replaces & < > by their character references.
std::string HtmlEscape(std::string_view text);
// Drops control characters (codes below 32 and 127) from a value echoed into a header.
std::string HeaderSafe(std::string_view text);

// The registry setting that lists the origins whose pages may read replies
// (separated by commas, semicolons or blanks). None by default.
inline constexpr const char* kHttpRegistryKey = "Software/Tapewarden/Http";
inline constexpr const char* kCorsOriginsValue = "CorsOrigins";
std::vector<std::string> ParseCorsOrigins(std::string_view text);
// Reads the allow-list from the registry store at registryPath.
std::vector<std::string> LoadCorsOrigins(const std::string& registryPath);
bool CorsOriginAllowed(const std::vector<std::string>& allowed, std::string_view origin);

// Case-insensitive comparison of ASCII letters (other bytes exactly): the
// server's name for SameAsciiIgnoreCase.
inline bool SameAsciiText(std::string_view a, std::string_view b) { return SameAsciiIgnoreCase(a, b); }

}  // namespace tw
