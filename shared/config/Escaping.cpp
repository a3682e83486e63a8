/*
 * Turns text into single-line forms and back through two independent pairs of functions. One pair
 * replaces control characters, quotes, percent signs and backslashes with escapes. The other XORs
 * the low byte of each character with a password-derived mask byte and a generator draw, then
 * writes the result as hexadecimal. Both scrambling directions share MakeKey and ScrambleRandom
 * and take one draw per byte pair, so a change to key derivation, generator or draw order leaves
 * stored values undecodable.
 */
#include "shared/config/Escaping.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/TextCodec.h"

namespace tw {

std::string EncodeCGIString(std::string_view value) {
  if (value.empty()) return ".";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() + 8);
  // The decoder drops one leading dot, so ".x" is stored as "..x", while a lone "." is left to
  // mean the empty text.
  if (value.front() == '.') out += '.';
  // Only ASCII codes are replaced, so the UTF-8 bytes can be walked one by one.
  for (char ch : value) {
    // Without the unsigned cast, UTF-8 bytes from 128 up could compare as negative and be escaped
    // as control characters.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 32) {
          out += '%';
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

namespace {
int HexDigit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}
}  // namespace

std::string DecodeCGIString(std::string_view text) {
  std::u32string s = Utf8ToUtf32(text);
  size_t i = 0;
  if (!s.empty() && s[0] == U'.') i = 1;
  std::string out;
  out.reserve(text.size());
  const size_t n = s.size();
  while (i < n) {
    char32_t c = s[i];
    if (c == U'%') {
      if (i + 1 == n) break;  // a trailing "%" is dropped
      if (s[i + 1] == U'%') {
        out += '%';
        i += 2;
        continue;
      }
      // With fewer than two characters left after the percent sign, one space replaces the
      // remainder: "ab%4" gives "ab ".
      if (n - i - 1 < 2) {
        out += ' ';
        break;
      }
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      // A malformed escape still consumes three characters and yields one space, so "%G1x" gives "
      // x".
      if (hi < 0 || lo < 0) out += ' ';
      else AppendUtf8(out, static_cast<char32_t>(hi * 16 + lo));
      i += 3;
    } else if (c == U'\\') {
      if (i + 1 == n) break;  // a trailing backslash is dropped
      char32_t e = s[i + 1];
      if (e == U'n') out += '\n';
      else if (e == U'r') out += '\r';
      else if (e == U't') out += '\t';
      else AppendUtf8(out, e);
      i += 2;
    } else {
      if (c >= 32 && c < 0x20AC) AppendUtf8(out, c);
      ++i;
    }
  }
  return out;
}

namespace {

// Everything the scrambler derives from the pass string.
struct ScrambleKey {
  uint32_t seed = 0;
  uint8_t maskBytes[4] = {};
  uint32_t mask = 0;
  // 1-based pair position of the length field. A position of 0 in the key
  // would leave no field at all, so it is carried before pair 32 instead.
  uint32_t fieldPos = 32;
};

// Repeats the password to at least 16 characters, but only the low bytes of the first nine matter:
// four for the seed, four for the mask, one for the field position. For "abc" the ninth is "c",
// 99, and 99 & 31 puts the field before pair 3.
ScrambleKey MakeKey(std::string_view password) {
  std::u32string pass = Utf8ToUtf32(password);
  std::u32string k;
  // An empty password needs this filler, because appending it below would never lengthen k and the
  // loop would not end.
  if (pass.empty()) k.assign(16, U' ');
  while (k.size() < 16) k += pass;
  auto low = [&](size_t i) { return static_cast<uint8_t>(k[i] & 0xFF); };
  ScrambleKey key;
  key.seed = uint32_t(low(0)) | uint32_t(low(1)) << 8 | uint32_t(low(2)) << 16 | uint32_t(low(3)) << 24;
  for (int i = 0; i < 4; ++i) key.maskBytes[i] = low(4 + static_cast<size_t>(i));
  key.mask = uint32_t(key.maskBytes[0]) | uint32_t(key.maskBytes[1]) << 8 | uint32_t(key.maskBytes[2]) << 16 |
             uint32_t(key.maskBytes[3]) << 24;
  key.fieldPos = low(8) & 31u;
  if (key.fieldPos == 0) key.fieldPos = 32;
  return key;
}

// Linear congruential generator with a 32-bit state; draws are 0..254.
class ScrambleRandom {
 public:
  explicit ScrambleRandom(uint32_t seed) : fState(seed) {}
  uint8_t Next() {
    fState = fState * 134775813u + 1u;
    // Widening to 64 bits keeps the high part of the product, which scales the whole state to the
    // draw range.
    return static_cast<uint8_t>((uint64_t(fState) * 255u) >> 32);
  }

 private:
  uint32_t fState;
};

void AppendHex(std::string& out, uint32_t v, int digits) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 15];
}

std::optional<uint32_t> ReadHex(const std::u32string& s, size_t pos, size_t digits) {
  // Testing pos first keeps the unsigned subtraction from wrapping.
  if (pos > s.size() || s.size() - pos < digits) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    int d = HexDigit(s[pos + i]);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

}  // namespace

std::string ScrambleText(std::string_view password, std::string_view value) {
  const ScrambleKey key = MakeKey(password);
  ScrambleRandom rnd(key.seed);
  const std::u32string chars = Utf8ToUtf32(value);
  const uint32_t n = static_cast<uint32_t>(chars.size());
  std::string out;
  out.reserve(2 * std::max<size_t>(n, 32) + 16);
  uint32_t sum = 0;
  for (uint32_t i = 1; i <= n; ++i) {
    uint8_t b = static_cast<uint8_t>(chars[i - 1] & 0xFF);
    sum += b;
    uint8_t r = rnd.Next();
    if (i == key.fieldPos) AppendHex(out, n ^ key.mask, 8);
    AppendHex(out, static_cast<uint8_t>(b ^ r ^ key.maskBytes[(i - 1) % 4]), 2);
  }
  // Pads short values to 32 pairs with bare draws, so the length field is written even when its
  // position lies past the text. Five characters get 27 padding pairs, 80 digits in total.
  for (uint32_t i = n + 1; i <= 32; ++i) {
    uint8_t r = rnd.Next();
    if (i == key.fieldPos) AppendHex(out, n ^ key.mask, 8);
    AppendHex(out, r, 2);
  }
  AppendHex(out, sum ^ key.mask, 8);
  return out;
}

std::string UnscrambleText(std::string_view password, std::string_view text) {
  const ScrambleKey key = MakeKey(password);
  const std::u32string s = Utf8ToUtf32(text);
  // Each earlier pair takes two digits, so field position 3 starts at offset 4.
  const size_t fieldAt = 2 * static_cast<size_t>(key.fieldPos) - 2;  // 0-based
  auto len = ReadHex(s, fieldAt, 8);
  if (!len) return {};
  const uint32_t n = *len ^ key.mask;
  ScrambleRandom rnd(key.seed);
  std::string out;
  size_t j = 0;
  uint32_t k = 0;
  while (j + 1 < s.size() && k < n) {
    // Steps over the length field, which uses no draw and does not advance the mask index.
    if (j == fieldAt) j += 8;
    auto c = ReadHex(s, j, 2);
    // One bad digit discards everything decoded so far.
    if (!c) return {};
    uint8_t r = rnd.Next();
    // Applying the same XOR again restores the byte, which becomes a code point from 0 to 255.
    AppendUtf8(out, static_cast<char32_t>(static_cast<uint8_t>(*c ^ key.maskBytes[k % 4] ^ r)));
    ++k;
    j += 2;
  }
  return out;
}

}  // namespace tw
