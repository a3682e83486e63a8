/*
 * Turns a table of text lines built into the program into a list of MIME types that can be
 * searched by extension. The constructor fills MimeTypesText, loads those lines into
 * MimeTypesDataSet and then copies its records into fMimeTypes, so the three steps must keep that
 * order. Later changes to the data set reach the list only through another LoadMimeTypeArray.
 */
#include "client/util/ClientImageMod.h"

#include <exception>

#include "client/util/XmlDataSetUtils.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "client/fileshare/GfsDebugLog.h"

namespace tw {

namespace {

const char* const kMimeTypesText[] = {
#include "client/util/MimeTypesText.inc"
};

}  // namespace

const char* TClientImageDM::MimeTypesHeader() { return kMimeTypesText[0]; }

TClientImageDM::TClientImageDM() {
  MimeTypesText.SetLines(std::vector<std::string>(std::begin(kMimeTypesText), std::end(kMimeTypesText)));
  LoadXmlDataSetFromList(MimeTypesText.Lines(), MimeTypesDataSet);
  LoadMimeTypeArray();
}

void TClientImageDM::LoadMimeTypeArray() {
  try {
    // This destroys the old entries, so a pointer from FindByExtension must not be kept across a
    // rebuild.
    fMimeTypes.clear();
    for (MimeTypesDataSet.First(); !MimeTypesDataSet.Eof(); MimeTypesDataSet.Next()) {
      auto type = std::make_unique<TMimeType>();
      type->BookMark = StrToIntDef(MimeTypesDataSet.AsString("BOOKMARK"), 0);
      type->Name = MimeTypesDataSet.AsString("NAME");
      type->Extension = MimeTypesDataSet.AsString("EXTENSION");
      type->Handler = MimeTypesDataSet.AsString("HANDLER");
      type->PreviewHandler = MimeTypesDataSet.AsString("PREVIEWHANDLER");
      const std::string image = MimeTypesDataSet.AsString("IMAGEID");
      // The number ends at the first "=": "12=Audio" gives 12, and "12" alone is taken whole.
      type->ImageId = image.empty() ? 0 : StrToIntDef(Trim(image.substr(0, image.find('='))), 0);
      std::string name = type->Name;
      fMimeTypes.emplace_back(std::move(name), std::move(type));
    }
  } catch (const std::exception& e) {
    GfsDebugWrite(std::string("LocalClientSystem.LoadMimeTypeArray - ") + e.what());
    throw;
  }
}

const TMimeType* TClientImageDM::FindByExtension(const std::string& Ext) const {
  // With duplicate extensions the earliest table row wins.
  for (const auto& [name, type] : fMimeTypes)
    if (SameTextIgnoreCase(type->Extension, Ext)) return type.get();
  return nullptr;
}

}  // namespace tw
