/*
 * Drives a real TGfsFolderView against the file-share test server: logon, the tree built from the
 * aliases, folder listings on demand, and recovery from a refused ping. Each test makes a view,
 * sets what must be known before the logon, activates it and pumps the event loop until the
 * command module is idle, since replies arrive through that loop. The view's callbacks collect
 * errors and path changes in the fixture, and the server's request record shows what was really
 * asked.
 */
#include "reelhouse/browser/GfsFolderView.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <memory>

#include "BrowserTestSupport.h"
#include "core/testing/Wait.h"

namespace tw {
namespace {

using testing::Captions;
using testing::DataSetReply;
using testing::HangingReply;
using testing::Pump;
using testing::PumpFor;
using testing::RootCaptions;

// The callbacks write into the fixture's two lists, so a view must not outlive the fixture; the
// tests hold theirs in local variables.
class GfsFolderViewTest : public testing::TBrowserTest {
 protected:
  GfsFolderViewTest() { fServer.SetAliases(Aliases()); }

  // The view is returned inactive, so that a test can still change the logon values, the share
  // restrictions or the start path before the tree is built.
  std::unique_ptr<TGfsFolderView> MakeView() {
    auto view = std::make_unique<TGfsFolderView>();
    view->resize(260, 320);
    view->UserId = "News";
    view->UserPassword = "secret";
    view->ServerAddress = fServer.Address();
    view->OnErrorMessage = [this](TGfsFolderView&, const std::string& t) { fErrors.push_back(t); };
    view->OnPathChanged = [this](TGfsFolderView&, const std::string& id, const std::string& name) {
      fChanges.push_back(id + " | " + name);
    };
    return view;
  }

  // Activates the view and waits until the tree is built and the module idle.
  bool Activate(TGfsFolderView& view) {
    // All three conditions are needed: the logon comes before the tree, and a request may still
    // run once the first roots exist. A failed logon never meets them, so this returns false after
    // Pump's time-out.
    view.SetActive(true);
    return Pump([&] { return view.LoggedOn() && view.topLevelItemCount() > 0 && !view.CommandModule().Busy(); });
  }

  // Compares the caption exactly and gives nullptr when there is no such root. Captions accepts
  // that and returns an empty list.
  static QTreeWidgetItem* Root(TGfsFolderView& view, const std::string& caption) {
    for (int i = 0; i < view.topLevelItemCount(); ++i)
      if (view.topLevelItem(i)->text(0).toStdString() == caption) return view.topLevelItem(i);
    return nullptr;
  }

  // The request lines of one verb in the server's record, to check both their number and their
  // order.
  std::vector<std::string> RequestLines(const std::string& verb) const {
    std::vector<std::string> out;
    for (const auto& r : fServer.Requests(verb)) out.push_back(r.Request);
    return out;
  }

  std::vector<std::string> fErrors;
  std::vector<std::string> fChanges;
};

// Covers the tree as a whole: which shares become nodes, their order and images, the saved alias
// file, and what a selection reports. The shares of a site are in caption order, so child(2) of
// "Test Server" is "Public Files"; the other tests rely on that index.
TEST_F(GfsFolderViewTest, BuildsTheTreeFromTheAliases) {
  auto view = MakeView();
  ASSERT_TRUE(Activate(*view));
  // The hidden share makes no root; a remote share without a site is "Unknown Server ?".
  EXPECT_EQ(RootCaptions(*view), (std::vector<std::string>{"Other Site", "Test Server", "Unknown Server ?"}));
  QTreeWidgetItem* site = Root(*view, "Test Server");
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(Captions(site), (std::vector<std::string>{"Audio Lists", "Clip Store", "Public Files", "Wire Queue"}));
  EXPECT_EQ(Captions(Root(*view, "Other Site")), (std::vector<std::string>{"Far Files"}));
  EXPECT_EQ(Captions(Root(*view, "Unknown Server ?")), (std::vector<std::string>{}));
  EXPECT_EQ(view->NodeImageIndex(site), 5);
  EXPECT_EQ(view->NodeImageIndex(Root(*view, "Other Site")), 11);
  EXPECT_EQ(view->NodeImageIndex(site->child(1)), 16);  // picture container
  EXPECT_EQ(view->NodeImageIndex(site->child(3)), 6);   // wire queue
  EXPECT_EQ(view->Images().Count(), kTreeImageCount);
  EXPECT_EQ(RequestLines("aliases").size(), 1u);
  // The reply is kept in the user's Aliases.xml.
  TClientDataSet saved;
  ASSERT_TRUE(saved.LoadFromFile(GetAliasesFileName()));
  // The first line of Aliases() is the column header and is no record. The hidden shares are saved
  // as well, although the tree leaves them out.
  EXPECT_EQ(saved.RecordCount(), static_cast<int>(Aliases().size()) - 1);

  // Selecting a share reports it and its properties.
  ASSERT_TRUE(view->SelectNode(site->child(2)));
  EXPECT_EQ(view->Level(), 1);
  EXPECT_EQ(view->SelectedPathId(), "/Public");
  EXPECT_EQ(view->SelectedPathType(), wpt_FileFolder);
  EXPECT_EQ(view->SelectedPathRights(), 135);
  EXPECT_EQ(view->SelectedImageIndex(), 4);
  EXPECT_EQ(view->CurrentRootNodeType(), rnt_LocalSite);
  // The display name is the path as well, not the share's caption "Public Files".
  EXPECT_EQ(fChanges, (std::vector<std::string>{"/Public | /Public"}));
  ASSERT_TRUE(view->SelectNode(site));
  EXPECT_EQ(view->Level(), 0);
  // A site node is no share, so its path type is 0 and its level 0.
  EXPECT_EQ(view->SelectedPathType(), 0);
  std::vector<std::string> aliases;
  view->GetCurrentSiteAliases(aliases);
  EXPECT_FALSE(aliases.empty());
}

// Each case sets one restriction on a new view before the logon and compares the roots and the
// shares of "Test Server". An empty extension list differs from none set: it leaves only "Clip
// Store", the picture container. That share stays under every extension list here, but not under a
// mime type list without its type. Extensions and mime types match without regard to case, and
// both kinds of list remove the remote sites.
TEST_F(GfsFolderViewTest, CallerListsRestrictTheShares) {
  struct Case {
    const char* name;
    std::function<void(TGfsFolderView&)> set;
    std::vector<std::string> roots, shares;
  } cases[] = {
      {"nothing set", [](TGfsFolderView&) {}, {"Other Site", "Test Server", "Unknown Server ?"},
       {"Audio Lists", "Clip Store", "Public Files", "Wire Queue"}},
      {"no extensions", [](TGfsFolderView& v) { v.SetFileExtensions({}); }, {"Test Server"}, {"Clip Store"}},
      {".WAV", [](TGfsFolderView& v) { v.SetFileExtensions({".WAV"}); }, {"Test Server"}, {"Audio Lists", "Clip Store"}},
      {".htm", [](TGfsFolderView& v) { v.SetFileExtensions({".htm"}); }, {"Test Server"}, {"Clip Store", "Wire Queue"}},
      {"mime types", [](TGfsFolderView& v) { v.SetAllowedMimeTypes({"audio/pcma"}); }, {"Test Server"}, {"Audio Lists"}},
      {"rights", [](TGfsFolderView& v) { v.RequiredRights = 1u << wpa_Searchable; },
       {"Other Site", "Test Server", "Unknown Server ?"}, {"Audio Lists", "Clip Store", "Public Files", "Wire Queue"}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, as the checks are the same for all of them.
    SCOPED_TRACE(c.name);
    auto view = MakeView();
    c.set(*view);
    ASSERT_TRUE(Activate(*view));
    EXPECT_EQ(RootCaptions(*view), c.roots);
    EXPECT_EQ(Captions(Root(*view, "Test Server")), c.shares);
  }
}

// The tree holds only the shares after the logon, so the view must list each folder on the way
// down before it can find the next one.
TEST_F(GfsFolderViewTest, APathSetBeforeLogonIsReachedLevelByLevel) {
  fServer.PutFile("/Public/a/b/c/x.txt", "x");
  fServer.PutFile("/Public/a/other/y.txt", "y");
  auto view = MakeView();
  view->SetSelectedPathId("/Public/a/b/c");
  EXPECT_TRUE(view->topLevelItemCount() == 0);  // stored only
  ASSERT_TRUE(Activate(*view));
  // Waits for the report of the target; the module may be idle for a moment between two levels, so
  // Activate alone does not show that the descent is over.
  ASSERT_TRUE(Pump([&] { return !fChanges.empty(); }));
  // Let the descent finish: the target is expanded too.
  ASSERT_TRUE(Pump([&] { return RequestLines("listpaths").size() == 4 && !view->CommandModule().Busy(); }));
  // Time for a surplus report to arrive, so that the next check proves that the levels on the way
  // were not reported.
  PumpFor(100);
  EXPECT_EQ(fChanges, (std::vector<std::string>{"/Public/a/b/c | /Public/a/b/c"}));
  EXPECT_EQ(view->SelectedPathId(), "/Public/a/b/c");
  // The site is level 0, "Public" 1, "a" 2, "b" 3 and "c" 4.
  EXPECT_EQ(view->Level(), 4);
  EXPECT_EQ(view->PendingPathId(), "");
  EXPECT_EQ(RequestLines("listpaths"),
            (std::vector<std::string>{R"(listpaths "/Public/*.*")", R"(listpaths "/Public/a/*.*")",
                                      R"(listpaths "/Public/a/b/*.*")", R"(listpaths "/Public/a/b/c/*.*")"}));
  // Two parents up from "c" is "a", whose listing also brought in "other".
  EXPECT_EQ(Captions(view->currentItem()->parent()->parent()), (std::vector<std::string>{"b", "other"}));

  // A path among the children of the selected node is selected at once.
  fChanges.clear();
  // The closing slash is accepted but does not appear in the reported path.
  view->SetSelectedPathId("/Public/a/other/");
  ASSERT_TRUE(Pump([&] { return !fChanges.empty(); }));
  EXPECT_EQ(fChanges, (std::vector<std::string>{"/Public/a/other | /Public/a/other"}));
}

// One fixed reply holds all the special names. "Locked" has attributes 17, that is 16 and the
// read-only bit 1, and appears only with ShowReadonly. "7=Sport" is shown as "Sport", without the
// part up to the equals sign, and the doubled quote in "Bad""Name" stands for a single one.
TEST_F(GfsFolderViewTest, FoldersSkipDotsAndReadOnlyOnesUnlessAsked) {
  fServer.SetLineReply("listpaths", DataSetReply({R"("Name:S:256","BookMark:S:256","Attributes:N")",
                                                  R"(".","",16)", R"("..","",16)", R"("News","n1",16)",
                                                  R"("Locked","",17)", R"("7=Sport","",16)",
                                                  R"("Bad""Name","",16)"}));
  for (bool showReadonly : {false, true}) {
    auto view = MakeView();
    view->ShowReadonly = showReadonly;
    ASSERT_TRUE(Activate(*view));
    QTreeWidgetItem* share = Root(*view, "Test Server")->child(2);
    ASSERT_TRUE(view->ExpandNode(share));
    ASSERT_TRUE(Pump([&] { return share->childCount() > 0 && !view->CommandModule().Busy(); }));
    EXPECT_EQ(Captions(share), showReadonly ? (std::vector<std::string>{"Bad\"Name", "Locked", "News", "Sport"})
                                            : (std::vector<std::string>{"Bad\"Name", "News", "Sport"}));
    EXPECT_TRUE(share->isExpanded());
    // A name that cannot travel as a request argument asks nothing.
    const size_t asked = RequestLines("listpaths").size();
    // The first child is the name with the quote in it. The refusal shows in three ways: the
    // module stays idle, the server sees no further request, and the log gets an entry.
    view->ExpandNode(share->child(0));
    EXPECT_FALSE(view->CommandModule().Busy());
    EXPECT_EQ(RequestLines("listpaths").size(), asked);
    EXPECT_NE(fLog->Texts().back().find("GfsFolderView.RequestFillNode - "), std::string::npos);
    // The BookMark is the folder's part of the path; without one, the caption.
    EXPECT_EQ(view->GetNodeFullPath(share->child(showReadonly ? 2 : 1)), "/Public/n1");
    // "Locked" sorts before "News" and moves the later folders by one when it is shown, hence the
    // two indexes.
    EXPECT_EQ(view->GetNodeFullPath(share->child(showReadonly ? 3 : 2)), "/Public/Sport");
    // The display path is made of captions, so it has "News" where the request path has the
    // BookMark "n1".
    EXPECT_EQ(view->GetNodeFullDisplayPath(share->child(showReadonly ? 2 : 1)), "/Public/News");
  }
}

TEST_F(GfsFolderViewTest, ExpandingAndSelectingAreRefusedWhileARequestRuns) {
  auto view = MakeView();
  ASSERT_TRUE(Activate(*view));
  QTreeWidgetItem* site = Root(*view, "Test Server");
  QTreeWidgetItem* share = site->child(2);
  QTreeWidgetItem* other = site->child(0);
  // Makes the site the current item first; the checks below need a known selection that a refused
  // change must leave in place.
  ASSERT_TRUE(view->SelectNode(site));
  fServer.SetLineReply("listpaths", HangingReply());
  ASSERT_TRUE(view->ExpandNode(share));
  ASSERT_TRUE(view->CommandModule().Busy());
  // The request must have reached the server, so that the steps below meet one that is truly in
  // flight.
  ASSERT_TRUE(testing::WaitUntil([&] { return fServer.Requests("listpaths").size() == 1; }));

  EXPECT_FALSE(view->ExpandNode(other));
  EXPECT_FALSE(other->isExpanded());
  EXPECT_EQ(other->childCount(), 0);
  // The refusal must hold for changes made through the tree widget itself too, not only for the
  // view's own methods.
  other->setExpanded(true);  // as the tree's button would
  EXPECT_FALSE(other->isExpanded());
  EXPECT_FALSE(view->SelectNode(other));
  view->setCurrentItem(other);  // as a click would
  EXPECT_EQ(view->currentItem(), site);
  view->SetSelectedPathId("/Audio/x");
  EXPECT_EQ(view->currentItem(), site);

  // Switching off during the request stops it first; no completion follows.
  view->SetActive(false);
  // Checked without pumping in between: the request has ended by the time SetActive returns.
  EXPECT_FALSE(view->CommandModule().Busy());
  EXPECT_FALSE(view->Active());
  EXPECT_EQ(view->topLevelItemCount(), 0);
  // Gives a late completion the chance to run; it would show up as an error.
  PumpFor(200);
  EXPECT_TRUE(fErrors.empty());
  EXPECT_TRUE(Pump([&] { return fServer.OpenConnectionCount() == 0; }));

  // Destruction during a request does the same.
  auto second = MakeView();
  // The hanging reply is set for "listpaths" only, so this view still logs on and builds its tree.
  ASSERT_TRUE(Activate(*second));
  ASSERT_TRUE(second->ExpandNode(Root(*second, "Test Server")->child(2)));
  ASSERT_TRUE(second->CommandModule().Busy());
  // Destroyed with the request still running; the pumping after it would deliver a completion left
  // behind for the deleted view.
  second.reset();
  PumpFor(100);
  EXPECT_TRUE(Pump([&] { return fServer.OpenConnectionCount() == 0; }));
}

TEST_F(GfsFolderViewTest, AFailedHoldLogsOnAgainAndRebuildsTheTree) {
  auto view = MakeView();
  // Long enough that the timer sends no ping of its own and the request counts stay exact.
  view->HoldIntervalSeconds = 3600;
  ASSERT_TRUE(Activate(*view));
  EXPECT_TRUE(view->HoldTimer()->isActive());
  EXPECT_EQ(view->HoldTimer()->interval(), 3600 * 1000);
  view->RequestServerPing();
  ASSERT_TRUE(Pump([&] { return !view->CommandModule().Busy(); }));
  EXPECT_TRUE(fErrors.empty());
  EXPECT_EQ(RequestLines("ping").size(), 1u);

  fServer.SetLineReply("ping", {"500 Hold refused"});
  view->RequestServerPing();
  // The second "aliases" request marks the rebuilt tree; waiting for an idle module alone could
  // end before the new logon starts.
  ASSERT_TRUE(Pump([&] { return RequestLines("aliases").size() == 2 && !view->CommandModule().Busy(); }));
  EXPECT_EQ(fErrors, (std::vector<std::string>{"500 Hold refused"}));
  // One "user" request for each logon.
  EXPECT_EQ(RequestLines("user").size(), 2u);
  EXPECT_TRUE(view->LoggedOn());
  EXPECT_EQ(RootCaptions(*view), (std::vector<std::string>{"Other Site", "Test Server", "Unknown Server ?"}));
  EXPECT_TRUE(view->HoldTimer()->isActive());
}

TEST_F(GfsFolderViewTest, AFailedLogonIsShownAndLeavesTheTreeEmpty) {
  auto view = MakeView();
  view->UserId = "Nobody";
  view->SetActive(true);
  // Waits for the error rather than using Activate, which needs a tree that never comes here.
  ASSERT_TRUE(Pump([&] { return !fErrors.empty(); }));
  EXPECT_FALSE(view->LoggedOn());
  EXPECT_EQ(view->topLevelItemCount(), 0);
  // The message is shown once, with the same text that the callback received.
  ASSERT_EQ(fPrompter.Requests().size(), 1u);
  EXPECT_EQ(fPrompter.Requests()[0].Text, fErrors[0]);
  EXPECT_EQ(fPrompter.Requests()[0].Type, TMsgDlgType::mtInformation);
}

TEST_F(GfsFolderViewTest, LocalResourcesAndSearchResultsRoots) {
  GetSavedAudioPath();  // creates the saved folders
  auto view = MakeView();
  view->SetShowLocalMachine(true);
  ASSERT_TRUE(Activate(*view));
  QTreeWidgetItem* local = Root(*view, "Local Resources");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(Captions(local), (std::vector<std::string>{"Saved Audio", "Saved Casts", "Saved Items"}));
  EXPECT_EQ(view->NodeImageIndex(local), 29);
  ASSERT_TRUE(view->SelectNode(local->child(0)));
  // For a local folder the path id is its path on this machine, not one of the server.
  EXPECT_EQ(view->SelectedPathId(), GetSavedAudioPath());

  view->SetSelectedPathId("*searchresults*");
  // Checked without pumping: the search results node is selected within the call, with no listing
  // to wait for.
  EXPECT_EQ(view->SelectedPathId(), kSearchResultsPathId);
  EXPECT_EQ(view->SearchIndex(), 0);
  EXPECT_EQ(view->CurrentRootNodeType(), Rnt_SearchResults);
  EXPECT_EQ(view->NodeImageIndex(view->currentItem()), 19);
}

}  // namespace
}  // namespace tw
