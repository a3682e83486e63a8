/*
 * Turns a file name into an index that is valid in both the small and the large image list.
 * GetImageIndex reduces the name to an upper-case extension, looks it up in fKeys, and on a miss
 * finds or draws a pair of icons and appends them. fKeys and the two lists grow in step, so
 * nothing else may add to or clear the lists while this object uses them.
 */
#include "reelhouse/browser/FileIcon.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QMimeDatabase>
#include <filesystem>

#include "core/TextCodec.h"
#include "client/fileshare/GfsDebugLog.h"

namespace tw {

TFileICons::TFileICons(TImageList* SmallList, TImageList* LargeList)
    : fSmall(SmallList), fLarge(LargeList), fKeys{"<DIRECTORY>", "Sort_ASC", "Sort_DESC", "AudioAttachment"} {}

int TFileICons::ShellIconIndex(const std::string& Key) {
  static const std::pair<const char*, int> kTable[] = {
      {".DOC", 1}, {".RTF", 1}, {".EXE", 2}, {".COM", 2}, {".HLP", 23}, {".INI", 63}, {".INF", 63},
      {".TXT", 64}, {".BAT", 65}, {".DLL", 66}, {".SYS", 66}, {".VBX", 66}, {".OCX", 66}, {".VXD", 66},
      {".FON", 67}, {".MSC", 15}, {".TTF", 74}, {".CUR", 100}, {".FOT", 69}};
  for (const auto& [ext, index] : kTable)
    if (Key == ext) return index;
  return 0;
}

int TFileICons::GetImageIndex(const std::string& FileName, bool IsLocalFile) {
  try {
    const std::string name = FileName.substr(FileName.find_last_of('/') == std::string::npos ? 0 : FileName.find_last_of('/') + 1);
    const size_t dot = name.rfind('.');
    // "docs/a.tar.gz" gives the key ".GZ". A name without a dot gets ".", an entry it shares with
    // names that end in a dot.
    const std::string key = dot == std::string::npos ? "." : UpperCase(name.substr(dot));
    for (size_t i = 0; i < fKeys.size(); ++i)
      if (fKeys[i] == key) return static_cast<int>(i);
    if (!fSmall || !fLarge) return -1;

    QIcon icon;
    const bool special = key == ".EXE" || key == ".ICO" || key == ".RTF" || key == ".DOC";
    std::error_code ec;
    // These four types take the drawn picture, except for a local file that does not exist. The
    // result is cached by extension, so the first file asked about decides for later ones.
    const bool lookUp = !special || (IsLocalFile && !std::filesystem::exists(FileName, ec));
    if (lookUp && key != ".") {
      QMimeDatabase db;
      const QMimeType type = db.mimeTypeForFile(QString::fromStdString(name), QMimeDatabase::MatchExtension);
      if (type.isValid() && !type.isDefault()) {
        icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
        if (icon.isNull()) {
          QFileIconProvider provider;
          icon = provider.icon(IsLocalFile ? QFileInfo(QString::fromStdString(FileName))
                                           : QFileInfo(QString::fromStdString(name)));
        }
      }
    }
    const int shell = ShellIconIndex(key);
    QIcon large = icon.isNull() ? DrawFileIcon(key.size() > 1 ? key.substr(1) : "", shell, fLarge->Size()) : icon;
    QIcon small = icon.isNull() ? DrawFileIcon("", shell, fSmall->Size()) : icon;
    if (large.isNull() || small.isNull()) return -1;
    fKeys.push_back(key);
    fLarge->Add(large);
    fSmall->Add(small);
    return static_cast<int>(fKeys.size()) - 1;
  } catch (const std::exception& e) {
    GfsDebugWrite(std::string("FileIcon.GetImageIndex - ") + e.what());
    return -1;
  }
}

}  // namespace tw
