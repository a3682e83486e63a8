#pragma once
// The client image module of the classic player: its stored texts, among
// them the MIME-type table, and the MIME-type list it builds from that
// table when it is created. The program creates it at start-up with its
// other modules; the file-share browser may look types up in it.
//
// The image lists of the module hold no pictures: the browser's dialog
// carries its own.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/util/ClientDataSet.h"

namespace tw {

// A component that only holds text lines.
class TStringListContainer {
 public:
  const std::vector<std::string>& Lines() const { return fLines; }
  void SetLines(const std::vector<std::string>& Lines) { fLines = Lines; }

 private:
  std::vector<std::string> fLines;
};

// One entry of the MIME-type list.
struct TMimeType {
  int32_t BookMark = 0;
  std::string Name;
  int32_t ImageId = 0;
  std::string Extension;
  std::string Handler;
  std::string PreviewHandler;
};

class TClientImageDM {
 public:
  // DataModuleCreate: MimeTypesText into MimeTypesDataSet, then the list.
  // Raises what loading raises (after logging it).
  TClientImageDM();

  // Rebuilds the list from MimeTypesDataSet; a failure is logged as
  // "LocalClientSystem.LoadMimeTypeArray - " + message and raised again.
  void LoadMimeTypeArray();

  // The list: names, each with its type, in table order.
  const std::vector<std::pair<std::string, std::unique_ptr<TMimeType>>>& MimeTypes() const { return fMimeTypes; }
  // The type of an extension with its dot (without case); nullptr when none.
  const TMimeType* FindByExtension(const std::string& Ext) const;

  TStringListContainer MimeTypesText;
  TClientDataSet MimeTypesDataSet;

  // The stored table's header line.
  static const char* MimeTypesHeader();

 private:
  std::vector<std::pair<std::string, std::unique_ptr<TMimeType>>> fMimeTypes;
};

}  // namespace tw
