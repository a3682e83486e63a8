#pragma once
// The files that belong to an archive entry: every file of the clip folder
// whose name begins with the entry's "GAC" + 8 hex digits (compared without
// regard to case). They are deleted by name: the clip, its plot file and the
// like are named from the id and a clip type's ending; a watch on the folder,
// kept for the whole process after one reading of the folder, tells which
// endings occur there and which other files of an entry's beginning there are
// (written by hand, by another program). So removing an entry costs the same
// in a folder of 50 files as in one of 50,000. Where no watch can be had (a
// network share, whose other clients change it unseen), the folder is read.
#include <string>

namespace tw {

// Deletes the files of folder that belong to the entry whose file names begin
// with prefix (ClipFilePrefix); folders of that name stay. True when every
// such file could be deleted (also when the folder does not exist).
bool DeleteEntryAttachments(const std::string& folder, const std::string& prefix);

}  // namespace tw
