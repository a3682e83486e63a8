/*
 * Converts between UTF-8, the form text has in memory, and the byte encodings of files and peers,
 * and adds line, case and trim helpers for UTF-8 text. Sequences are decoded by NextUtf8 and
 * written by AppendUtf8, which agree on the legal code points. UTF-16 and UTF-7 pass through the
 * code units that Utf8ToUtf16 makes and Utf16ToUtf8 takes back. The conversions report no errors:
 * what does not fit is replaced, cut down or copied as it stands. The locale cached for case
 * mapping is the only state kept between calls.
 */
#include "core/TextCodec.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace tw {

namespace {
// Indexed by the byte minus 0x80, so byte 0x80 gives U+20AC. The five bytes to which Windows-1252
// assigns no character (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the control code of the same number
// and so survive a round trip.
const char32_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Decodes one UTF-8 sequence at s[i]; returns false on an invalid sequence.
bool NextUtf8(std::string_view s, size_t& i, char32_t& cp) {
  // On success i moves past the sequence. On failure i stays put and cp may hold a partial value,
  // so a caller that goes on must step over the bad byte itself.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  }
  int n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // n counts the continuation bytes, so the last one sits at i + n and must lie inside the text.
  if (i + static_cast<size_t>(n) >= s.size()) return false;
  for (int k = 1; k <= n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // min is the smallest code point that needs this length, which rejects overlong forms: C0 80
  // decodes to 0, below 0x80. Surrogates and values above U+10FFFF are no characters either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += n + 1;
  return true;
}

// Created on first use and kept for the life of the process. It is null when the system knows
// neither name; UpperChar and LowerChar then fall back to Latin-1 rules.
locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}
}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  // Surrogates and out-of-range values become U+FFFD, so the appended bytes are valid UTF-8
  // whatever cp is.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

TextEncoding DetectBom(std::string_view b, size_t* bomLength) {
  size_t len = 0;
  TextEncoding e = TextEncoding::Ansi;
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") {
    e = TextEncoding::Utf8, len = 3;
  } else if (b.size() >= 2 && b.substr(0, 2) == "\xFF\xFE") {
    e = TextEncoding::Utf16LE, len = 2;
  } else if (b.size() >= 2 && b.substr(0, 2) == "\xFE\xFF") {
    e = TextEncoding::Utf16BE, len = 2;
  }
  // The length is 0 when there is no mark, so DecodeText can cut it off without a test.
  if (bomLength) *bomLength = len;
  return e;
}

// The views point at string literals and stay valid for good. No mark contains a zero byte, so
// each literal converts to a view of its full length.
std::string_view BomBytes(TextEncoding enc) {
  switch (enc) {
    case TextEncoding::Utf8: return "\xEF\xBB\xBF";
    case TextEncoding::Utf16LE: return "\xFF\xFE";
    case TextEncoding::Utf16BE: return "\xFE\xFF";
    default: return {};
  }
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  char32_t cp;
  while (i < s.size())
    if (!NextUtf8(s, i, cp)) return false;
  return true;
}

// U+20AC becomes the single byte 0xAC. A character above U+FFFF is two code units and so gives two
// bytes.
std::string Utf8ToLowBytes(std::string_view utf8) {
  std::u16string units = Utf8ToUtf16(utf8);
  std::string out(units.size(), '\0');
  for (size_t i = 0; i < units.size(); ++i) out[i] = static_cast<char>(units[i] & 0xFF);
  return out;
}

std::string LowBytesToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) AppendUtf8(out, c);
  return out;
}

std::string Cp1252ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80)
      out += static_cast<char>(c);
    else if (c < 0xA0)
      AppendUtf8(out, kCp1252High[c - 0x80]);
    else
      AppendUtf8(out, c);
  }
  return out;
}

std::string Utf8ToCp1252(std::string_view s, char replacement) {
  std::string out;
  for (char32_t cp : Utf8ToUtf32(s)) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
      continue;
    }
    // U+20AC is found at index 0 and becomes byte 0x80; a code point that is not in the table
    // keeps the replacement.
    char r = replacement;
    for (int k = 0; k < 32; ++k)
      if (kCp1252High[k] == cp) r = static_cast<char>(0x80 + k);
    out += r;
  }
  return out;
}

std::u32string Utf8ToUtf32(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    if (NextUtf8(s, i, cp)) {
      out += cp;
    } else {
      // One U+FFFD stands for each bad byte, and decoding resumes at the very next byte. A cut-off
      // E2 82 therefore gives two of them.
      out += U'\xFFFD';
      ++i;
    }
  }
  return out;
}

std::string Utf32ToUtf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) AppendUtf8(out, c);
  return out;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  for (char32_t cp : Utf8ToUtf32(s)) {
    if (cp >= 0x10000) {
      // Splits the 20 bits left after the subtraction into two halves: U+1F600 leaves 0xF600,
      // which gives D83D and DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high surrogate counts only with a low one right after it, and the pair uses up two units.
    // A surrogate on its own becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

namespace {
const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The characters UTF-7 text carries as themselves. "+" is left out because it opens a base64 run;
// the backslash and "~" are left out too and go through base64.
bool Utf7Direct(char32_t c) {
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '\'': case '(': case ')': case ',': case '-': case '.': case '/': case ':': case '?':
    case ' ': case '\t': case '\r': case '\n': case '!': case '"': case '#': case '$': case '%':
    case '&': case '*': case ';': case '<': case '=': case '>': case '@': case '[': case ']':
    case '^': case '_': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string Utf7Encode(std::string_view utf8) {
  std::u16string u = Utf8ToUtf16(utf8);
  std::string out;
  size_t i = 0;
  while (i < u.size()) {
    char16_t c = u[i];
    if (c == '+') {
      out += "+-";
      ++i;
    } else if (c < 0x80 && Utf7Direct(c)) {
      out += static_cast<char>(c);
      ++i;
    } else {
      out += '+';
      // bits collects 16-bit units and gives them out six bits at a time. At most 5 bits wait when
      // a unit arrives, so the pending ones always fit in 32 bits; older bits shift out at the
      // top.
      uint32_t bits = 0;
      int nbits = 0;
      while (i < u.size() && !(u[i] < 0x80 && Utf7Direct(u[i])) && u[i] != '+') {
        bits = (bits << 16) | u[i++];
        nbits += 16;
        while (nbits >= 6) {
          nbits -= 6;
          out += kB64[(bits >> nbits) & 0x3F];
        }
      }
      // Pads the last group with zero bits on the right. U+00E9 gives the groups 0 and 14 and the
      // bits 1001, padded to 36: "+AOk".
      if (nbits > 0) out += kB64[(bits << (6 - nbits)) & 0x3F];
      // Without the "-" a following base64 character would be read as part of the run, and a
      // following "-" would be swallowed as its end. Any other character ends the run by itself.
      if (i < u.size() && (std::string_view(kB64).find(static_cast<char>(u[i])) != std::string_view::npos || u[i] == '-'))
        out += '-';
    }
  }
  return out;
}

std::string Utf7Decode(std::string_view b) {
  std::u16string u;
  size_t i = 0;
  while (i < b.size()) {
    char c = b[i];
    if (c != '+') {
      // Outside a run each byte is the character of its own code, also from 0x80 up.
      u += static_cast<char16_t>(static_cast<unsigned char>(c));
      ++i;
      continue;
    }
    ++i;
    if (i < b.size() && b[i] == '-') {
      u += u'+';
      ++i;
      continue;
    }
    uint32_t bits = 0;
    int nbits = 0;
    while (i < b.size()) {
      const char* p = nullptr;
      for (const char* q = kB64; *q; ++q)
        if (*q == b[i]) p = q;
      if (!p) break;
      // The position in the alphabet is the six-bit value. A "+" inside a run is therefore data
      // (62), not the start of a new run.
      bits = (bits << 6) | static_cast<uint32_t>(p - kB64);
      nbits += 6;
      if (nbits >= 16) {
        nbits -= 16;
        u += static_cast<char16_t>((bits >> nbits) & 0xFFFF);
      }
      ++i;
    }
    // A "-" that ends the run is dropped; any other byte is left for the outer loop. Fewer than 16
    // leftover bits are padding and are discarded, such as the last 2 of the 18 in "+AOk-".
    if (i < b.size() && b[i] == '-') ++i;
  }
  return Utf16ToUtf8(u);
}

std::string DecodeAs(std::string_view b, TextEncoding enc) {
  switch (enc) {
    case TextEncoding::Utf16LE:
    case TextEncoding::Utf16BE: {
      std::u16string u;
      // An odd byte at the end has no partner and is dropped.
      for (size_t i = 0; i + 1 < b.size(); i += 2) {
        unsigned char lo = static_cast<unsigned char>(b[i]), hi = static_cast<unsigned char>(b[i + 1]);
        u += enc == TextEncoding::Utf16LE ? static_cast<char16_t>(lo | (hi << 8))
                                          : static_cast<char16_t>(hi | (lo << 8));
      }
      return Utf16ToUtf8(u);
    }
    case TextEncoding::Utf7: return Utf7Decode(b);
    case TextEncoding::Cp1252: return Cp1252ToUtf8(b);
    case TextEncoding::Ascii: {
      std::string out(b);
      // Works on bytes, so a two-byte UTF-8 character becomes two question marks, while EncodeText
      // writes one per character.
      for (char& c : out)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
      return out;
    }
    case TextEncoding::Ansi:
    case TextEncoding::Utf8:
    default:
      // The choice is made for the whole text: a single invalid byte makes all of it read as
      // Windows-1252.
      return IsValidUtf8(b) ? std::string(b) : Cp1252ToUtf8(b);
  }
}

// Without a mark, detected is Ansi even when the bytes turn out to be Windows-1252, because
// DecodeAs makes that choice later and does not report it.
std::string DecodeText(std::string_view bytes, TextEncoding* detected) {
  size_t bom = 0;
  TextEncoding e = DetectBom(bytes, &bom);
  if (detected) *detected = e;
  return DecodeAs(bytes.substr(bom), e);
}

std::string EncodeText(std::string_view utf8, TextEncoding enc, bool writeBom) {
  std::string out;
  if (writeBom) out = BomBytes(enc);
  switch (enc) {
    case TextEncoding::Utf16LE:
    case TextEncoding::Utf16BE:
      for (char16_t c : Utf8ToUtf16(utf8)) {
        char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
        if (enc == TextEncoding::Utf16LE) {
          out += lo;
          out += hi;
        } else {
          out += hi;
          out += lo;
        }
      }
      return out;
    case TextEncoding::Utf7: return out + Utf7Encode(utf8);
    case TextEncoding::Cp1252: return out + Utf8ToCp1252(utf8);
    case TextEncoding::Ascii:
      for (char32_t c : Utf8ToUtf32(utf8)) out += c < 0x80 ? static_cast<char>(c) : '?';
      return out;
    // Ansi and Utf8 copy the text unchanged, without checking that it is valid.
    default: return out + std::string(utf8);
  }
}

// Counts the bytes that are not continuation bytes, which equals the number of characters only in
// valid UTF-8.
size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view Utf8TruncateBytes(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // The text is longer than maxBytes here, so s[n] exists. Stepping back until s[n] starts a
  // character keeps whole ones only: "a" plus U+20AC cut at 3 bytes leaves "a".
  size_t n = maxBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string_view Utf8Left(std::string_view s, size_t maxChars) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts where the next character starts, so the last one kept has all its continuation bytes.
      if (chars == maxChars) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

std::vector<std::string> SplitLines(std::string_view t) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r' || t[i] == '\n') {
      lines.emplace_back(t.substr(start, i - start));
      // Takes CR LF as one line end; otherwise the LF would add an empty line.
      if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // Text that ends in a line end leaves nothing here, and empty text gives no lines at all.
  if (start < t.size()) lines.emplace_back(t.substr(start));
  return lines;
}

std::string JoinLinesCrLf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

char32_t UpperChar(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (locale_t l = Utf8Locale()) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), l));
  // Latin-1 small letters lie 32 above their capitals. 0xF7 is the division sign, not a letter,
  // and the capital of 0xFF lies outside Latin-1 at U+0178.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
  return c == 0xFF ? 0x178 : c;
}

char32_t LowerChar(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (locale_t l = Utf8Locale()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l));
  // The reverse of the fallback in UpperChar; 0xD7 is the multiplication sign and stays.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  return c == 0x178 ? 0xFF : c;
}

namespace {

// Maps every decodable character; undecodable bytes are kept as they are.
std::string MapChars(std::string_view utf8, char32_t (*map)(char32_t)) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    size_t at = i;
    if (NextUtf8(utf8, i, cp)) {
      AppendUtf8(out, map(cp));
    } else {
      out += utf8[at];
      // A failed decode did not move i, so this step is what keeps the loop going.
      i = at + 1;
    }
  }
  return out;
}

}  // namespace

std::string UpperCase(std::string_view utf8) { return MapChars(utf8, UpperChar); }

std::string LowerCase(std::string_view utf8) { return MapChars(utf8, LowerChar); }

bool SameTextIgnoreCase(std::string_view a, std::string_view b) { return UpperCase(a) == UpperCase(b); }

// Bytes from 0x80 up are untouched, so multi-byte UTF-8 characters stay whole.
std::string AsciiUpper(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return o;
}

std::string AsciiLower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return o;
}

// The result is a view into the caller's text and must not outlive it; text made up of blanks
// gives an empty view.
std::string_view TrimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= 32) ++i;
  return s.substr(i);
}

std::string_view TrimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && static_cast<unsigned char>(s[n - 1]) <= 32) --n;
  return s.substr(0, n);
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

}  // namespace tw
