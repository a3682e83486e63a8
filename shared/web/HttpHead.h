#pragma once
// The head of an HTTP message as the server and the clients read it: its
// limits, the header lines up to the blank line that ends them, a header's
// value by its name, the Content-Length value, and the value of a field in
// a "name=value" list (form fields, authentication pairs).
//
// Each side reads its lines from its own connection (the server's
// connection thread, the clients' socket stream); what it does with a head
// that breaks a limit is its own too (the server answers 400, a client
// fails the request).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Limits of a head on both sides: a line (request, status or header line)
// of 8 KiB without its CR LF, and 100 header lines.
inline constexpr size_t kHttpMaxHeadLineSize = 8192;
inline constexpr size_t kHttpMaxHeaderLines = 100;

// How the reading of header lines ended.
enum class THttpHeadEnd {
  Complete,      // at the blank line that ends the head
  NoMoreLines,   // the source gave no further line (closed, stopped, out of time)
  LineTooLong,   // the source refused a line over its length limit
  TooManyLines,  // a header line beyond the count limit came
};

// Gives the next line without its end: false when there is none, with
// tooLong set when that is because the line broke the length limit.
using THttpLineSource = std::function<bool(std::string& line, bool& tooLong)>;

// Appends header lines from next to lines until the blank line that ends
// them. maxLines bounds the lines held in lines (0: no bound); the line that
// would go beyond it is read and not kept.
THttpHeadEnd ReadHttpHeaderLines(const THttpLineSource& next, size_t maxLines, std::vector<std::string>& lines);

// How a header line's name is matched: as it stands before the colon (the
// server), or with the blanks around it removed (the clients).
enum class THttpHeaderName { AsSent, Trimmed };

// The value of a "<name>:<value>" line whose name equals name (ASCII letters
// without case), trimmed; nullopt for a line of another name or no colon.
std::optional<std::string_view> HttpHeaderLineValue(std::string_view line, std::string_view name,
                                                    THttpHeaderName match);
// The value of the first of lines with that name; empty when there is none.
std::string HttpHeaderValue(const std::vector<std::string>& lines, std::string_view name, THttpHeaderName match);

// A Content-Length value: one to 19 decimal digits and nothing else (the
// caller trims it); nullopt otherwise.
std::optional<uint64_t> ParseContentLength(std::string_view value);

// The value of the first "name=value" entry whose name equals name ignoring
// case (per code point, as names are compared everywhere); an entry without
// "=" is a name with an empty value. Empty when there is none. The control
// server's "Command" field, the commands' parameters and the authentication
// pairs of both sides are all looked up with it.
std::string FieldValue(const std::vector<std::string>& list, std::string_view name);

}  // namespace tw
