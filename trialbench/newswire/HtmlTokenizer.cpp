/*
 * Builds HTML elements from the small tokens of TStreamTokenizer and reads the parameters of a
 * tag. GetNextHtmlElement keeps its state in members: inside a tag, tokens gather in
 * ElementTagBuffer until ">", and inside an entity they gather in ElementSubBuffer until ";".
 * Other tokens go out as text pieces, so a sentence arrives as many elements. The caller hands a
 * tag's text to ParseHtmlTag, which looks up the name and then applies the parameters that the tag
 * allows.
 */
#include "trialbench/newswire/HtmlTokenizer.h"

#include <vector>

#include "core/TextCodec.h"

namespace tw {

// The inner tokenizer is made even for a null stream; the first read then simply finds the end of
// the data.
THtmlToknenizer::THtmlToknenizer(TDataStream* stream)
    : fStream(stream), fStreamTokenizer(std::make_unique<TStreamTokenizer>(stream)) {}

void THtmlToknenizer::ResetTokenizer() {
  ElementTagBuffer.clear();
  ElementSubBuffer.clear();
  ElementInTag = false;
  ElementInSub = false;
  ElementInComment = false;
  DashCount = 0;
  if (fStreamTokenizer) fStreamTokenizer->ResetTokenizer();
}

bool THtmlToknenizer::GetNextHtmlElement(std::string& element, bool& isTag) {
  element.clear();
  isTag = false;
  if (!fStreamTokenizer) return false;
  std::string token;
  while (fStreamTokenizer->GetNextToken(token)) {
    if (ElementInTag) {
      // Tab and line feed already arrive as a blank, so after this step a blank is the one kind of
      // white space that ParseHtmlTag has to split on.
      if (token == "\r") token = " ";
      // A comment is recognised when a blank follows "!--". The count restarts here so that the
      // two opening dashes can't serve as the closing ones.
      if (token == " " && !ElementInComment && LookupHtmlTag(ElementTagBuffer) == hti_Comment) {
        ElementInComment = true;
        DashCount = 0;
      }
      // Within a comment, ">" is plain content until two dashes have been counted: "<!-- a > b
      // -->" is one element that ends at the last ">".
      if (token == ">" && (!ElementInComment || DashCount >= 2)) {
        ElementInTag = false;
        ElementInComment = false;
        element.swap(ElementTagBuffer);
        ElementTagBuffer.clear();
        isTag = true;
        return true;
      }
      if (token == "-")
        ++DashCount;
      else if (token.size() == 1)
        DashCount = 0;
      ElementTagBuffer += token;
      continue;
    }
    if (token == " " || token == "\r") {
      ElementInSub = false;  // an entity without ";" is dropped
    } else if (token == "&") {
      // A second "&" drops the entity begun before it and starts a new one.
      ElementInSub = true;
      ElementSubBuffer.clear();
      continue;
    } else if (token == ";" && ElementInSub) {
      ElementInSub = false;
      const uint8_t c = LookupHtmlEntity(ElementSubBuffer);
      if (c == 0) continue;
      // The decoded byte skips the test for "<" below, so "&lt;" comes out as text and does not
      // open a tag.
      token.assign(1, static_cast<char>(c));
    } else if (token == "<") {
      ElementTagBuffer.clear();
      ElementInTag = true;
      ElementInSub = false;
      ElementInComment = false;
      DashCount = 0;
      continue;
    }
    // Reached by words and by separators such as "#", so "&#233;" collects "#233" before the ";"
    // arrives.
    if (ElementInSub) {
      ElementSubBuffer += token;
      continue;
    }
    element.swap(token);
    return true;
  }
  return false;
}

namespace {

struct TParamToken {
  std::string Text;
  // Tells the sign from a quoted "=", which is ordinary text.
  bool IsEquals = false;
};

// The tokens of a tag's parameter text: a double-quoted text (without the
// quotes), "=", or a run of other characters up to a blank or "=".
std::vector<TParamToken> ParamTokens(std::string_view s) {
  std::vector<TParamToken> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ') {
      ++i;
    } else if (c == '=') {
      out.push_back({"=", true});
      ++i;
    } else if (c == '"') {
      const size_t end = s.find('"', i + 1);
      // Without a closing quote, the rest of the text becomes one last token.
      if (end == std::string_view::npos) {
        out.push_back({std::string(s.substr(i + 1))});
        break;
      }
      out.push_back({std::string(s.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else {
      size_t end = i;
      while (end < s.size() && s[end] != ' ' && s[end] != '=') ++end;
      out.push_back({std::string(s.substr(i, end - i))});
      i = end;
    }
  }
  return out;
}

// Accepts an optional sign and one to nine digits, so the value can't overflow; out is written on
// success only.
bool ParseDecimal(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 9) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = negative ? -v : v;
  return true;
}

// "#RRGGBB" (any number of hex digits up to 8) as a palette index.
bool ParseColor(std::string_view s, uint8_t& index) {
  // Allows one to eight digits after "#", which fit 32 bits. The low three bytes are used:
  // "#FF8000" gives 255, 128, 0 and index 198.
  if (s.size() < 2 || s.size() > 9 || s[0] != '#') return false;
  uint32_t v = 0;
  for (char c : s.substr(1)) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  index = NearestPaletteIndex(static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
  return true;
}

// Takes a parameter's value into the tag info; false when it is not valid.
bool ApplyParam(THtmlParamId param, const std::string& value, THtmlTagInfo& info) {
  switch (param) {
    case hpi_Align: {
      const std::string v = AsciiUpper(value);
      if (v == "LEFT")
        info.Align = hta_Left;
      else if (v == "CENTER")
        info.Align = hta_Center;
      else if (v == "RIGHT")
        info.Align = hta_Right;
      else
        return false;
      return true;
    }
    case hpi_Size: {
      int64_t n;
      if (!ParseDecimal(value, n)) return false;
      // A signed size is relative and an unsigned one absolute: "+2" sets SizeDelta to 2, "3" sets
      // Size to 3. Each clears the other, because info keeps values from earlier tags.
      // ParseDecimal has refused an empty value, so value[0] exists.
      if (value[0] == '+' || value[0] == '-') {
        if (n < -6 || n > 7) return false;
        info.SizeDelta = static_cast<int32_t>(n);
        info.Size = 0;
      } else {
        if (n < 0 || n > 7) return false;
        info.Size = static_cast<uint8_t>(n);
        info.SizeDelta = 0;
      }
      return true;
    }
    // The COLOR of FONT and the TEXT of BODY share one field; TagType tells which was meant.
    case hpi_Color:
    case hpi_TextColor: return ParseColor(value, info.Color);
    case hpi_BgColor: return ParseColor(value, info.BgColor);
    case hpi_LinkColor: return ParseColor(value, info.LinkColor);
    case hpi_Href: info.Href = value; return true;
    case hpi_Name: info.Name = value; return true;
    // Case is kept here, unlike for ALIGN, because "A" and "a" choose different styles.
    case hpi_Type:
      if (value == "A")
        info.OlStyle = fls_AlphaCaps;
      else if (value == "I")
        info.OlStyle = fls_RomanCaps;
      else if (value == "a")
        info.OlStyle = fls_Alpha;
      else if (value == "i")
        info.OlStyle = fls_Roman;
      else
        return false;
      return true;
    case hpi_Start: {
      int64_t n;
      // Signs are refused first since ParseDecimal would take them; the limit keeps the number
      // within 16 bits.
      if (value.empty() || value[0] == '+' || value[0] == '-' || !ParseDecimal(value, n) || n > 0xFFFF) return false;
      info.OlStart = static_cast<uint16_t>(n);
      return true;
    }
    case hpi_Unknown: break;
  }
  return false;
}

}  // namespace

// For FONT SIZE=+1 COLOR="#FF0000", SizeDelta becomes 1, Color 180 and Params 4 + 8 = 12.
void ParseHtmlTag(std::string_view data, THtmlTagInfo& tagInfo) {
  tagInfo.TagType = hti_Unknown;
  tagInfo.Params = 0;
  tagInfo.IsLineAttribute = false;
  const size_t blank = data.find(' ');
  const std::string_view name = data.substr(0, blank);
  const THtmlTagEntry* entry = nullptr;
  tagInfo.TagType = LookupHtmlTag(name, &entry);
  if (!entry) return;
  tagInfo.IsLineAttribute = entry->IsLineAttribute;
  if (entry->AllowedParams == 0 || blank == std::string_view::npos) return;
  THtmlParamId named = hpi_Unknown;    // the last known parameter name
  THtmlParamId pending = hpi_Unknown;  // the parameter whose value comes next
  for (const TParamToken& token : ParamTokens(std::string(data.substr(blank + 1)) + " ")) {
    // A token after "=" is taken as the value, whatever it looks like. An invalid value leaves its
    // bit in Params unset.
    if (pending != hpi_Unknown) {
      if (ApplyParam(pending, token.Text, tagInfo)) tagInfo.Params |= HtmlParam(pending);
      pending = hpi_Unknown;
      named = hpi_Unknown;
    } else if (token.IsEquals) {
      pending = named;
    } else {
      const THtmlParamId p = LookupHtmlParam(token.Text);
      // No tag allows bit 0, so an unknown name ends up as hpi_Unknown too, and a following "="
      // then sets nothing pending.
      named = HasHtmlParam(entry->AllowedParams, p) ? p : hpi_Unknown;
    }
  }
}

}  // namespace tw
