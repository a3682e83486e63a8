// The client streams against the real logger on its virtual sound devices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/DataStream.h"
#include "core/TextCodec.h"
#include "client/net/HttpClientStream.h"
#include "service/testing/ProgramHarness.h"

using namespace tw;
using namespace tw::testing;

namespace {

// Runs both socket profiles through one authenticated HTTP session against a single logger program
// that is started once for the suite and shared through a static pointer. For each profile one
// stream object makes three requests in turn, as administrator, as user and with a wrong password,
// so credentials set between requests must take effect on the next one.
class PlayerNetProgramTest : public ::testing::Test {
 protected:
  static inline TRunningLogger* logger = nullptr;

  static void SetUpTestSuite() {
    TLoggerSetup setup;
    setup.Prefix = "tw-player-net";
    logger = new TRunningLogger(setup);
    ASSERT_TRUE(logger->Start()) << logger->Error();
  }
  static void TearDownTestSuite() {
    delete logger;
    logger = nullptr;
  }

  static std::string Url(const std::string& command) { return logger->HostPort() + "/Logger?command=" + command; }
};

}  // namespace

TEST_F(PlayerNetProgramTest, BothBuildsReadOptionsAndStatusAndAWrongPasswordGets401) {
  for (TSocketProfile profile : {TSocketProfile::Desktop, TSocketProfile::Classic}) {
    SCOPED_TRACE(profile == TSocketProfile::Classic ? "classic" : "desktop");
    TClientHttpStream s(32768, profile);
    s.SetUserName("ADMIN");
    s.SetUserPassword(logger->Setup().AdminPassword);
    TMemoryDataStream body;
    ASSERT_TRUE(s.Get(Url("options"), &body, false));
    EXPECT_EQ(s.ResponceCode(), 200) << s.ResponceString();
    EXPECT_EQ(s.ResponceContentLength(), body.GetSize());
    EXPECT_EQ(body.Bytes(), logger->Config());

    // The status as the user, its body read through the stream itself.
    s.SetUserName("user");
    s.SetUserPassword(logger->Setup().UserPassword);
    ASSERT_TRUE(s.Get(Url("status"), nullptr, false));
    EXPECT_EQ(s.ResponceCode(), 200) << s.ResponceString();
    TMemoryDataStream status;
    // A count of 0 copies until the logger closes the connection; the desktop profile asks for
    // exactly GetSize() bytes instead.
    EXPECT_TRUE(s.CopyToStream(&status, profile == TSocketProfile::Classic ? 0 : s.GetSize()));
    std::vector<std::string> lines = SplitLines(status.Bytes());
    // One header line and eight rows, so lines[1] is the first row.
    ASSERT_EQ(lines.size(), 9u) << status.Bytes();
    EXPECT_EQ(lines[0].substr(0, 30), "\"Channel:N\",\"Mode:N\",\"RecState");
    EXPECT_EQ(lines[1].substr(0, 6), "0,2,2,");  // group 1: dual mono, recording

    s.SetUserPassword("not-the-password");
    // The body still holds the options text from the first request; emptied, it lets the search
    // below see this answer alone.
    body.Clear();
    // Get returns true even for a refusal: its result tells that an answer came, and ResponceCode
    // tells which.
    ASSERT_TRUE(s.Get(Url("options"), &body, false));
    EXPECT_EQ(s.ResponceCode(), 401);
    EXPECT_NE(body.Bytes().find("The supplied account name or password is not correct!"), std::string::npos)
        << body.Bytes();
  }
}
