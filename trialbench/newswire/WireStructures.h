#pragma once
// One news-wire item as it is handed to a store: department and priority
// codes, a date, a keyword line, a source, a version text and a body, plus
// the search word list derived from the body. Every text is Windows-1252
// bytes, the stores' own encoding; callers convert at their edge.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/time/Clock.h"

namespace tw {

constexpr size_t kWireKeyWordsMax = 63;
constexpr size_t kWireNameMax = 31;

class TWireTransferObject {
 public:
  int32_t ItemId() const { return fItemId; }
  void SetItemId(int32_t v) { fItemId = v; }
  uint16_t DeptCode() const { return fDeptCode; }
  void SetDeptCode(uint16_t v) { fDeptCode = v; }
  uint16_t PriorityCode() const { return fPriorityCode; }
  void SetPriorityCode(uint16_t v) { fPriorityCode = v; }
  DayTime Date() const { return fDate; }
  void SetDate(DayTime v) { fDate = v; }
  // Keeps the first 63 bytes.
  const std::string& KeyWords() const { return fKeyWords; }
  void SetKeyWords(std::string_view v);
  // Source and Version keep the first 31 bytes.
  const std::string& Source() const { return fSource; }
  void SetSource(std::string_view v);
  const std::string& Version() const { return fVersion; }
  void SetVersion(std::string_view v);
  const std::string& Body() const { return fBody; }
  void SetBody(std::string_view v);

  // Sorted 4-byte upper-case keys of the body's words (see MakeWireWordList);
  // an HTML body is turned into text first.
  const std::string& WordList();
  int32_t BodySize() const { return static_cast<int32_t>(fBody.size()); }
  int32_t WordListSize() { return static_cast<int32_t>(WordList().size()); }

 private:
  int32_t fItemId = 0;
  uint16_t fDeptCode = 0;
  uint16_t fPriorityCode = 0;
  DayTime fDate = 0;
  std::string fKeyWords, fSource, fVersion, fBody;
  std::string fLookupWordList;
  bool fWordListValid = false;
};

// The word list of a Windows-1252 text: every word (starting with a letter
// and going on over letters, the apostrophe, "/" and "\") gives a key of its
// first 4 bytes, padded with blanks and upper-cased; the distinct keys are
// concatenated in byte order.
std::string MakeWireWordList(std::string_view text);
// Upper case of a Windows-1252 byte (per code point, independent of the
// locale; a byte whose upper case the code page lacks stays as it is).
uint8_t Cp1252UpperByte(uint8_t c);

}  // namespace tw
