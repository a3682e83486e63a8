#pragma once
// The tables of the HTML tokenizer: the tags it knows (with their line
// attribute and the parameters each allows), the parameter names, the
// character entities of Windows-1252, and the 216-colour palette that tag
// colours are mapped to.
#include <array>
#include <cstdint>
#include <string_view>

namespace tw {

enum THtmlTagId : uint8_t {
  hti_Unknown,
  hti_Body, hti_BodyEnd,
  hti_H1, hti_H1End, hti_H2, hti_H2End, hti_H3, hti_H3End,
  hti_H4, hti_H4End, hti_H5, hti_H5End, hti_H6, hti_H6End,
  hti_Hr, hti_P, hti_PEnd, hti_Br, hti_Pre, hti_PreEnd, hti_TT, hti_TTEnd,
  hti_Div, hti_DivEnd, hti_Font, hti_FontEnd, hti_Li, hti_LiEnd,
  hti_Ul, hti_UlEnd, hti_Ol, hti_OlEnd, hti_Cite, hti_CiteEnd,
  hti_Code, hti_CodeEnd, hti_Samp, hti_SampEnd, hti_Em, hti_EmEnd,
  hti_Kbd, hti_KbdEnd, hti_Strong, hti_StrongEnd, hti_Var, hti_VarEnd,
  hti_Center, hti_CenterEnd, hti_B, hti_BEnd, hti_U, hti_UEnd, hti_I, hti_IEnd,
  hti_Comment, hti_Address, htiAddressEnd, hti_BlockQuote, hti_BlockQuoteEnd,
  hti_Big, hti_BigEnd, hti_Small, hti_SmallEnd, hti_A, hti_AEnd,
  hti_Script, hti_ScriptEnd, hti_Style, hti_StyleEnd, hti_Table, hti_TableEnd,
  hti_Tr, hti_TrEnd, hti_Td, hti_TdEnd, hti_Th, hti_ThEnd,
  hti_Head, hti_HeadEnd, hti_Html, hti_HtmlEnd, hti_Title, hti_TitleEnd,
  hti_Object, hti_ObjectEnd,
};
constexpr int kHtmlTagCount = hti_ObjectEnd + 1;  // 86

enum THtmlParamId : uint8_t {
  hpi_Unknown, hpi_Align, hpi_Size, hpi_Color, hpi_BgColor, hpi_TextColor,
  hpi_LinkColor, hpi_Href, hpi_Name, hpi_Type, hpi_Start,
};
constexpr int kHtmlParamCount = hpi_Start + 1;
// A set of parameters: bit n = THtmlParamId n.
using THtmlParamSet = uint16_t;
constexpr THtmlParamSet HtmlParam(THtmlParamId p) { return static_cast<THtmlParamSet>(1u << p); }
constexpr bool HasHtmlParam(THtmlParamSet s, THtmlParamId p) { return (s & HtmlParam(p)) != 0; }

enum THtmlTagAlign : uint8_t { hta_Unknown, hta_Left, hta_Center, hta_Right };
enum THtmlListStyle : uint8_t { fls_Bullet, fls_Int, fls_Alpha, fls_AlphaCaps, fls_Roman, fls_RomanCaps };

struct THtmlTagEntry {
  std::string_view Name;  // upper case, at most 15 characters
  THtmlTagId Id;
  bool IsLineAttribute;   // the tag breaks the line
  THtmlParamSet AllowedParams;
};

// The tag of an upper- or lower-case name (at most 15 characters):
// hti_Unknown when it is not known. *entry, when given, is the table entry
// (null when not known).
THtmlTagId LookupHtmlTag(std::string_view name, const THtmlTagEntry** entry = nullptr);
// The parameter of a name (any case); hpi_Unknown when not known.
THtmlParamId LookupHtmlParam(std::string_view name);
// The parameter names, index = THtmlParamId.
std::string_view HtmlParamName(THtmlParamId p);
// The byte of an entity's text (between "&" and ";"): a name of the table
// (case-sensitive) or "#" and a decimal number from 32 to 255; 0 otherwise.
uint8_t LookupHtmlEntity(std::string_view text);

struct TPaletteEntry {
  uint8_t Blue, Green, Red, Reserved;
};
constexpr int kPaletteSize = 216;
// Index = r * 36 + g * 6 + b over the levels 0, 51, 102, 153, 204, 255.
const std::array<TPaletteEntry, kPaletteSize>& ScrPallete();
uint8_t NearestPaletteIndex(uint8_t red, uint8_t green, uint8_t blue);

}  // namespace tw
