/*
 * Keeps named pages in insertion order in a vector that owns them. Name lookups resolve to an
 * index first, and the getters hand out plain pointers that last only while the page stays in the
 * list.
 */
#include "shared/config/KeyValuePageList.h"

#include "core/TextCodec.h"

namespace tw {

void TGxKeyValuePageList::Add(std::string_view PageName, std::unique_ptr<TGxKeyValueSections> NewPage) {
  if (!NewPage) return;
  const int at = fGetIndexOfName(PageName);
  // Replacing frees the old page, so pointers to it become invalid. If duplicates were added
  // before the setting was turned off, only the first match is replaced.
  if (at >= 0 && !fAllowDuplicates) {
    fPageList[static_cast<size_t>(at)].second = std::move(NewPage);
    return;
  }
  fPageList.emplace_back(std::string(PageName), std::move(NewPage));
}

void TGxKeyValuePageList::Delete(int PageIndex) {
  if (PageIndex < 0 || PageIndex >= Count()) return;
  fPageList.erase(fPageList.begin() + PageIndex);
}

TGxKeyValueSections* TGxKeyValuePageList::fGetPageByIndex(int PageIndex) const {
  if (PageIndex < 0 || PageIndex >= Count()) return nullptr;
  return fPageList[static_cast<size_t>(PageIndex)].second.get();
}

TGxKeyValueSections* TGxKeyValuePageList::fGetPageByName(std::string_view PageName) const {
  // An unknown name arrives as -1, which the range check turns into nullptr.
  return fGetPageByIndex(fGetIndexOfName(PageName));
}

std::string TGxKeyValuePageList::fGetPageNameByIndex(int Idx) const {
  if (Idx < 0 || Idx >= Count()) return "";
  return fPageList[static_cast<size_t>(Idx)].first;
}

// Scans linearly, so the earliest of several equal names wins.
int TGxKeyValuePageList::fGetIndexOfName(std::string_view Name) const {
  const std::string wanted = UpperCase(Name);
  for (size_t i = 0; i < fPageList.size(); ++i)
    if (UpperCase(fPageList[i].first) == wanted) return static_cast<int>(i);
  return -1;
}

}  // namespace tw
