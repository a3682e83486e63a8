/*
 * Cuts a byte stream into words and single separators. GetNextToken classifies each byte from
 * ReadByte by a table; a word that meets a separator is returned first, and the separator waits in
 * LastCharRead for the next call. "don't stop" gives "don't", a blank and "stop".
 */
#include "trialbench/newswire/StreamTokenizer.h"

#include <array>

namespace tw {

namespace {

// Later calls overwrite earlier ones, so the exceptions within 192..255 must come after that
// range. Control bytes not set here stay Ignored and don't split a word.
std::array<TTokenCharClass, 256> MakeClassTable() {
  std::array<TTokenCharClass, 256> t{};
  t.fill(TTokenCharClass::Ignored);
  auto set = [&t](int from, int to, TTokenCharClass k) {
    for (int c = from; c <= to; ++c) t[static_cast<size_t>(c)] = k;
  };
  const auto S = TTokenCharClass::Separator;
  const auto W = TTokenCharClass::Word;
  set(9, 10, S);
  set(13, 13, S);
  set(32, 38, S);
  set(39, 39, W);  // the apostrophe belongs to words ("don't")
  set(40, 47, S);
  set(48, 57, W);
  set(58, 64, S);
  set(65, 90, W);
  set(91, 96, S);
  set(97, 122, W);
  set(123, 137, S);
  set(138, 138, W);
  set(139, 153, S);
  set(154, 154, W);
  set(155, 158, S);
  set(159, 159, W);
  set(160, 191, S);
  set(192, 255, W);
  set(215, 215, S);
  set(222, 223, S);
  set(247, 247, S);
  return t;
}

const std::array<TTokenCharClass, 256>& ClassTable() {
  static const std::array<TTokenCharClass, 256> table = MakeClassTable();
  return table;
}

}  // namespace

TTokenCharClass TokenCharClass(uint8_t c) { return ClassTable()[c]; }

TStreamTokenizer::TStreamTokenizer(TDataStream* stream) : fStream(stream), fStreamBuffer(kBufferSize, 0) {
  ResetTokenizer();
}

// Drops buffered bytes without rewinding the stream and leaves fConnectionClosed as it is.
void TStreamTokenizer::ResetTokenizer() {
  LastCharRead = 0;
  TokenBuffer.clear();
  fStreamBufferCount = 0;
  fStreamBufferPos = 0;
  std::fill(fStreamBuffer.begin(), fStreamBuffer.end(), 0);
}

bool TStreamTokenizer::ReadByte(uint8_t& c) {
  if (fStreamBufferPos >= fStreamBufferCount) {
    fStreamBufferPos = 0;
    fStreamBufferCount = 0;
    int64_t n = 0;
    if (fStream && !fConnectionClosed) {
      try {
        n = fStream->Read(fStreamBuffer.data(), static_cast<int64_t>(kBufferSize));
      } catch (const EStreamError&) {
        n = 0;
      }
    }
    if (n <= 0) {
      fConnectionClosed = true;
      return false;
    }
    // The count is kept in 16 bits, so kBufferSize must not exceed 65535.
    fStreamBufferCount = static_cast<uint16_t>(n);
  }
  c = fStreamBuffer[fStreamBufferPos++];
  return true;
}

bool TStreamTokenizer::GetNextToken(std::string& token) {
  token.clear();
  for (;;) {
    uint8_t c = LastCharRead;
    LastCharRead = 0;
    // 0 means that no byte is waiting; a zero byte is Ignored, so it can't be one put back.
    if (c == 0 && !ReadByte(c)) break;
    switch (TokenCharClass(c)) {
      case TTokenCharClass::Separator:
        if (!TokenBuffer.empty()) {
          LastCharRead = c;
          token.swap(TokenBuffer);
          TokenBuffer.clear();
          return true;
        }
        token.assign(1, (c == 9 || c == 10 || c == 32) ? ' ' : static_cast<char>(c));
        return true;
      case TTokenCharClass::Word:
        TokenBuffer += static_cast<char>(c);
        // A longer run of word characters is split into several tokens.
        if (TokenBuffer.size() >= kMaxWordLength) {
          token.swap(TokenBuffer);
          TokenBuffer.clear();
          return true;
        }
        break;
      case TTokenCharClass::Ignored: break;
    }
  }
  // Hands out a word that ends with the data; the next call returns false.
  token.swap(TokenBuffer);
  TokenBuffer.clear();
  return !token.empty();
}

}  // namespace tw
