/*
 * Turns numbers into text and back without regard to the locale, by to_chars, from_chars and digit
 * handling. The parsers take the whole text or give nullopt: leading blanks and trailing
 * characters are refused. ParseInt32 narrows what ParseInt64 accepts, and the Def forms replace
 * every nullopt, including one for a value out of range, with the caller's default.
 */
#include "core/Numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tw {

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  char buf[64];
  // %.15g is locale-dependent only in its separator; to_chars is not.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
  std::string s(buf, r.ptr);
  size_t e = s.find('e');
  if (e == std::string::npos) return s;
  // Rewrites the exponent without plus sign and leading zeros: "1e+20" becomes "1E20" and
  // "1.5e-07" becomes "1.5E-7".
  std::string mant = s.substr(0, e);
  std::string ex = s.substr(e + 1);
  bool neg = !ex.empty() && ex[0] == '-';
  if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.erase(0, 1);
  while (ex.size() > 1 && ex[0] == '0') ex.erase(0, 1);
  return mant + "E" + (neg ? "-" : "") + ex;
}

std::string FormatFixed(double v, int decimals) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

std::string FormatThousands(int64_t v) {
  // Negating as unsigned gives the right magnitude even for the lowest int64_t, whose positive
  // counterpart does not fit the type.
  std::string digits = std::to_string(v < 0 ? -static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
  std::string out;
  int n = 0;
  for (size_t i = digits.size(); i-- > 0;) {
    out.insert(out.begin(), digits[i]);
    if (++n % 3 == 0 && i > 0) out.insert(out.begin(), ',');
  }
  return v < 0 ? "-" + out : out;
}

// Rounds once to a whole number of the smallest decimal unit and places point and commas in its
// digits, so a carry reaches the whole part by itself. 1234.5 with 2 decimals gives digits
// "123450", of which 4 are whole: "1,234.50".
std::string FormatNumber(double v, int decimals) {
  decimals = std::clamp(decimals, 0, 17);
  if (!std::isfinite(v)) return FormatFloat(v);
  double scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  const double scaled = std::round(std::fabs(v) * scale);
  std::string digits;  // the rounded value times 10^decimals
  if (scaled < 9.0e18) {
    digits = std::to_string(static_cast<uint64_t>(scaled));
  } else {
    // So large that the fraction holds no digits: the fixed text, its point removed.
    digits = FormatFixed(std::fabs(v), decimals);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  }
  // Pads so that at least one digit stands before the point: 0.05 with 2 decimals has digits "5",
  // padded to "005", and gives "0.05".
  if (digits.size() <= static_cast<size_t>(decimals))
    digits.insert(0, static_cast<size_t>(decimals) + 1 - digits.size(), '0');
  const size_t whole = digits.size() - static_cast<size_t>(decimals);
  std::string out;
  for (size_t i = 0; i < whole; ++i) {
    if (i > 0 && (whole - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  if (decimals > 0) out += "." + digits.substr(whole);
  // A negative value that rounds to zero loses its sign: -0.004 with 2 decimals gives "0.00".
  const bool zero = digits.find_first_not_of('0') == std::string::npos;
  return v < 0 && !zero ? "-" + out : out;
}

// A comma is a decimal separator here, not a grouping mark: "1,5" gives 1.5, while "1,234.5" ends
// up with two points and is refused.
std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string t(s);
  for (char& c : t)
    if (c == ',') c = '.';
  const char* b = t.c_str();
  const char* e = b + t.size();
  // from_chars does not accept a leading plus sign.
  if (*b == '+') ++b;
  double v = 0;
  auto r = std::from_chars(b, e, v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return std::nullopt;
  uint64_t u = 0;
  auto r = std::from_chars(s.data() + i, s.data() + s.size(), u, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  // Hex text may fill all 64 bits and is taken as a bit pattern, so "$FFFFFFFFFFFFFFFF" gives -1.
  if (base == 16 && !neg) return static_cast<int64_t>(u);
  if (neg) {
    // The magnitude may be one above the maximum, which admits the lowest int64_t; subtracting in
    // unsigned avoids overflow.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - u);
  }
  if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(u);
}

std::optional<int32_t> ParseInt32(std::string_view s) {
  auto v = ParseInt64(s);
  if (!v) return std::nullopt;
  bool hex = s.find('$') != std::string_view::npos || s.find("0x") != std::string_view::npos ||
             s.find("0X") != std::string_view::npos;
  // Hex text of up to 32 bits is a bit pattern too: "$FFFFFFFF" gives -1, whereas decimal
  // 4294967295 is out of range.
  if (hex && *v >= 0 && *v <= 0xFFFFFFFFLL) return static_cast<int32_t>(static_cast<uint32_t>(*v));
  if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(*v);
}

double StrToFloatDef(std::string_view s, double def) { return ParseFloat(s).value_or(def); }
int64_t StrToInt64Def(std::string_view s, int64_t def) { return ParseInt64(s).value_or(def); }
int32_t StrToIntDef(std::string_view s, int32_t def) { return ParseInt32(s).value_or(def); }

// nearbyint follows the current rounding mode; in the default one 2.5 gives 2 and 3.5 gives 4.
int64_t RoundHalfEven(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

// Splits at commas, then each item at colons: "a:b,,c" gives {a, b}, {""} and {c}. A comma at the
// very end adds no item, but a colon at the end of an item adds an empty field. The views point
// into text, which must outlive the result.
std::vector<std::vector<std::string_view>> ListItemFields(std::string_view text) {
  std::vector<std::vector<std::string_view>> items;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(at, end - at);
    at = end + 1;
    std::vector<std::string_view> fields;
    for (size_t from = 0;;) {
      const size_t colon = item.find(':', from);
      fields.push_back(item.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
      if (colon == std::string_view::npos) break;
      from = colon + 1;
    }
    items.push_back(std::move(fields));
  }
  return items;
}

}  // namespace tw
