/*
 * Drives the file selection dialog against a test server filled by the fixture, from logon to the
 * closing result. Showing the dialog logs on and loads the tree; choosing a tree node or
 * double-clicking a folder fills the list; picking a row sets the title or path; the select action
 * may then ask the server for the item's properties before it closes the dialog. Replies arrive
 * through the event loop, so the tests wait with Pump, often for Idle too, because the command
 * module refuses a request while another is running.
 */
#include "reelhouse/browser/GfsSelectDlg.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>

#include "BrowserTestSupport.h"
#include "core/TextCodec.h"
#include "core/testing/Wait.h"
#include "shared/config/Escaping.h"

namespace tw {
namespace {

using testing::HangingReply;
using testing::ItemCaptions;
using testing::Pump;
using testing::PumpFor;

QTreeWidgetItem* ItemNamed(const QTreeWidget& list, const std::string& caption) {
  for (int i = 0; i < list.topLevelItemCount(); ++i)
    if (list.topLevelItem(i)->text(0).toStdString() == caption) return list.topLevelItem(i);
  return nullptr;
}

class GfsSelectDlgTest : public testing::TBrowserTest {
 protected:
  GfsSelectDlgTest() {
    fServer.SetAliases(Aliases());
    // The classic player reads a properties-only reply up to the end block of a blocked transfer.
    fServer.SetDownloadMode(testing::TGfsDownloadMode::Blocked);
    // Notes holds a line break, so it is encoded to fit on one line of the reply. b.wav below is
    // stored without properties.
    fServer.PutFile("/Public/News/a.txt", "aaa",
                    {"[GENERAL]", "PropertyCount=2", "[PROPERTY_0]", "PropertyId=1", "PropertyFieldName=Title",
                     "[PROPERTY_1]", "PropertyId=2", "PropertyType=1", "PropertyFieldName=Notes", "[Values]",
                     "Title=Morning News", "Notes=" + EncodeCGIString("one\ntwo")});
    fServer.PutFile("/Public/News/b.wav", "bb");
    fServer.PutFile("/Public/top.txt", "t");
    fServer.PutFile("/Clips/2024/x1.jpg", "x");
    fServer.PutFile("/Clips/2024/y2.jpg", "y");
  }

  // The logon data is set on the dialog itself, before it is shown, because the logon runs once it
  // appears.
  std::unique_ptr<TGFSSelDlg2> MakeDialog(const std::string& selectedPath = "") {
    auto dlg = std::make_unique<TGFSSelDlg2>();
    dlg->LogonUserId = "News";
    dlg->LogonPassword = "secret";
    dlg->ServerAddress = fServer.Address();
    dlg->SelectedPath = selectedPath;
    return dlg;
  }

  static bool Idle(TGFSSelDlg2& dlg) { return !dlg.FolderView->CommandModule().Busy(); }

  // Shows the dialog and waits for its tree.
  static bool ShowAndWait(TGFSSelDlg2& dlg) {
    dlg.show();
    // Being logged on is not enough: the tree must have its nodes and the module must be free, or
    // the next command could be refused.
    return Pump([&] { return dlg.FolderView->LoggedOn() && dlg.FolderView->topLevelItemCount() > 0 && Idle(dlg); });
  }

  // Selects a list item as a click would.
  static void Pick(TGFSSelDlg2& dlg, const std::string& caption) {
    QTreeWidgetItem* item = ItemNamed(*dlg.ListView(), caption);
    ASSERT_NE(item, nullptr) << caption;
    // Clearing first leaves the named item as the only one selected; the number of selected items
    // decides whether the select action fetches properties.
    dlg.ListView()->clearSelection();
    dlg.ListView()->setCurrentItem(item);
  }

  // Opens /Public/News through the list, as a user would.
  void OpenNews(TGFSSelDlg2& dlg) {
    QTreeWidgetItem* site = dlg.FolderView->topLevelItem(1);
    ASSERT_EQ(site->text(0).toStdString(), "Test Server");
    ASSERT_TRUE(dlg.FolderView->SelectNode(site));
    ASSERT_TRUE(Pump([&] { return ItemNamed(*dlg.ListView(), "Public Files") != nullptr; }));
    Pick(dlg, "Public Files");
    EXPECT_EQ(dlg.SelectedPath, "/Public");
    dlg.ListDblClick();
    // Both the row and the idle module are awaited, since opening the next folder sends a new
    // request.
    ASSERT_TRUE(Pump([&] { return ItemNamed(*dlg.ListView(), "top.txt") != nullptr && Idle(dlg); }));
    EXPECT_EQ(dlg.FolderView->SelectedPathId(), "/Public");
    Pick(dlg, "top.txt");
    EXPECT_EQ(dlg.SelectedTitle, "top.txt");
    // A folder chosen after a file keeps the file's title: "Select" stays on.
    Pick(dlg, "News");
    EXPECT_EQ(dlg.SelectedPath, "/Public/News");
    EXPECT_EQ(dlg.SelectedTitle, "top.txt");
    EXPECT_TRUE(dlg.SelectFilesAct->isEnabled());
    dlg.ListDblClick();
    ASSERT_TRUE(Pump([&] { return ItemNamed(*dlg.ListView(), "a.txt") != nullptr && Idle(dlg); }));
    EXPECT_EQ(dlg.FolderView->SelectedPathId(), "/Public/News");
  }
};

TEST_F(GfsSelectDlgTest, BrowsesFromTheAliasesIntoAFolderAndFetchesTheItemsProperties) {
  auto dlg = MakeDialog();
  EXPECT_EQ(dlg->windowTitle().toStdString(), "Select Item");
  EXPECT_FALSE(dlg->SelectFilesAct->isEnabled());
  ASSERT_TRUE(ShowAndWait(*dlg));
  ASSERT_TRUE(dlg->FolderView->SelectNode(dlg->FolderView->topLevelItem(1)));
  ASSERT_TRUE(Pump([&] { return dlg->ListView()->topLevelItemCount() == 4; }));
  EXPECT_EQ(ItemCaptions(*dlg->ListView()),
            (std::vector<std::string>{"Public Files", "Wire Queue", "Audio Lists", "Clip Store"}));
  // The alias list is the top level, with no parent to go to; the action comes on inside a folder.
  EXPECT_FALSE(dlg->ParentFolderAct->isEnabled());
  SaveScreenshot(*dlg, "GfsSelectDlgAliases", TW_SCREENSHOT_DIR);

  OpenNews(*dlg);
  EXPECT_EQ(ItemCaptions(*dlg->ListView()), (std::vector<std::string>{"a.txt", "b.wav"}));
  EXPECT_EQ(dlg->FilePathEdit->text().toStdString(), "/Public/News");
  EXPECT_TRUE(dlg->ParentFolderAct->isEnabled());
  Pick(*dlg, "a.txt");
  EXPECT_EQ(dlg->SelectedTitle, "a.txt");
  EXPECT_EQ(dlg->SelectedExt, ".txt");
  EXPECT_EQ(dlg->C_TitleEdit->text().toStdString(), "a.txt");
  EXPECT_TRUE(dlg->SelectFilesAct->isEnabled());
  EXPECT_NE(dlg->StatusPanel->text().toStdString().find("Status: Server returned 2 rows in "), std::string::npos);
  SaveScreenshot(*dlg, "GfsSelectDlgFolder", TW_SCREENSHOT_DIR);

  // Earlier listing traffic is dropped so that the count below covers the select action alone.
  fServer.ClearRequests();
  dlg->SelectFilesActExecute();
  // With one file selected the dialog closes only after the properties reply, so the test has to
  // wait for it.
  ASSERT_TRUE(Pump([&] { return !dlg->isVisible(); }));
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  const auto gets = fServer.Requests("get");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].Values, (std::vector<std::string>{"/Public/News/a.txt", "PropertiesOnly=1"}));
  TPropertiesPackage& package = dlg->ItemProperties();
  EXPECT_EQ(package.Definitions.Count(), 2);
  EXPECT_EQ(package.Value("Title"), "Morning News");
  EXPECT_EQ(package.Value("Notes"), "one\r\ntwo");
  EXPECT_EQ(dlg->SelectedPath, "/Public/News");
}

TEST_F(GfsSelectDlgTest, AContainerTwoLevelsDownIsListedBySearch) {
  auto dlg = MakeDialog("/Clips/2024");
  dlg->C_SearchText->setText("x");
  ASSERT_TRUE(ShowAndWait(*dlg));
  ASSERT_TRUE(Pump([&] { return !fServer.Requests("search").empty() && Idle(*dlg); }));
  EXPECT_TRUE(fServer.Requests("list").empty());
  const auto search = fServer.Requests("search");
  ASSERT_EQ(search.size(), 1u);
  ASSERT_EQ(search[0].Values.size(), 1u);
  // The request has one encoded argument that holds several lines. /Clips/2024 is split there: the
  // first part becomes AliasName, the second SearchTables, and the whole path goes into the
  // SearchTable mask.
  EXPECT_EQ(SplitLines(DecodeCGIString(search[0].Values[0])),
            (std::vector<std::string>{"SearchText=x", "Order1=Modified#:#desc", "Order2=ID#:#desc",
                                      "SearchTable=/Clips/2024/*.*", "AliasName=Clips", "SearchTables=2024",
                                      "StateCond=State#=#2", "MaxRecords=250"}));
  // Both clips come back although only x1.jpg contains "x": the test covers the text in the
  // request, not filtering by the server.
  ASSERT_TRUE(Pump([&] { return dlg->ListView()->topLevelItemCount() == 2; }));
  EXPECT_EQ(dlg->FolderView->Level(), 2);
  EXPECT_EQ(dlg->ListView()->PathType, wpt_IbContainer);
  // A container's folders have no folders of their own.
  EXPECT_FALSE(dlg->FolderView->HasChildrenFlag(dlg->FolderView->currentItem()));
}

TEST_F(GfsSelectDlgTest, SharedLogonValuesConnectAtCreationAndLogOnAtActivation) {
  // These shared values must be set before the dialog is built, since it is already connected when
  // its constructor returns. LogonUserId is checked after showing, when the logon has run.
  SetGfsLogonValue(TGfsLogonValue::UserId, "News");
  SetGfsLogonValue(TGfsLogonValue::Password, "secret");
  SetGfsLogonValue(TGfsLogonValue::ServerAddress, fServer.Address());
  TGFSSelDlg2 dlg;
  EXPECT_TRUE(dlg.FolderView->Connector().Connected());
  EXPECT_EQ(dlg.FolderView->Connector().Address(), fServer.Address());
  ASSERT_TRUE(ShowAndWait(dlg));
  EXPECT_EQ(dlg.LogonUserId, "News");
  EXPECT_EQ(fServer.Requests("user").size(), 2u);  // the data set's connect, then the tree's logon
}

TEST_F(GfsSelectDlgTest, SelectWithSeveralItemsClosesWithoutProperties) {
  auto dlg = MakeDialog();
  ASSERT_TRUE(ShowAndWait(*dlg));
  OpenNews(*dlg);
  Pick(*dlg, "a.txt");
  ItemNamed(*dlg->ListView(), "b.wav")->setSelected(true);
  ASSERT_EQ(dlg->ListView()->selectedItems().size(), 2);
  fServer.ClearRequests();
  dlg->SelectFilesActExecute();
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  // With two items the dialog is accepted at once, without waiting. Running events for a while
  // gives a stray request time to show up before the check.
  PumpFor(100);
  EXPECT_TRUE(fServer.Requests("get").empty());
}

TEST_F(GfsSelectDlgTest, PropertiesThatCannotBeHadStillCloseWithOk) {
  auto dlg = MakeDialog();
  ASSERT_TRUE(ShowAndWait(*dlg));
  OpenNews(*dlg);
  Pick(*dlg, "b.wav");
  // While another request runs the module refuses, and says so.
  fServer.SetLineReply("listpaths", HangingReply());
  // Expanding the node sends listpaths, whose reply hangs, so the module stays busy. The select
  // action then shows a message and leaves the dialog open.
  ASSERT_TRUE(dlg->FolderView->ExpandNode(dlg->FolderView->currentItem()));
  dlg->SelectFilesActExecute();
  ASSERT_EQ(fPrompter.Texts(), (std::vector<std::string>{"The connection is waiting for a prior request to be completed!"}));
  EXPECT_TRUE(dlg->isVisible());
  // The hanging request has to be aborted, or the next select would be refused as well.
  dlg->FolderView->CommandModule().Abort(false);
  fServer.SetLineReply("listpaths", {});

  // With the file gone the properties request fails. The dialog reports it, still closes as
  // accepted, and leaves the package without definitions.
  fServer.RemoveFile("/Public/News/b.wav");
  fPrompter.Clear();
  dlg->SelectFilesActExecute();
  ASSERT_TRUE(Pump([&] { return !dlg->isVisible(); }));
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  EXPECT_EQ(fPrompter.Texts(), (std::vector<std::string>{"Unable to get Item Properties."}));
  EXPECT_EQ(dlg->ItemProperties().Definitions.Count(), 0);
}

}  // namespace
}  // namespace tw
