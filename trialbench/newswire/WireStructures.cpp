/*
 * Cuts and stores the texts of a wire item and derives its search keys from the body. Setting a
 * body drops the cached word list, and the next request rebuilds it, sending the body through the
 * HTML converter first when it holds an HTML tag. Key letters are raised through a 256-byte table
 * built once, on first use.
 */
#include "trialbench/newswire/WireStructures.h"

#include <array>
#include <set>

#include "core/TextCodec.h"
#include "trialbench/newswire/HtmlToText.h"

namespace tw {

namespace {

// Every byte goes through UTF-8 and back: 0xE9 becomes é, then É, then 0xC9. A result that is not
// one non-zero byte leaves the entry as the byte itself.
std::array<uint8_t, 256> MakeUpperTable() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<size_t>(c)] = static_cast<uint8_t>(c);
    const std::string utf8 = Cp1252ToUtf8(std::string(1, static_cast<char>(c)));
    const std::string upper = UpperCase(utf8);
    if (upper == utf8) continue;
    const std::string back = Utf8ToCp1252(upper, '\0');
    if (back.size() == 1 && back[0] != '\0') t[static_cast<size_t>(c)] = static_cast<uint8_t>(back[0]);
  }
  return t;
}

bool IsWordStart(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 165 || c == 182 || (c >= 192 && c <= 214) || c >= 216;
}

bool IsWordContinue(uint8_t c) { return IsWordStart(c) || c == '\'' || c == '/' || c == '\\'; }

// The match ignores case but wants the closing bracket right after the name, so a tag with
// attributes does not count.
bool ContainsHtmlTag(std::string_view body) {
  constexpr std::string_view kTag = "<HTML>";
  if (body.size() < kTag.size()) return false;
  for (size_t i = 0; i + kTag.size() <= body.size(); ++i) {
    size_t k = 0;
    while (k < kTag.size() && Cp1252UpperByte(static_cast<uint8_t>(body[i + k])) == static_cast<uint8_t>(kTag[k])) ++k;
    if (k == kTag.size()) return true;
  }
  return false;
}

}  // namespace

uint8_t Cp1252UpperByte(uint8_t c) {
  static const std::array<uint8_t, 256> table = MakeUpperTable();
  return table[c];
}

std::string MakeWireWordList(std::string_view text) {
  // The set drops duplicates and orders its keys by unsigned byte value, so accented letters come
  // after A to Z.
  std::set<std::string> keys;
  size_t i = 0;
  while (i < text.size()) {
    if (!IsWordStart(static_cast<uint8_t>(text[i]))) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && IsWordContinue(static_cast<uint8_t>(text[i]))) ++i;
    std::string key(text.substr(start, std::min<size_t>(4, i - start)));
    key.resize(4, ' ');
    // Raised before the insert, so that "The" and "the" share one key.
    for (char& ch : key) ch = static_cast<char>(Cp1252UpperByte(static_cast<uint8_t>(ch)));
    keys.insert(std::move(key));
  }
  std::string out;
  out.reserve(keys.size() * 4);
  for (const std::string& k : keys) out += k;
  return out;
}

void TWireTransferObject::SetKeyWords(std::string_view v) { fKeyWords = std::string(v.substr(0, kWireKeyWordsMax)); }
void TWireTransferObject::SetSource(std::string_view v) { fSource = std::string(v.substr(0, kWireNameMax)); }
void TWireTransferObject::SetVersion(std::string_view v) { fVersion = std::string(v.substr(0, kWireNameMax)); }

void TWireTransferObject::SetBody(std::string_view v) {
  fBody = std::string(v);
  fLookupWordList.clear();
  fWordListValid = false;
}

const std::string& TWireTransferObject::WordList() {
  if (!fWordListValid) {
    fLookupWordList = ContainsHtmlTag(fBody) ? MakeWireWordList(HtmlToTextCp1252(fBody)) : MakeWireWordList(fBody);
    fWordListValid = true;
  }
  return fLookupWordList;
}

}  // namespace tw
