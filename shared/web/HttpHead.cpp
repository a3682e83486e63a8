/*
 * Collects the header lines of a message from a caller's line source and looks values up in them.
 * The lines are stored unparsed; each lookup splits them anew and takes the first match.
 * FieldValue does the same for "name=value" lists, but folds case by its own, wider rule.
 */
#include "shared/web/HttpHead.h"

#include "core/TextCodec.h"

namespace tw {

THttpHeadEnd ReadHttpHeaderLines(const THttpLineSource& next, size_t maxLines, std::vector<std::string>& lines) {
  std::string line;
  for (;;) {
    // Cleared for each line, so a source has to set it only when it refuses one.
    bool tooLong = false;
    if (!next(line, tooLong)) return tooLong ? THttpHeadEnd::LineTooLong : THttpHeadEnd::NoMoreLines;
    // Tested before the limit, so a head with exactly maxLines lines still completes.
    if (line.empty()) return THttpHeadEnd::Complete;
    if (maxLines != 0 && lines.size() >= maxLines) return THttpHeadEnd::TooManyLines;
    // line is moved from and handed to next again, so a source must assign it and not append.
    lines.push_back(std::move(line));
  }
}

std::optional<std::string_view> HttpHeaderLineValue(std::string_view line, std::string_view name,
                                                    THttpHeaderName match) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view lineName = line.substr(0, colon);
  if (match == THttpHeaderName::Trimmed) lineName = Trim(lineName);
  if (!SameAsciiIgnoreCase(lineName, name)) return std::nullopt;
  // Only the first colon splits, so "X: a: b" gives "a: b". The result is a view into line and
  // must not outlive it.
  return Trim(line.substr(colon + 1));
}

std::string HttpHeaderValue(const std::vector<std::string>& lines, std::string_view name, THttpHeaderName match) {
  for (const std::string& line : lines)
    if (std::optional<std::string_view> value = HttpHeaderLineValue(line, name, match)) return std::string(*value);
  return {};
}

std::optional<uint64_t> ParseContentLength(std::string_view value) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum cannot
  // overflow; a twentieth digit could.
  if (value.empty() || value.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

std::string FieldValue(const std::vector<std::string>& list, std::string_view name) {
  for (const std::string& e : list) {
    // Split at the first "=", so a value may contain more of them.
    const size_t eq = e.find('=');
    const std::string_view key = eq == std::string::npos ? std::string_view(e) : std::string_view(e).substr(0, eq);
    if (SameTextIgnoreCase(key, name)) return eq == std::string::npos ? std::string() : e.substr(eq + 1);
  }
  return {};
}

}  // namespace tw
