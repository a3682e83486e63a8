/*
 * Builds new strings with a separator added, removed or replaced, leaving the input as it is, and
 * passes HTTP dates on to GMTStrToDateTime.
 */
#include "client/classic/StringProcs.h"

#include "shared/web/HttpDate.h"

namespace tw {

std::string IncludeTrailingChar(std::string_view S, char Ch) {
  if (!S.empty() && S.back() != Ch) return std::string(S) + Ch;
  return std::string(S);
}

std::string ExcludeTrailingChar(std::string_view S, char Ch) {
  // The length test keeps a lone separator, such as the root "/".
  if (S.size() < 2 || S.back() != Ch) return std::string(S);
  std::string out(S.substr(0, S.size() - 1));
  // "C:\" is cut to "C:", which no longer names the root, so the separator returns; "C:\Data\"
  // leaves more than two characters and stays cut.
  if (out.size() == 2 && out[1] == ':') out += Ch;
  return out;
}

std::string IncludeLeadingChar(std::string_view S, char Ch) {
  if (!S.empty() && S.front() == Ch) return std::string(S);
  return Ch + std::string(S);
}

std::string ExcludeLeadingChar(std::string_view S, char Ch) {
  if (!S.empty() && S.front() == Ch) return std::string(S.substr(1));
  return std::string(S);
}

std::string ReplaceChar(std::string_view S, char From, char To) {
  std::string out(S);
  for (char& c : out)
    if (c == From) c = To;
  return out;
}

std::string SlashesToBackslashes(std::string_view S) { return ReplaceChar(S, '/', '\\'); }
std::string BackslashesToSlashes(std::string_view S) { return ReplaceChar(S, '\\', '/'); }

DayTime ParseHttpDate(std::string_view S) { return GMTStrToDateTime(S); }

}  // namespace tw
