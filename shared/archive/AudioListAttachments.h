#pragma once
// The files that belong to an archive entry: every file of the clip folder
// whose name begins with the entry's "GAC" + 8 hex digits (compared without
// regard to case). The clip and its plot file have names made from the id
// and the clip types' extensions, and are deleted by those names; any other
// file of that beginning (written by hand, by another program) is known from
// a watch on the folder, kept for the whole process, so that removing an
// entry costs the same in a folder of 50 files as in one of 50,000. Where no
// watch can be had, the folder is read.
#include <string>

namespace tw {

// Deletes the files of folder that belong to the entry whose file names begin
// with prefix (ClipFilePrefix); folders of that name stay. True when every
// such file could be deleted (also when the folder does not exist).
bool DeleteEntryAttachments(const std::string& folder, const std::string& prefix);

}  // namespace tw
