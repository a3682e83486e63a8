#pragma once
// A list of named pages of sectioned key/value configuration. The list owns
// its pages. Names are looked up without regard to case (per code point).
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/config/ConfigObject.h"

namespace tw {

class TGxKeyValuePageList {
 public:
  TGxKeyValuePageList() = default;
  TGxKeyValuePageList(const TGxKeyValuePageList&) = delete;
  TGxKeyValuePageList& operator=(const TGxKeyValuePageList&) = delete;

  // Whether several pages may carry the same name (false at first).
  bool DuplicateNames() const { return fAllowDuplicates; }
  void SetDuplicateNames(bool v) { fAllowDuplicates = v; }
  int Count() const { return static_cast<int>(fPageList.size()); }

  // Frees every page.
  void Clear() { fPageList.clear(); }
  // Takes the page (nothing without one). Without duplicates a page of the
  // same name is replaced under its existing entry (which keeps its name);
  // otherwise the page is appended under PageName.
  void Add(std::string_view PageName, std::unique_ptr<TGxKeyValueSections> NewPage);
  // Frees the page at PageIndex; an index out of range changes nothing.
  void Delete(int PageIndex);

  // nullptr / "" / -1 when absent or out of range.
  TGxKeyValueSections* fGetPageByIndex(int PageIndex) const;
  TGxKeyValueSections* fGetPageByName(std::string_view PageName) const;
  std::string fGetPageNameByIndex(int Idx) const;
  int fGetIndexOfName(std::string_view Name) const;

 private:
  std::vector<std::pair<std::string, std::unique_ptr<TGxKeyValueSections>>> fPageList;
  bool fAllowDuplicates = false;
};

}  // namespace tw
