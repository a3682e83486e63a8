#pragma once
// Text in memory is UTF-8. These convert to and from the byte forms that
// files and peers use, and split text into lines.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

enum class TextEncoding {
  Ansi,     // the platform's 8-bit code page: UTF-8 here
  Ascii,    // 7-bit; other characters become '?'
  Utf7,
  Utf8,
  Utf16LE,  // "Unicode"
  Utf16BE,
  Cp1252,   // Windows-1252, where a format fixes it
};

// Byte-order mark found at the start of bytes (Utf8, Utf16LE, Utf16BE) or Ansi when none.
TextEncoding DetectBom(std::string_view bytes, size_t* bomLength = nullptr);
std::string_view BomBytes(TextEncoding enc);  // empty for encodings without a mark

bool IsValidUtf8(std::string_view s);
// Reads file bytes: a UTF-8 or UTF-16 mark decides; without one, valid UTF-8 is
// taken as it stands and anything else is read as Windows-1252.
std::string DecodeText(std::string_view bytes, TextEncoding* detected = nullptr);
// Decodes bytes in a known encoding (no mark handling).
std::string DecodeAs(std::string_view bytes, TextEncoding enc);
// Encodes UTF-8 text; writeBom adds the encoding's mark where it has one.
std::string EncodeText(std::string_view utf8, TextEncoding enc, bool writeBom = false);

std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);
std::u32string Utf8ToUtf32(std::string_view s);  // invalid bytes become U+FFFD
std::string Utf32ToUtf8(std::u32string_view s);
void AppendUtf8(std::string& out, char32_t cp);
std::string Cp1252ToUtf8(std::string_view s);
std::string Utf8ToCp1252(std::string_view s, char replacement = '?');
// The wire text of peers that take one byte per UTF-16 code unit: its low
// byte (a character above U+00FF loses its high bits); and back, each byte
// the character of that code (U+0000 to U+00FF).
std::string Utf8ToLowBytes(std::string_view utf8);
std::string LowBytesToUtf8(std::string_view bytes);
std::string Utf7Encode(std::string_view utf8);
std::string Utf7Decode(std::string_view bytes);

// Number of characters (code points) in UTF-8 text.
size_t Utf8Length(std::string_view s);
// The longest prefix of at most maxBytes bytes that ends on a character boundary.
std::string_view Utf8TruncateBytes(std::string_view s, size_t maxBytes);
// The first maxChars characters.
std::string_view Utf8Left(std::string_view s, size_t maxChars);

// Splits on CR LF, LF or CR. A final line end does not make an extra empty line.
std::vector<std::string> SplitLines(std::string_view text);
// Joins with CR LF after every line (including the last).
std::string JoinLinesCrLf(const std::vector<std::string>& lines);

// Per-code-point upper/lower case, independent of the process locale.
char32_t UpperChar(char32_t c);
char32_t LowerChar(char32_t c);
std::string UpperCase(std::string_view utf8);
std::string LowerCase(std::string_view utf8);
bool SameTextIgnoreCase(std::string_view a, std::string_view b);
std::string AsciiUpper(std::string_view s);
std::string AsciiLower(std::string_view s);
// The same text with the ASCII letters A-Z and a-z taken without case and
// every other byte as it is: the names of protocols and formats (header
// names, MIME types, file extensions, date-format letters). Text that may
// hold other letters is compared with SameTextIgnoreCase. Inline: the
// clock's date formats use it, and their module links no other library.
inline bool SameAsciiIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}
// Whether text begins with prefix, compared as SameAsciiIgnoreCase does.
inline bool StartsWithAsciiIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameAsciiIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Removes characters with codes 0..32 at both ends (the platform's Trim).
std::string_view Trim(std::string_view s);
std::string_view TrimLeft(std::string_view s);
std::string_view TrimRight(std::string_view s);

}  // namespace tw
