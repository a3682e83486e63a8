#pragma once
// Content types of file extensions: a small built-in table for the types the
// logger sends, then the system's mime.types file. Any thread may call these.
#include <string>
#include <string_view>

namespace tw {

// Content type of a file extension with its dot (".mp3"), ignoring case:
// the built-in table (".txt" "text/plain", ".mp3" "audio/mpeg", ".jpg"
// "image/jpeg") first, then the system's mime.types file; empty when unknown.
std::string GetMimeType(std::string_view fileExtn);
// The extension (with its dot) of a content type, ignoring case; empty when unknown.
std::string GetMimeExtnFromTypeName(std::string_view mimeTypeName);
// The mime.types file consulted ("/etc/mime.types" by default).
void SetMimeTypesFile(const std::string& path);

}  // namespace tw
