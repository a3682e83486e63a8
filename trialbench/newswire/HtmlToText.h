#pragma once
// Plain text lines from an HTML document, for the word list of a news-wire
// item: the visible text with its white space collapsed, block-level tags as
// line breaks (CR LF), scripts, style sheets and all other markup dropped.
#include <string>
#include <string_view>

namespace tw {

// UTF-8 in and out; the document is read in Windows-1252 (characters it
// lacks become '?').
std::string HtmlToText(std::string_view html);
// The same on Windows-1252 bytes.
std::string HtmlToTextCp1252(std::string_view html);

}  // namespace tw
