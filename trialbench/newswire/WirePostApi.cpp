/*
 * Appends a single item to a store file, opening and closing the file around it. PostItemToFile
 * fills in missing codes and passes the item on to AppendItemToFile, which reduces the updater's
 * result codes to true or false.
 */
#include "trialbench/newswire/WirePostApi.h"

#include "core/BlockFile.h"
#include "core/Files.h"
#include "trialbench/newswire/WireStreamUpdater.h"

namespace tw {

std::string MakeKeyWordLine(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // The length is tested before a byte is added, so a line can reach 65 bytes.
    if (out.size() > 64) break;
    const auto c = static_cast<uint8_t>(ch);
    if (c == 9 || c == 10 || c == 13 || c == 32) {
      // A blank at the end stays: TAB, "a", two blanks, "b", LF gives "a b ".
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (c >= 33) {
      out += ch;
    }
  }
  return out;
}

bool AppendItemToFile(const std::string& fileName, TWireTransferObject* item) {
  if (!item || fileName.empty() || !FileExists(fileName)) return false;
  try {
    TBlockFile file;
    if (!file.Open(fileName, TBlockFile::Mode::ReadWrite)) return false;
    TWireStreamUpdater updater;
    if (updater.Open(&file) != kWireOk) return false;
    const int32_t r = updater.Append(item);
    updater.Close();
    return r >= 0;
  } catch (...) {
    return false;
  }
}

bool PostItemToFile(const std::string& fileName, TWireTransferObject* item, bool setDate) {
  if (!item || !FileExists(fileName)) return false;
  try {
    if (setDate) item->SetDate(UtcToLocal(GetClock().NowDays()));
    // This changes the caller's own item, not a copy.
    if (item->DeptCode() == 0) item->SetDeptCode(63);
    if (item->PriorityCode() == 0) item->SetPriorityCode(63);
    return AppendItemToFile(fileName, item);
  } catch (...) {
    return false;
  }
}

}  // namespace tw
