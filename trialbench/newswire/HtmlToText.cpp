/*
 * Turns HTML into text lines by pulling elements from the tokenizer: text is gathered in line, and
 * a line-breaking tag moves that line to output. The work is done on Windows-1252 bytes, with a
 * conversion from and to UTF-8 around it.
 */
#include "trialbench/newswire/HtmlToText.h"

#include "core/DataStream.h"
#include "core/TextCodec.h"
#include "trialbench/newswire/HtmlTokenizer.h"

namespace tw {

std::string HtmlToTextCp1252(std::string_view html) {
  TMemoryDataStream stream(html);
  THtmlToknenizer tokenizer(&stream);
  THtmlTagInfo info;
  std::string output, line, element;
  bool pendingSpace = false;
  bool blankLine = true;  // set: no blank line may be emitted
  bool inScript = false, inStyle = false;
  bool isTag = false;
  while (tokenizer.GetNextHtmlElement(element, isTag)) {
    if (isTag) {
      ParseHtmlTag(element, info);
      switch (info.TagType) {
        case hti_Style: inStyle = true; break;
        case hti_StyleEnd: inStyle = false; break;
        case hti_Script: inScript = true; break;
        case hti_ScriptEnd: inScript = false; break;
        default: break;
      }
      if (inScript || inStyle || !info.IsLineAttribute) continue;
      line = std::string(Trim(line));
      if (!line.empty()) {
        line += "\r\n";
        // After text, one blank line may follow: "A", three BR tags and "B" give A, one blank
        // line, B.
        blankLine = false;
      } else if (!blankLine) {
        line = "\r\n";
        blankLine = true;
      }
      // A paragraph also gets a blank line before it, unless one was just written or no text has
      // come yet.
      if (info.TagType == hti_P && !blankLine) {
        blankLine = true;
        line += "\r\n";
      }
      output += line;
      line.clear();
      pendingSpace = false;
      continue;
    }
    if (inScript || inStyle) continue;
    for (char ch : element) {
      const auto c = static_cast<uint8_t>(ch);
      if (c == 13 || c == 32 || c == 160) {
        if (!pendingSpace) line += ' ';
        pendingSpace = true;
      } else if (c >= 33) {
        line += ch;
        pendingSpace = false;
      }
    }
  }
  // Text after the last line-breaking tag is added untrimmed and without CR LF.
  output += line;
  return output;
}

std::string HtmlToText(std::string_view html) { return Cp1252ToUtf8(HtmlToTextCp1252(Utf8ToCp1252(html))); }

}  // namespace tw
