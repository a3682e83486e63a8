/*
 * Carries CSV tables into client data sets or XML lines and writes data sets back as CSV, and also
 * sets their sort index. Both ways in go through CsvPacket, which parses the lines into a
 * temporary data set and hands on its binary packet. Results reach the caller's object last, so
 * lines that do not parse leave it as it was. Errors are logged; LoadXmlDataSetFromList alone also
 * passes them on.
 */
#include "client/util/XmlDataSetUtils.h"

#include <exception>

#include "core/TextCodec.h"
#include "client/fileshare/GfsDebugLog.h"
#include "shared/csv/CsvData.h"

namespace tw {

namespace {

// The CSV lines as a client data set's packet of that provider.
std::string CsvPacket(const std::vector<std::string>& Lines, const std::string& Provider) {
  TCsvDataSet csv;
  csv.SetReadOnly(true);
  csv.LoadFromList(Lines);
  TClientDataSet temporary;
  temporary.ProviderName = Provider;
  temporary.AssignCsv(csv);
  return temporary.SavePacket();
}

// The text a "b" becomes "a ""b""", so a quote inside a cell cannot end it.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

bool LoadXmlDataSetFromList(const std::vector<std::string>& Lines, TClientDataSet& Target) {
  if (Lines.empty()) {
    GfsDebugWrite("XmlDataSetUtils.LoadXmlDataSetFromList: Invalid List Text");
    return false;
  }
  try {
    // The packet is complete before Target is touched; a parse error therefore leaves the old
    // table in place.
    Target.LoadFromPacket(CsvPacket(Lines, "Provider"));
    return true;
  } catch (const std::exception& e) {
    GfsDebugWrite(std::string("XmlDataSetUtils.LoadXmlDataSetFromList: ") + e.what());
    // Raises the same exception object again, so a caller must be ready for both false and an
    // exception.
    throw;
  }
}

// Upper case lets "name" and "NAME" share one index, and the suffix keeps the two directions apart
// as separate indexes.
std::string CdsIndexName(std::string_view FieldNames, bool Descending) {
  return UpperCase(FieldNames) + "-" + (Descending ? "-1" : "0");
}

void SetCdsIndex(TClientDataSet& DataSet, std::string_view FieldNames, bool Descending) {
  try {
    const std::string name = CdsIndexName(FieldNames, Descending);
    bool defined = false;
    // Looks for the name first, so repeated calls reuse one definition instead of adding another.
    for (const TCdsIndexDef& d : DataSet.IndexDefs())
      if (SameTextIgnoreCase(d.Name, name)) defined = true;
    if (!defined)
      DataSet.AddIndex(name, std::string(FieldNames),
                       static_cast<uint8_t>(kCdsCaseInsensitive | (Descending ? kCdsDescending : 0)));
    if (!SameTextIgnoreCase(DataSet.IndexName(), name)) DataSet.SetIndexName(name);
  } catch (const std::exception& e) {
    GfsDebugWrite(std::string("XmlDataSetUtils.SetCdsIndex: ") + e.what());
  }
}

void ConverCsvTextToXml(const std::vector<std::string>& CsvLines, std::vector<std::string>& XmlLines) {
  if (CsvLines.empty()) {
    GfsDebugWrite("XmlDataUtils.ConverCsvTextToXml: Invalid csvtext");
    return;
  }
  try {
    TClientDataSet temporary;
    temporary.LoadFromPacket(CsvPacket(CsvLines, "Dp1"));
    // Assigned only once everything has worked: after a failure XmlLines still holds its former
    // content, and the log is the only sign.
    XmlLines = temporary.SaveXmlPacket();
  } catch (const std::exception& e) {
    GfsDebugWrite(std::string("XmlDataUtils.ConverCsvTextToXml: ") + e.what());
  }
}

// Moves the data set's cursor and leaves it at the end, so a caller that needs its record must go
// back to it.
void SaveDataSetToList(TClientDataSet& DataSet, std::vector<std::string>& Lines) {
  try {
    std::vector<std::string> out;
    std::string header;
    for (const TCdsFieldDef& f : DataSet.FieldDefs()) {
      // Integer is tested first, so "LastConnect" becomes ":F" only when it is not an integer
      // field. Texts get 256 whatever their own size: a field of 64 is written as "name:S:256".
      const char* type = f.Type == TCdsFieldType::Integer                                  ? ":N"
                         : (f.Type == TCdsFieldType::Float || SameTextIgnoreCase(f.Name, "LastConnect")) ? ":F"
                                                                                            : ":S:256";
      header += "\"" + f.Name + type + "\",";
    }
    out.push_back(header);
    for (DataSet.First(); !DataSet.Eof(); DataSet.Next()) {
      std::string line;
      for (int i = 0; i < DataSet.FieldCount(); ++i) {
        const TCsvValue v = DataSet.Value(i);
        if (auto* n = std::get_if<int64_t>(&v))
          line += std::to_string(*n);
        else if (auto* d = std::get_if<double>(&v))
          line += CsvFloatToCell(*d);
        else if (auto* s = std::get_if<std::string>(&v))
          line += Quoted(*s);
        else
          line += DataSet.FieldDefs()[static_cast<size_t>(i)].Type == TCdsFieldType::String ? "\"\"" : "";
        line += ",";
      }
      out.push_back(line);
    }
    // Lines is replaced only when all records are done, so an error on the way leaves the old
    // lines.
    Lines = std::move(out);
  } catch (const std::exception& e) {
    GfsDebugWrite(std::string("XmlDataSetUtils.SaveDataSetToList: ") + e.what());
  }
}

}  // namespace tw
