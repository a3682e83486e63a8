#pragma once
// Appending one item to a store file in one call.
#include <string>
#include <string_view>

#include "trialbench/newswire/WireStructures.h"

namespace tw {

// A keyword line from Windows-1252 text: runs of white space (TAB, LF, CR,
// blank) become one blank, leading white space is dropped, bytes from "!"
// up are kept and the others dropped; no byte is added once the line is
// longer than 64 bytes.
std::string MakeKeyWordLine(std::string_view text);

// Opens the existing store file (shared with other processes), appends the
// item and closes it; true when the append succeeded. Never throws.
bool AppendItemToFile(const std::string& fileName, TWireTransferObject* item);
// As AppendItemToFile, after dating the item now (when setDate) and giving a
// department or priority code of 0 the code 63.
bool PostItemToFile(const std::string& fileName, TWireTransferObject* item, bool setDate);

}  // namespace tw
