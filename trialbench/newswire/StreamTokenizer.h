#pragma once
// Cuts a byte stream of Windows-1252 text into words and single separator
// characters. Words are runs of letters, digits, the apostrophe and the
// accented letters of the code page, at most 127 bytes; every punctuation
// character, blank and line end is a token of its own; control characters
// are dropped.
#include <cstdint>
#include <string>
#include <vector>

#include "core/DataStream.h"

namespace tw {

enum class TTokenCharClass : uint8_t { Ignored, Separator, Word };
TTokenCharClass TokenCharClass(uint8_t c);

class TStreamTokenizer {
 public:
  static constexpr size_t kBufferSize = 8192;
  static constexpr size_t kMaxWordLength = 127;

  // The stream is borrowed; it may be null (no data).
  explicit TStreamTokenizer(TDataStream* stream);

  // No waiting character, no word, an empty buffer.
  void ResetTokenizer();
  // The next word or separator (TAB, LF and blank come back as " ", CR as
  // itself); false at the end of the data.
  bool GetNextToken(std::string& token);

  // A read returned nothing: the data has ended.
  bool ConnectionClosed() const { return fConnectionClosed; }

 private:
  // Next byte of the stream; false at its end.
  bool ReadByte(uint8_t& c);

  TDataStream* fStream;
  std::vector<uint8_t> fStreamBuffer;
  uint16_t fStreamBufferCount = 0;
  uint16_t fStreamBufferPos = 0;
  bool fConnectionClosed = false;
  uint8_t LastCharRead = 0;  // separator waiting to be handed out, 0 = none
  std::string TokenBuffer;
};

}  // namespace tw
