#pragma once
// One icon pair per file extension, cached in a large and a small image
// list. Positions 0 to 3 of both lists are reserved for the pictures the
// lists hold already ("<DIRECTORY>", "Sort_ASC", "Sort_DESC",
// "AudioAttachment"); a new extension's icons are appended to both.
//
// An extension's icon comes from the MIME database (its theme icon, else
// the platform's file icon); an extension the database does not know, or
// ".EXE", ".ICO", ".RTF" and ".DOC" unless they name a local file that is
// missing, gets a built-in picture by the extension's kind.
#include <string>
#include <vector>

#include "reelhouse/browser/BrowserImages.h"

namespace tw {

class TFileICons {
 public:
  // Lists not owned.
  TFileICons(TImageList* SmallList, TImageList* LargeList);

  // The image index for the file's extension; -1 when no icon can be had.
  int GetImageIndex(const std::string& FileName, bool IsLocalFile);
  const std::vector<std::string>& Keys() const { return fKeys; }

  // The built-in picture's kind for an upper-case extension with its dot
  // (".DOC" 1, ".EXE" 2, ".TXT" 64, ... any other 0).
  static int ShellIconIndex(const std::string& Key);

 private:
  TImageList* fSmall;
  TImageList* fLarge;
  std::vector<std::string> fKeys;
};

}  // namespace tw
