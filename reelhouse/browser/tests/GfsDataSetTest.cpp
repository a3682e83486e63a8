/*
 * Runs a TGfsDataSet with its own connector and command module against the file-share test server
 * and checks the requests that arrive there, the status texts and the log. Requests complete
 * through the event loop, so a test starts one, waits with Idle or Pump, and only then looks at
 * the results.
 */
#include "reelhouse/browser/GfsDataSet.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QTimer>

#include "BrowserTestSupport.h"
#include "client/util/ClientDataSet.h"
#include "core/TextCodec.h"
#include "platform/ui/UiThread.h"
#include "shared/config/Escaping.h"

namespace tw {
namespace {

using testing::HangingReply;
using testing::Pump;

// The data set works on the three members declared before it, so their order matters: fData is
// built last and destroyed first.
class GfsDataSetTest : public testing::TBrowserTest {
 protected:
  GfsDataSetTest() {
    fServer.PutFile("/Public/News/a.txt", "aaa");
    fServer.PutFile("/Public/News/b.txt", "bb");
    fData.UserId = "News";
    fData.Password = "secret";
    fData.ServerAddress = fServer.Address();
    fData.OnStatus = [this](TGfsDataSet&, const std::string& t) { fStatus.push_back(t); };
    fData.OnListDone = [this](TGfsDataSet&, const std::string&) { ++fDone; };
  }
  // A test may end with a listing still in flight, as the busy test does; it is stopped while the
  // members its completion would use still exist.
  ~GfsDataSetTest() override { fModule.Abort(false); }

  bool Idle() { return Pump([&] { return !fModule.Busy(); }); }

  QObject fOwner;
  TGfsConnector fConnector{60, TGfsProfile::Classic};
  TCommandModule fModule{QtPoster(&fOwner)};
  TGfsDataSet fData{&fOwner, &fConnector, &fModule};
  std::vector<std::string> fStatus;
  int fDone = 0;
};

TEST_F(GfsDataSetTest, SetConnectedFillsTheLogonValuesBeforeItConnects) {
  fConnector.SetUserId("Already");
  fData.SetConnected(true);
  // The empty values came from the data set; the one set stayed.
  EXPECT_EQ(fConnector.Address(), fServer.Address());
  EXPECT_EQ(fConnector.UserId(), "Already");
  EXPECT_FALSE(fConnector.Connected());  // "Already" has no account
  // An emptied user id is filled from the data set again, so this attempt logs on as "News", which
  // has an account.
  fConnector.SetUserId("");
  fData.SetConnected(true);
  EXPECT_TRUE(fConnector.Connected());
  EXPECT_EQ(fServer.LastClientClass(), "1001");
}

TEST_F(GfsDataSetTest, ListsAFolderAndHandsOnItsPacket) {
  fData.SetConnected(true);
  fData.SetFolder("/Public/News");
  // The folder was set without its closing slash; the data set adds it, and the request puts the
  // mask *.* behind it.
  EXPECT_EQ(fData.FolderPath(), "/Public/News/");
  fData.DoList();
  EXPECT_EQ(fData.LastRequest, 1);
  ASSERT_TRUE(Idle());
  ASSERT_EQ(fDone, 1);
  const auto lists = fServer.Requests("list");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].Request, R"(list "/Public/News/*.*" MaxItems=250)");
  ASSERT_EQ(fStatus.size(), 2u);
  EXPECT_EQ(fStatus[0], "Requesting records...");
  EXPECT_EQ(fStatus[1].rfind("Server returned 2 rows in ", 0), 0u);
  TClientDataSet listing;
  listing.LoadFromXmlPacket(fData.GetListXml());
  EXPECT_EQ(listing.RecordCount(), 2);
  // 61234 ms are 61 s and 234 ms; the text shows the seconds within the minute, 01, and leaves out
  // the full minute.
  EXPECT_EQ(ElapsedText(std::chrono::milliseconds(61234)), "01:234");
}

TEST_F(GfsDataSetTest, SearchSendsItsParametersEscapedAndRefusesWhileBusy) {
  fData.SetConnected(true);
  fData.SetFolder("/Public/News/");
  fData.SetSearchParam("SearchText", "a \"b\"");
  fData.SetSearchParam("MaxRecords", "9");
  fData.SetSearchParam("Gone", "x");
  // Setting a parameter to an empty text removes it, so "Gone" is absent from the request below.
  fData.SetSearchParam("Gone", "");
  fData.DoListSearch();
  EXPECT_EQ(fData.LastRequest, 2);
  ASSERT_TRUE(Idle());
  const auto search = fServer.Requests("search");
  ASSERT_EQ(search.size(), 1u);
  // The request carries MaxRecords=250 although 9 was set, and the folder's mask follows as
  // SearchTable.
  EXPECT_EQ(SplitLines(DecodeCGIString(search[0].Values.at(0))),
            (std::vector<std::string>{"SearchText=a \"b\"", "MaxRecords=250", "SearchTable=/Public/News/*.*"}));
  EXPECT_EQ(fDone, 1);

  fServer.SetLineReply("list", HangingReply());
  fData.DoList();
  ASSERT_TRUE(fModule.Busy());
  // Refused with a log entry only: the server still counts one search.
  fData.DoListSearch();
  EXPECT_EQ(fLog->Texts().back(), "GfsDataSet.DoListSearch: Command is Busy");
  EXPECT_EQ(fServer.Requests("search").size(), 1u);
}

TEST_F(GfsDataSetTest, AFailedHoldConnectsAgain) {
  fData.SetConnected(true);
  // An hour keeps the timer from sending a ping of its own during the test; the interval is given
  // in seconds and kept in milliseconds.
  fData.SetHoldInterval(3600);
  fData.SetHoldTimerEnabled(true);
  EXPECT_EQ(fData.HoldTimer()->interval(), 3600 * 1000);
  fData.RequestServerPing();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(fStatus.back(), "Hold request accepted.");
  EXPECT_TRUE(fData.HoldTimer()->isActive());

  // From here on the server refuses each ping. The refusal is reported first and the new
  // connection after it, so the wait is for the last text and the refusal is then looked up among
  // the earlier ones.
  fServer.SetLineReply("ping", {"500 Hold refused"});
  fData.RequestServerPing();
  ASSERT_TRUE(Pump([&] { return !fStatus.empty() && fStatus.back() == "Connected to server."; }));
  EXPECT_NE(std::find(fStatus.begin(), fStatus.end(), "500 Hold refused"), fStatus.end());
  EXPECT_TRUE(fData.HoldTimer()->isActive());
}

}  // namespace
}  // namespace tw
