#pragma once
// Moving the server's CSV tables into and out of client data sets, and
// indexing them. Failures are written to the debug log (GfsDebugWrite,
// kind 0) with the routine's name as prefix.
#include <string>
#include <string_view>
#include <vector>

#include "client/util/ClientDataSet.h"

namespace tw {

// Reads Lines as a CSV table and loads Target from its binary packet
// (provider "Provider"). Empty Lines: logged, false. A table that does not
// read: logged and raised again.
bool LoadXmlDataSetFromList(const std::vector<std::string>& Lines, TClientDataSet& Target);
// The index named upper case of FieldNames + "-" + ("-1" descending, "0"
// ascending), case-insensitive over FieldNames: added when the data set
// has none of that name, and made current. Failures are logged.
void SetCdsIndex(TClientDataSet& DataSet, std::string_view FieldNames, bool Descending);
// The index name SetCdsIndex uses ("NAME--1", "NAME-0").
std::string CdsIndexName(std::string_view FieldNames, bool Descending);
// As LoadXmlDataSetFromList (provider "Dp1"), but the packet is written in
// its XML form into XmlLines. Failures are logged.
void ConverCsvTextToXml(const std::vector<std::string>& CsvLines, std::vector<std::string>& XmlLines);
// Lines := the data set as a CSV table, every line ending with ",": a header
// of "name:N" (integers), "name:F" (numbers and a field named "LastConnect")
// or "name:S:256" cells, then one line per record in the current order,
// numbers bare and texts in double quotes (inner ones doubled). Failures are
// logged.
void SaveDataSetToList(TClientDataSet& DataSet, std::vector<std::string>& Lines);

}  // namespace tw
