/*
 * Checks client data sets together with the CSV helpers: loading, indexing, both packet forms,
 * files and writing back, and last the MIME type list of the image module. Most tests load the
 * same small alias table and compare one column in the current order. The fixture catches the
 * debug log in memory, so a test can prove which failures were logged and that nothing else was.
 */
#include "client/util/ClientDataSet.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/util/ClientImageMod.h"
#include "client/util/XmlDataSetUtils.h"
#include "core/testing/TempDir.h"
#include "client/fileshare/GfsDebugLog.h"

namespace tw {
namespace {

// The debug log of a test.
class DebugLogged : public ::testing::Test {
 protected:
  // The sink is global, so it is set for each test and removed in TearDown; otherwise later tests
  // would write into this log.
  void SetUp() override { SetGfsDebugSink(fLog); }
  void TearDown() override { SetGfsDebugSink(nullptr); }
  std::shared_ptr<TGfsMemoryDebugSink> fLog = std::make_shared<TGfsMemoryDebugSink>();
};

// The header cells give name, type and, for texts, size. "Main", "main" and "MAIN" as well as
// "Audio" and "audio" differ only in case, which shows whether an order ignores it.
const std::vector<std::string> kAliases = {
    "\"ServerDesc:S:64\",\"name:S:64\",\"Type:N\",\"Rights:N\",\"Size:F\"",
    "\"Main\",\"news\",2,7,1.5",
    "\"main\",\"Audio\",3,5,20",
    "\"Branch\",\"zeta\",0,1,0",
    "\"MAIN\",\"audio\",1,64,3.25",
};

// Reads in the order of the current index and leaves the cursor at the end; a test must position
// it again before reading a record.
std::vector<std::string> Column(TClientDataSet& ds, const char* field) {
  std::vector<std::string> out;
  for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.AsString(field));
  return out;
}

using ClientDataSetTest = DebugLogged;

TEST_F(ClientDataSetTest, LoadsACsvReplyWithItsFieldTypes) {
  TClientDataSet ds;
  ASSERT_TRUE(LoadXmlDataSetFromList(kAliases, ds));
  EXPECT_EQ(ds.ProviderName, "Provider");
  ASSERT_EQ(ds.FieldCount(), 5);
  EXPECT_EQ(ds.FieldDefs()[0].Type, TCdsFieldType::String);
  EXPECT_EQ(ds.FieldDefs()[0].Size, 64);
  EXPECT_EQ(ds.FieldDefs()[2].Type, TCdsFieldType::Integer);
  EXPECT_EQ(ds.FieldDefs()[4].Type, TCdsFieldType::Float);
  EXPECT_EQ(ds.RecordCount(), 4);
  ds.First();
  // The field is called "name" in the header, so this also proves that field look-up ignores case.
  EXPECT_EQ(ds.AsString("NAME"), "news");
  EXPECT_EQ(ds.AsInteger("Rights"), 7);
  EXPECT_EQ(ds.AsFloat("Size"), 1.5);

  // Nothing to read: logged, false; a table without a header: logged and raised.
  EXPECT_FALSE(LoadXmlDataSetFromList({}, ds));
  // A list with one empty line is not an empty list: it passes the first check and fails only
  // while it is read.
  EXPECT_THROW(LoadXmlDataSetFromList({""}, ds), std::exception);
  const std::vector<std::string> texts = fLog->Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "XmlDataSetUtils.LoadXmlDataSetFromList: Invalid List Text");
  // Only the prefix is compared, because the rest is the text of the exception.
  EXPECT_EQ(texts[1].rfind("XmlDataSetUtils.LoadXmlDataSetFromList: ", 0), 0u);
  EXPECT_EQ(ds.RecordCount(), 4);  // the table is kept
}

TEST_F(ClientDataSetTest, SetCdsIndexAddsEachNamedIndexOnceAndOrdersWithoutCase) {
  TClientDataSet ds;
  ASSERT_TRUE(LoadXmlDataSetFromList(kAliases, ds));
  SetCdsIndex(ds, "ServerDesc;name;Type", false);
  // The same call again must find the index by its name and add nothing.
  SetCdsIndex(ds, "ServerDesc;name;Type", false);
  ASSERT_EQ(ds.IndexDefs().size(), 1u);
  EXPECT_EQ(ds.IndexName(), "SERVERDESC;NAME;TYPE-0");
  // Main, main and MAIN are one key; then the names without case, then the type.
  EXPECT_EQ(Column(ds, "name"), (std::vector<std::string>{"zeta", "audio", "Audio", "news"}));

  SetCdsIndex(ds, "Name", true);
  SetCdsIndex(ds, "Name", false);
  // One index over three fields and two over Name: each direction counts as its own index.
  ASSERT_EQ(ds.IndexDefs().size(), 3u);
  EXPECT_EQ(ds.IndexDefs()[1].Name, "NAME--1");
  EXPECT_EQ(ds.IndexDefs()[2].Name, "NAME-0");
  EXPECT_EQ(ds.IndexName(), "NAME-0");
  EXPECT_EQ(Column(ds, "name"), (std::vector<std::string>{"Audio", "audio", "news", "zeta"}));  // stable
  SetCdsIndex(ds, "Name", true);
  // Descending turns the keys round but not the records with equal keys: "Audio" was loaded before
  // "audio" and stays before it.
  EXPECT_EQ(Column(ds, "name"), (std::vector<std::string>{"zeta", "news", "Audio", "audio"}));
  // Compared as texts, "3.25" would come before "20" in this order.
  SetCdsIndex(ds, "Size", true);  // numbers by value
  EXPECT_EQ(Column(ds, "Size"), (std::vector<std::string>{"20", "3.25", "1.5", "0"}));

  EXPECT_TRUE(fLog->Texts().empty());
  // The empty log just before makes sure that the one text found next comes from this call.
  SetCdsIndex(ds, "NoSuchField", false);
  ASSERT_EQ(fLog->Texts().size(), 1u);
  EXPECT_EQ(fLog->Texts()[0], "XmlDataSetUtils.SetCdsIndex: Field 'NoSuchField' not found");
  // The failed call leaves the former index current.
  EXPECT_EQ(ds.IndexName(), "SIZE--1");
}

TEST_F(ClientDataSetTest, BothPacketFormsCarryTheTableAndBadPacketsAreRefused) {
  TClientDataSet ds;
  ASSERT_TRUE(LoadXmlDataSetFromList(kAliases, ds));
  ds.First();
  // Quotes, angle brackets, an ampersand and a tab are characters that an XML form must escape to
  // bring back unchanged.
  ds.SetValue(1, std::string("a \"quoted\" <name> & more\ttab"));
  ds.Last();
  ds.SetValue(4, TCsvValue{});  // a null number
  // Types 3, 2, 1, 0 put "zeta" last, which is why the copies must read Type 0 on their last
  // record.
  SetCdsIndex(ds, "Type", true);
  const std::vector<std::string> expected = Column(ds, "name");

  TClientDataSet binary, xml;
  binary.LoadFromPacket(ds.SavePacket());
  xml.LoadFromXmlPacket(ds.SaveXmlPacket());
  for (TClientDataSet* copy : {&binary, &xml}) {
    EXPECT_EQ(copy->IndexName(), "TYPE--1");
    EXPECT_EQ(Column(*copy, "name"), expected);
    EXPECT_EQ(copy->FieldDefs()[0].Size, 64);
    copy->Last();
    EXPECT_EQ(copy->AsInteger("Type"), 0);
  }
  binary.SetIndexName("");
  // This is the record loaded last, whose Size was set to null. The null must come back as no
  // value, not as 0.
  binary.Last();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(binary.FieldValue("Size")));

  const std::string packet = ds.SavePacket();
  // Cuts at nothing, near the start, further in and one byte short of the end: even a single
  // missing byte must be refused.
  for (size_t cut : {size_t{0}, size_t{5}, size_t{40}, packet.size() - 1}) {
    TClientDataSet target;
    // A field of its own makes it visible whether a refused packet has changed the target.
    target.DefineFields({{"Kept", TCdsFieldType::String, 8}});
    EXPECT_THROW(target.LoadFromPacket(packet.substr(0, cut)), EClientDataSet) << cut;
    EXPECT_EQ(target.FieldCount(), 1);  // unchanged
  }
  std::string huge = packet;
  huge[packet.find("Provider") - 4] = '\xFF';  // a provider name longer than the packet
  EXPECT_THROW(ds.LoadFromPacket(huge), EClientDataSet);
  // The row uses a field that no definition declares; the packet after it is never closed.
  EXPECT_THROW(xml.LoadFromXmlPacket({"<DATAPACKET Version=\"1\">", "<ROW x=\"1\"/>", "</DATAPACKET>"}), EClientDataSet);
  EXPECT_THROW(xml.LoadFromXmlPacket({"<DATAPACKET>"}), EClientDataSet);

  testing::TempDir dir;
  // Saved after ds itself refused the huge packet, so the comparison below also proves that ds
  // kept its records and their order.
  ASSERT_TRUE(ds.SaveToFile(dir.File("Aliases.xml")));
  TClientDataSet file;
  ASSERT_TRUE(file.LoadFromFile(dir.File("Aliases.xml")));
  EXPECT_EQ(Column(file, "name"), expected);
  std::string error;
  // A file that is not there gives false instead of an exception.
  EXPECT_FALSE(file.LoadFromFile(dir.File("missing"), &error));
}

TEST_F(ClientDataSetTest, CsvTextToXmlAndDataSetToList) {
  std::vector<std::string> xml;
  ConverCsvTextToXml(kAliases, xml);
  ASSERT_GE(xml.size(), 3u);
  // No index was set on the temporary data set, so the attribute is written empty.
  EXPECT_EQ(xml[1], "<DATAPACKET Version=\"1\" Provider=\"Dp1\" Index=\"\">");
  TClientDataSet ds;
  ds.LoadFromXmlPacket(xml);
  EXPECT_EQ(ds.RecordCount(), 4);

  // Written back: every line ends with a comma, texts quoted, numbers bare.
  SetCdsIndex(ds, "name", false);
  std::vector<std::string> lines;
  SaveDataSetToList(ds, lines);
  ASSERT_EQ(lines.size(), 5u);
  // ServerDesc and name were loaded with size 64 and are written with 256.
  EXPECT_EQ(lines[0], "\"ServerDesc:S:256\",\"name:S:256\",\"Type:N\",\"Rights:N\",\"Size:F\",");
  EXPECT_EQ(lines[1], "\"main\",\"Audio\",3,5,20,");
  EXPECT_EQ(lines[2], "\"MAIN\",\"audio\",1,64,3.25,");
  // They read back as the same table.
  TClientDataSet again;
  ASSERT_TRUE(LoadXmlDataSetFromList(lines, again));
  EXPECT_EQ(again.RecordCount(), 4);

  TClientDataSet empty;
  // LastConnect is declared as a text here and still gets ":F". Without records the header is the
  // only line, and the five earlier lines are gone.
  empty.DefineFields({{"Address", TCdsFieldType::String, 256}, {"LastConnect", TCdsFieldType::String, 0}});
  SaveDataSetToList(empty, lines);
  EXPECT_EQ(lines, std::vector<std::string>{"\"Address:S:256\",\"LastConnect:F\","});

  ConverCsvTextToXml({}, xml);
  // Comparing the whole log shows that the conversions before this one logged nothing.
  EXPECT_EQ(fLog->Texts(), std::vector<std::string>{"XmlDataUtils.ConverCsvTextToXml: Invalid csvtext"});
}

TEST_F(ClientDataSetTest, ClientImageModuleBuildsItsMimeTypeList) {
  TClientImageDM dm;
  ASSERT_FALSE(dm.MimeTypes().empty());
  EXPECT_EQ(static_cast<int>(dm.MimeTypes().size()), dm.MimeTypesDataSet.RecordCount());
  // Asked for in upper case, so the extension must be found without regard to case.
  const TMimeType* mp3 = dm.FindByExtension(".MP3");
  ASSERT_NE(mp3, nullptr);
  EXPECT_EQ(mp3->Name, "audio/mpeg");
  EXPECT_EQ(mp3->ImageId, 17);
  EXPECT_GT(mp3->BookMark, 0);
  // Each list entry pairs a name with a pointer to its type; the two must agree.
  EXPECT_EQ(dm.MimeTypes()[0].first, dm.MimeTypes()[0].second->Name);
  EXPECT_TRUE(fLog->Texts().empty());
}

}  // namespace
}  // namespace tw
