/*
 * Tests the property definitions and values that come with an item: adding definitions under
 * unique names, default sizes by type, and loading a whole package from configuration lines.
 * Loading joins these, as numbered sections become definitions and the Values section becomes
 * name=value entries, decoded according to the definition's type. Refused names end up in a debug
 * log, which the fixture captures in memory. The last test covers comma text, the quoted list form
 * also seen in the package's groups and selection lists.
 */
#include "reelhouse/browser/PropertiesObjects.h"

#include <gtest/gtest.h>

#include <memory>

#include "client/fileshare/GfsDebugLog.h"
#include "shared/config/Escaping.h"
#include "shared/csv/CsvData.h"

namespace tw {
namespace {

// The sink is global, so the destructor takes it out again; otherwise later tests would go on
// logging into this one's.
class PropertiesObjectsTest : public ::testing::Test {
 protected:
  PropertiesObjectsTest() { SetGfsDebugSink(fLog); }
  ~PropertiesObjectsTest() override { SetGfsDebugSink(nullptr); }

  std::shared_ptr<TGfsMemoryDebugSink> fLog = std::make_shared<TGfsMemoryDebugSink>();
};

TEST_F(PropertiesObjectsTest, AddRefusesBlankAndDuplicateNamesAndLogsThem) {
  TPropertiesListObject list;
  TPropertiesObject* a = list.Add("Title", pt_String);
  EXPECT_EQ(a->PropertyId, 1);
  EXPECT_EQ(a->ControlClassName, "TEdit");
  EXPECT_EQ(list.Add("Count", pt_Integer)->ControlClassName, "TSpinEdit");
  EXPECT_EQ(list.Add("Pick", pt_NonData)->ControlClassName, "TEdit");
  EXPECT_EQ(list.Add("Odd", 17)->ControlClassName, "");
  try {
    // Names are compared without regard to case. A refused name throws, is logged and adds
    // nothing, so the count stays 4 and valid indexes run from 0 to 3.
    list.Add("TITLE", pt_Text);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The field name \"TITLE\" is already in use!");
  }
  EXPECT_THROW(list.Add("", pt_Text), std::runtime_error);
  EXPECT_EQ(list.Count(), 4);
  EXPECT_EQ(list.IndexFromFieldName("count"), 1);
  EXPECT_EQ(list.IndexFromFieldName("none"), -1);
  EXPECT_EQ(list.fGetPropertyByIndex(-1), nullptr);
  EXPECT_EQ(list.fGetPropertyByIndex(4), nullptr);
  EXPECT_EQ(fLog->Texts(), (std::vector<std::string>{
                               "PropertiesObject.TPropertiesListObject.Add The field name \"TITLE\" is already in use!",
                               "PropertiesObject.TPropertiesListObject.Add The field name may not be blank!"}));
}

TEST_F(PropertiesObjectsTest, DefaultGeometryByType) {
  struct Case {
    uint8_t type;
    int lookup;
    int width, height;
  } cases[] = {
      {pt_String, 8, 250, 24},  {pt_Text, 8, 250, 75},     {pt_Date, 8, 75, 24},       {pt_Integer, 8, 50, 24},
      {pt_Boolean, 0, 150, 24}, {pt_CsvText, 8, 250, 200}, {pt_KeyValueList, 8, 200, 100},
      {pt_Font, 8, 100, 24},    {pt_Image, 8, 0, 0},
  };
  // A boolean's width depends on LookupType: 0 gives 150 here, while 8 gives 50 in the package
  // test below.
  for (const Case& c : cases) {
    TPropertiesObject d(1, "F", c.type);
    d.LookupType = static_cast<uint8_t>(c.lookup);
    TPropertiesListObject::ApplyDefualtGeometry(d);
    EXPECT_EQ(d.Width, c.width) << int(c.type);
    EXPECT_EQ(d.Height, c.height) << int(c.type);
  }
  TPropertiesObject kept(1, "F", pt_String);
  // Each dimension is defaulted on its own: the given width of 300 stays while the unset height
  // becomes 24.
  kept.Width = 300;
  TPropertiesListObject::ApplyDefualtGeometry(kept);
  EXPECT_EQ(kept.Width, 300);
  EXPECT_EQ(kept.Height, 24);
}

TEST_F(PropertiesObjectsTest, LoadsAPackageWithItsEdgeCases) {
  const std::string notes = EncodeCGIString("Line one\nLine two");
  TPropertiesPackage package;
  package.LoadFromStrings({
      "[GENERAL]",
      "PropertyCount=4",
      "PropertyGroups=" + EncodeCGIString("Main,\"Air Times\""),
      "FormLayout=2",
      "[PROPERTY_0]",
      "PropertyId=7",
      "PropertyType=8",
      "PropertyFieldName=OnAir",
      "Caption=On air",
      "Required=1",
      "ReadOnly=yes",
      "Visible=0",
      "[PROPERTY_1]",
      "PropertyId=3",
      "PropertyType=8",
      "PropertyFieldName=Archived",
      "LookupType=0",
      "Visible=maybe",
      "Unique=1",
      "MaxLength=12",
      "SelectionList=a,\"b c\",d",
      "DefaultValue=x",
      // PROPERTY_2 is missing: skipped.
      "[PROPERTY_3]",
      "PropertyId=9",
      "PropertyType=1",
      "PropertyFieldName=Notes",
      "Width=400",
      "LookupType=-4",
      "[Values]",
      "OnAir=1",
      "Notes=" + notes,
      "Other=a%0Ab",
      "Empty=",
  });
  const TPropertiesListObject& defs = package.Definitions;
  // PropertyCount=4 covers sections 0 to 3; with section 2 absent, three definitions remain.
  // HighestId is the largest of the ids 7, 3 and 9, not a count.
  ASSERT_EQ(defs.Count(), 3);
  EXPECT_EQ(defs.PropertyGroups, (std::vector<std::string>{"Main", "Air Times"}));
  EXPECT_EQ(defs.FormLayout, 2);
  EXPECT_EQ(defs.HighestId(), 9);

  const TPropertiesObject& onAir = *defs.fGetPropertyByIndex(0);
  EXPECT_EQ(onAir.PropertyId, 7);
  EXPECT_EQ(onAir.Caption, "On air");
  EXPECT_TRUE(onAir.Required());
  // Text that is no valid flag leaves the default: "yes" does not turn ReadOnly on, and "maybe"
  // below leaves Visible on.
  EXPECT_FALSE(onAir.ReadOnly());
  EXPECT_FALSE(onAir.Visible);
  EXPECT_EQ(onAir.LookupType, 8);
  EXPECT_EQ(onAir.Width, 50);  // Boolean with lookup 8
  EXPECT_EQ(onAir.Top, -1);

  const TPropertiesObject& archived = *defs.fGetPropertyByIndex(1);
  EXPECT_EQ(archived.PropertyId, 3);
  EXPECT_EQ(archived.Width, 150);  // Boolean with lookup 0
  EXPECT_TRUE(archived.Visible);
  EXPECT_TRUE(archived.Unique);
  EXPECT_TRUE(archived.LengthLimited);
  EXPECT_EQ(archived.SelectionList, (std::vector<std::string>{"a", "b c", "d"}));
  EXPECT_EQ(archived.DefaultList, (std::vector<std::string>{"x"}));

  const TPropertiesObject& text = *defs.fGetPropertyByIndex(2);
  EXPECT_EQ(text.ControlClassName, "TMemo");
  // The given width wins over the Text default of 250, the height falls back to 75, and a
  // LookupType of -4 is replaced by 8.
  EXPECT_EQ(text.Width, 400);
  EXPECT_EQ(text.Height, 75);
  EXPECT_EQ(text.LookupType, 8);

  // The Text value is decoded into two lines; others stay as they came; an empty one leaves no entry.
  EXPECT_EQ(package.Value("Notes"), "Line one\r\nLine two");
  EXPECT_EQ(package.Value("Other"), "a%0Ab");
  EXPECT_EQ(package.Values, (std::vector<std::string>{"OnAir=1", "Notes=Line one\r\nLine two", "Other=a%0Ab"}));
  EXPECT_TRUE(fLog->Texts().empty());
}

TEST_F(PropertiesObjectsTest, ADuplicateFieldNameEndsTheLoadKeepingWhatCameBefore) {
  TPropertiesPackage package;
  package.Values = {"Stale=1"};
  package.LoadFromStrings({"[GENERAL]", "PropertyCount=3", "[PROPERTY_0]", "PropertyFieldName=Title",
                           "PropertyId=1", "[PROPERTY_1]", "PropertyFieldName=title", "PropertyId=2", "[PROPERTY_2]",
                           "PropertyFieldName=Later", "PropertyId=3", "[Values]", "Title=News"});
  // The clash at section 1 stops the definitions, so Later is not added. The Values section is
  // still read and replaces the old entries. The error is logged twice, by Add and then by the
  // load, and does not reach the caller.
  ASSERT_EQ(package.Definitions.Count(), 1);
  EXPECT_EQ(package.Definitions.fGetPropertyByIndex(0)->PropertyFieldName, "Title");
  EXPECT_EQ(package.Values, (std::vector<std::string>{"Title=News"}));
  const auto texts = fLog->Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1],
            "PropertiesObject.TPropertiesListObject.LoadFromConfigFile The field name \"title\" is already in use!");
}

TEST(CommaTextTest, ItemsRoundTrip) {
  struct Case {
    std::string text;
    std::vector<std::string> items;
  } cases[] = {
      {"", {}},
      {"a,b", {"a", "b"}},
      {"a b", {"a", "b"}},
      {"\"a b\",\"say \"\"hi\"\"\"", {"a b", "say \"hi\""}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
  };
  // A blank separates items just as a comma does unless it is inside quotes, a doubled quote
  // stands for one, and a trailing comma adds an empty last item. The second check writes the
  // items and splits them again, so writer and reader must agree.
  for (const Case& c : cases) {
    EXPECT_EQ(CommaTextItems(c.text), c.items) << c.text;
    EXPECT_EQ(CommaTextItems(WriteCsvCells(c.items)), c.items) << c.text;
  }
}

}  // namespace
}  // namespace tw
