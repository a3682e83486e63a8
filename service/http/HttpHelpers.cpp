/*
 * Turns pieces of HTTP text into values the server can use, and values back into text fit for a
 * reply. The functions keep no state between calls, and malformed input is answered with false, an
 * empty list or an empty text instead of an exception. The parsers share a pattern: cut the view
 * at a separator, check each piece, and hand on the result only when the checks pass. Allowed
 * origins are loaded once as a list and then compared with the origin of a request.
 */
#include "service/http/HttpHelpers.h"

#include "shared/web/HttpAuth.h"

#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

#include "platform/store/RegistryStore.h"
#include "core/TextCodec.h"

namespace tw {

// ---------------------------------------------------------------------------
// Form fields

void SplitHttpFields(std::string_view bytes, std::vector<std::string>& list, bool strip) {
  size_t end = bytes.find('\0');
  if (end != std::string_view::npos) bytes = bytes.substr(0, end);
  const size_t n = bytes.size();
  auto add = [&](std::string_view f) {
    std::string field(f);
    // Quotes go before the test for emptiness, so with strip a field made of quotes alone is
    // dropped.
    if (strip) std::erase_if(field, [](char c) { return c == '"' || c == '\''; });
    if (!field.empty()) list.push_back(std::move(field));
  };
  auto isSep = [](char c) { return c == '&' || c == '\r' || c == '\n'; };
  size_t i = 0;
  while (i < n) {
    while (i < n && (bytes[i] == '\r' || bytes[i] == '\n')) ++i;
    if (i >= n) break;
    if (bytes[i] == '"') {
      // A quoted field: the quotes go, and what follows starts the next field.
      size_t start = ++i;
      while (i < n && bytes[i] != '"') ++i;
      add(bytes.substr(start, i - start));
      if (i < n) ++i;
      continue;
    }
    // An unquoted start: a=1&b="x&y"&c=2 gives a=1, then b="x&y" with its inner & kept, then c=2.
    // The quotes stay in the field unless strip is set.
    size_t start = i;
    for (;;) {
      if (i >= n) {
        add(bytes.substr(start));
        break;
      }
      char c = bytes[i];
      if (isSep(c)) {
        // Two separators in a row make an empty field here, which add drops, so a&&b gives two
        // fields.
        add(bytes.substr(start, i - start));
        ++i;
        break;
      }
      if (c == '"') {
        // A quoted part inside: the field ends after the closing quote and the
        // one character after it is taken as the separator.
        size_t j = i + 1;
        while (j < n && bytes[j] != '"') ++j;
        // A quote that is never closed takes the rest of the input, separators included, as one
        // field.
        if (j >= n) {
          add(bytes.substr(start));
          i = n;
        } else {
          add(bytes.substr(start, j + 1 - start));
          i = j + 1;
          if (i < n) ++i;
        }
        break;
      }
      ++i;
    }
  }
}

// ---------------------------------------------------------------------------
// Status texts

std::string HttpStatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "None Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Unless True";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "Internal Server Error";
    default: return {};
  }
}

std::string HttpStatusLine(int code) {
  // An empty text marks a code outside the table, so 418 becomes "418 Unknown Error".
  std::string text = HttpStatusText(code);
  return std::to_string(code) + " " + (text.empty() ? "Unknown Error" : text);
}

// ---------------------------------------------------------------------------
// Ranges

namespace {
bool WholeNumber(std::string_view s, int64_t& v) {
  // Any number of 18 digits fits in 64 bits, so the sum below cannot overflow. Signs and blanks
  // are refused too, and v means something only when the result is true.
  if (s.empty() || s.size() > 18) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}
}  // namespace

// Writes to range only on the paths that return true, so after a refusal the caller's range is
// unchanged. An empty body has no last byte and can satisfy no range.
bool ParseByteRange(std::string_view value, int64_t size, TByteRange& range) {
  if (size <= 0) return false;
  size_t eq = value.find('=');
  if (eq == std::string_view::npos || value.find('=', eq + 1) != std::string_view::npos) return false;
  if (!SameAsciiText(value.substr(0, eq), "bytes")) return false;
  std::string_view ranges = Trim(value.substr(eq + 1));
  // A comma means several ranges; the whole value is refused instead of serving the first one.
  if (ranges.find(',') != std::string_view::npos) return false;
  size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view a = ranges.substr(0, dash), b = ranges.substr(dash + 1);
  int64_t x, y;
  if (a.empty()) {
    if (!WholeNumber(b, y) || y < 1) return false;
    // No first number means the last y bytes: for size 1000, "bytes=-300" gives 700 to 999, and
    // "bytes=-5000" is cut to 0 to 999.
    range.first = y >= size ? 0 : size - y;
    range.last = size - 1;
    return true;
  }
  if (!WholeNumber(a, x)) return false;
  if (b.empty()) {
    // Positions count from 0, so for size 1000 "bytes=999-" is the last open range that can be
    // served.
    if (x > size - 1) return false;
    range.first = x;
    range.last = size - 1;
    return true;
  }
  if (!WholeNumber(b, y) || x > size - 1 || y < x || y > size - 1) return false;
  range.first = x;
  range.last = y;
  return true;
}

// ---------------------------------------------------------------------------
// Authorization

std::vector<std::string> ParseAuthorizationValue(std::string_view value) {
  size_t i = 0;
  std::string scheme;
  if (!NextAuthToken(value, i, scheme)) return {};
  // Digest needs the whole value, scheme included, so it does not go on from i as Basic does
  // below. Schemes other than these two end with an empty list.
  if (SameAsciiText(scheme, "Digest")) return SplitAuthChallenge(value);
  std::vector<std::string> out;
  if (SameAsciiText(scheme, "basic")) {
    out.push_back("_authorization=" + scheme);
    std::string tok;
    NextAuthToken(value, i, tok);
    std::string plain = DecodeBase64(tok);
    // The first colon divides, so a password may hold colons: joe:a:b gives username=joe and
    // password=a:b. Without a colon the whole text is the name and the password is empty.
    size_t colon = plain.find(':');
    out.push_back("username=" + plain.substr(0, colon));
    out.push_back("password=" + (colon == std::string::npos ? std::string() : plain.substr(colon + 1)));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Escaping

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each character is replaced in one pass; separate passes could escape the & of a reference that
  // was just added.
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string HeaderSafe(std::string_view text) {
  std::string out;
  // The unsigned view matters: where char is signed, bytes from 128 up would count as negative and
  // UTF-8 text would be lost. CR and LF fall out, which keeps the value on one header line.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 32 && c != 127) out += c;
  return out;
}

// ---------------------------------------------------------------------------
// CORS origins

std::vector<std::string> ParseCorsOrigins(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    // Empty pieces are skipped, so a comma followed by a blank separates two origins without an
    // empty one between them.
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ';' || static_cast<unsigned char>(c) <= 32) flush();
    else cur += c;
  }
  flush();
  return out;
}

std::vector<std::string> LoadCorsOrigins(const std::string& registryPath) {
  try {
    RegistryStore store(registryPath);
    return ParseCorsOrigins(store.ReadString(kHttpRegistryKey, kCorsOriginsValue, ""));
  } catch (...) {
    // A store that cannot be read lists no origin, as an unset setting does:
    // no page of another origin reads the replies.
    return {};
  }
}

bool CorsOriginAllowed(const std::vector<std::string>& allowed, std::string_view origin) {
  // A request without an origin matches nothing, whatever the list holds.
  if (origin.empty()) return false;
  // The whole text must match apart from letter case; an entry is no pattern, so "*" does not
  // stand for every origin.
  for (const auto& a : allowed)
    if (SameAsciiText(a, origin)) return true;
  return false;
}

}  // namespace tw
