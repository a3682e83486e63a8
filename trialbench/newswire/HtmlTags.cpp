/*
 * Answers the lookups that HTML parsing needs from fixed tables: a tag name to its id and
 * properties, a parameter name to its id, an entity text to a Windows-1252 byte, and a colour to
 * an index in a palette of six levels per channel. Tags and entities are found by binary search in
 * sorted lists that are built on first use; the short list of parameter names is scanned in order.
 * An unknown name gives the zero id or byte, not an error. Nothing here changes once it is built.
 */
#include "trialbench/newswire/HtmlTags.h"

#include <algorithm>
#include <vector>

#include "core/TextCodec.h"

namespace tw {

namespace {

// Keeps the sets below short. One parameter is one bit, so sets are joined with |; the highest id,
// hpi_Start, is 10, and its bit 1024 still fits the 16-bit set.
constexpr THtmlParamSet P(THtmlParamId a) { return HtmlParam(a); }
constexpr THtmlParamSet kAlign = P(hpi_Align);
constexpr THtmlParamSet kBody = P(hpi_BgColor) | P(hpi_TextColor) | P(hpi_LinkColor);
constexpr THtmlParamSet kFont = P(hpi_Size) | P(hpi_Color) | P(hpi_BgColor);
constexpr THtmlParamSet kOl = P(hpi_Type) | P(hpi_Start);
constexpr THtmlParamSet kAnchor = P(hpi_Href) | P(hpi_Name);
constexpr THtmlParamSet kTable = P(hpi_Align) | P(hpi_BgColor) | P(hpi_Name);
// TR, TD and TH share this set: 2 for ALIGN (bit 1) plus 16 for BGCOLOR (bit 4) gives 18.
// ParseHtmlTag passes over a parameter outside its tag's set even when the name is known.
constexpr THtmlParamSet kCell = P(hpi_Align) | P(hpi_BgColor);

// In id order.
constexpr THtmlTagEntry kTags[kHtmlTagCount] = {
    {"", hti_Unknown, false, 0},
    {"BODY", hti_Body, false, kBody},
    {"/BODY", hti_BodyEnd, false, 0},
    {"H1", hti_H1, true, kAlign},
    {"/H1", hti_H1End, true, 0},
    {"H2", hti_H2, true, kAlign},
    {"/H2", hti_H2End, true, 0},
    {"H3", hti_H3, true, kAlign},
    {"/H3", hti_H3End, true, 0},
    {"H4", hti_H4, true, kAlign},
    {"/H4", hti_H4End, true, 0},
    {"H5", hti_H5, true, kAlign},
    {"/H5", hti_H5End, true, 0},
    {"H6", hti_H6, false, kAlign},
    {"/H6", hti_H6End, true, 0},
    {"HR", hti_Hr, true, 0},
    {"P", hti_P, true, kAlign},
    {"/P", hti_PEnd, false, 0},
    {"BR", hti_Br, true, 0},
    {"PRE", hti_Pre, true, kAlign},
    {"/PRE", hti_PreEnd, true, 0},
    {"TT", hti_TT, true, 0},
    {"/TT", hti_TTEnd, true, 0},
    {"DIV", hti_Div, true, 0},
    {"/DIV", hti_DivEnd, true, 0},
    {"FONT", hti_Font, false, kFont},
    {"/FONT", hti_FontEnd, false, 0},
    {"LI", hti_Li, true, 0},
    {"/LI", hti_LiEnd, false, 0},
    {"UL", hti_Ul, true, 0},
    {"/UL", hti_UlEnd, true, 0},
    {"OL", hti_Ol, true, kOl},
    {"/OL", hti_OlEnd, true, 0},
    {"CITE", hti_Cite, false, kAlign},
    {"/CITE", hti_CiteEnd, false, 0},
    {"CODE", hti_Code, true, kAlign},
    {"/CODE", hti_CodeEnd, true, 0},
    {"SAMP", hti_Samp, true, kAlign},
    {"/SAMP", hti_SampEnd, true, 0},
    {"EM", hti_Em, false, 0},
    {"/EM", hti_EmEnd, false, 0},
    {"KBD", hti_Kbd, true, kAlign},
    {"/KBD", hti_KbdEnd, true, 0},
    {"STRONG", hti_Strong, false, 0},
    {"/STRONG", hti_StrongEnd, false, 0},
    {"VAR", hti_Var, false, 0},
    {"/VAR", hti_VarEnd, false, 0},
    {"CENTER", hti_Center, true, 0},
    {"/CENTER", hti_CenterEnd, true, 0},
    {"B", hti_B, false, 0},
    {"/B", hti_BEnd, false, 0},
    {"U", hti_U, false, 0},
    {"/U", hti_UEnd, false, 0},
    {"I", hti_I, false, 0},
    {"/I", hti_IEnd, false, 0},
    {"!--", hti_Comment, false, 0},
    {"ADDRESS", hti_Address, true, 0},
    {"/ADDRESS", htiAddressEnd, true, 0},
    {"BLOCKQUOTE", hti_BlockQuote, true, 0},
    {"/BLOCKQUOTE", hti_BlockQuoteEnd, true, 0},
    {"BIG", hti_Big, false, 0},
    {"/BIG", hti_BigEnd, false, 0},
    {"SMALL", hti_Small, false, 0},
    {"/SMALL", hti_SmallEnd, false, 0},
    {"A", hti_A, false, kAnchor},
    {"/A", hti_AEnd, false, 0},
    {"SCRIPT", hti_Script, false, 0},
    {"/SCRIPT", hti_ScriptEnd, false, 0},
    {"STYLE", hti_Style, false, 0},
    {"/STYLE", hti_StyleEnd, false, 0},
    {"TABLE", hti_Table, true, kTable},
    {"/TABLE", hti_TableEnd, false, 0},
    {"TR", hti_Tr, false, kCell},
    {"/TR", hti_TrEnd, false, 0},
    {"TD", hti_Td, true, kCell},
    {"/TD", hti_TdEnd, false, 0},
    {"TH", hti_Th, true, kCell},
    {"/TH", hti_ThEnd, false, 0},
    {"HEAD", hti_Head, false, 0},
    {"/HEAD", hti_HeadEnd, false, 0},
    {"HTML", hti_Html, false, 0},
    {"/HTML", hti_HtmlEnd, false, 0},
    {"TITLE", hti_Title, false, 0},
    {"/TITLE", hti_TitleEnd, false, 0},
    {"OBJECT", hti_Object, false, 0},
    {"/OBJECT", hti_ObjectEnd, false, 0},
};

// Indexed by THtmlParamId, so the order must follow the enum. The names must be upper case,
// because LookupHtmlParam compares them with an upper-cased name.
constexpr std::string_view kParamNames[kHtmlParamCount] = {"",     "ALIGN", "SIZE", "COLOR", "BGCOLOR", "TEXT",
                                                           "LINK", "HREF",  "NAME", "TYPE",  "START"};

struct TEntity {
  std::string_view Name;
  uint8_t Value;
};

// The Latin-1 names of 160..255, in code order.
constexpr std::string_view kLatin1EntityNames[96] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laqno",  "not",    "shy",    "reg",    "hilbar", "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};

// LookupHtmlTag refuses a longer name before it makes the upper-case copy. A longer tag added to
// kTags could not be found.
constexpr size_t kMaxTagName = 15;
// Covers the names in the tables and "#" with six digits. A longer name added to the tables could
// not be found.
constexpr size_t kMaxEntityName = 7;

// The tables sorted by name (byte order), built once.
const std::vector<const THtmlTagEntry*>& SortedTags() {
  // The pointers go into kTags, which lives as long as the program, so an entry handed out by
  // LookupHtmlTag stays valid.
  static const std::vector<const THtmlTagEntry*> sorted = [] {
    std::vector<const THtmlTagEntry*> v;
    for (const THtmlTagEntry& e : kTags) v.push_back(&e);
    // The binary search in LookupHtmlTag relies on this same order. "/" sorts before the letters,
    // so the end tags stand together ahead of the start tags.
    std::sort(v.begin(), v.end(), [](const THtmlTagEntry* a, const THtmlTagEntry* b) { return a->Name < b->Name; });
    return v;
  }();
  return sorted;
}

const std::vector<TEntity>& SortedEntities() {
  static const std::vector<TEntity> sorted = [] {
    std::vector<TEntity> v = {{"quot", 34}, {"amp", 38}, {"lt", 60}, {"gt", 62}};
    // The code follows from the position: "copy" is at index 9 and gets 169. Adding or removing a
    // name in the middle would shift the codes after it.
    for (int i = 0; i < 96; ++i) v.push_back({kLatin1EntityNames[i], static_cast<uint8_t>(160 + i)});
    // Case counts in this order, so "Eacute" (201) and "eacute" (233) remain separate entries.
    std::sort(v.begin(), v.end(), [](const TEntity& a, const TEntity& b) { return a.Name < b.Name; });
    return v;
  }();
  return sorted;
}

constexpr uint8_t kLevels[6] = {0, 51, 102, 153, 204, 255};

// Picks an index into kLevels by fixed cut-offs close to the midpoints between the levels: 25
// gives 0, 26 gives 1 (level 51) and 128 gives 3 (level 153).
int LevelIndex(uint8_t c) {
  if (c <= 25) return 0;
  if (c <= 77) return 1;
  if (c <= 127) return 2;
  if (c <= 179) return 3;
  if (c <= 231) return 4;
  return 5;
}

}  // namespace

THtmlTagId LookupHtmlTag(std::string_view name, const THtmlTagEntry** entry) {
  // Cleared first, so that the early returns below leave null and not an old pointer.
  if (entry) *entry = nullptr;
  if (name.size() > kMaxTagName) return hti_Unknown;
  const std::string upper = AsciiUpper(name);
  const auto& v = SortedTags();
  auto it = std::lower_bound(v.begin(), v.end(), upper,
                             [](const THtmlTagEntry* e, const std::string& n) { return e->Name < n; });
  // The search gives the first name not less than the one sought, which may be a different tag or
  // the end of the list.
  if (it == v.end() || (*it)->Name != upper) return hti_Unknown;
  if (entry) *entry = *it;
  return (*it)->Id;
}

THtmlParamId LookupHtmlParam(std::string_view name) {
  const std::string upper = AsciiUpper(name);
  // Slot 0 is the empty name of hpi_Unknown, which is the answer for no match anyway.
  for (int i = 1; i < kHtmlParamCount; ++i)
    if (kParamNames[i] == upper) return static_cast<THtmlParamId>(i);
  return hpi_Unknown;
}

std::string_view HtmlParamName(THtmlParamId p) { return p < kHtmlParamCount ? kParamNames[p] : std::string_view(); }

uint8_t LookupHtmlEntity(std::string_view text) {
  if (text.empty() || text.size() > kMaxEntityName) return 0;
  // "#233" gives 233, while "#31", "#256" and "#x41" give 0.
  if (text[0] == '#') {
    std::string_view digits = text.substr(1);
    if (digits.empty()) return 0;
    int value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return 0;
      value = value * 10 + (c - '0');  // at most 6 digits: no overflow
    }
    // A number beyond 255 names a character this code page may not have:
    // it is dropped rather than cut to a byte that means another character.
    return (value >= 32 && value <= 255) ? static_cast<uint8_t>(value) : 0;
  }
  const auto& v = SortedEntities();
  auto it = std::lower_bound(v.begin(), v.end(), text, [](const TEntity& e, std::string_view n) { return e.Name < n; });
  return (it != v.end() && it->Name == text) ? it->Value : 0;
}

const std::array<TPaletteEntry, kPaletteSize>& ScrPallete() {
  static const std::array<TPaletteEntry, kPaletteSize> palette = [] {
    // Red varies slowest and blue fastest; NearestPaletteIndex computes its index by the same
    // formula, so the two must change together. The entry is filled in the field order Blue,
    // Green, Red.
    std::array<TPaletteEntry, kPaletteSize> p{};
    for (int r = 0; r < 6; ++r)
      for (int g = 0; g < 6; ++g)
        for (int b = 0; b < 6; ++b)
          p[static_cast<size_t>(r * 36 + g * 6 + b)] = {kLevels[b], kLevels[g], kLevels[r], 0};
    return p;
  }();
  return palette;
}

// For 255, 128, 0 the level indexes are 5, 3 and 0, so the result is 5 * 36 + 3 * 6 + 0 = 198. The
// largest result is 215, which fits a byte.
uint8_t NearestPaletteIndex(uint8_t red, uint8_t green, uint8_t blue) {
  return static_cast<uint8_t>(LevelIndex(red) * 36 + LevelIndex(green) * 6 + LevelIndex(blue));
}

}  // namespace tw
