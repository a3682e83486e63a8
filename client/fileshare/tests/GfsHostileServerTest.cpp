// The file-share client against a server that means harm: replies that
// never end take no more memory than their limit (measured as the peak
// resident size the request adds), and a server that drips its replies a
// byte at a time cannot hold an exchange beyond its time-out, while a large
// transfer whose blocks keep coming runs as long as it needs.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/fileshare/CommandMod.h"
#include "client/fileshare/GfsTransferStreams.h"
#include "client/fileshare/tests/CommandModTesting.h"
#include "client/fileshare/tests/GfsClientTesting.h"
#include "client/testing/MemoryPeak.h"
#include "core/testing/Wait.h"

namespace tw {
namespace {

using testing::ConnectorFor;
using testing::TGfsDownloadMode;
using testing::TGfsFault;
using testing::TGfsHostile;
using testing::TGfsTestServer;
using testing::TGfsUploadMode;
using testing::TModuleRun;

// What the process may hold besides a reply's own limit: the threads of the
// request and of the server, the buffers of both ends, and what a sanitizer
// build keeps of the memory freed meanwhile.
constexpr int64_t kMargin = 8 << 20;

using TRequest = std::function<void(TCommandModule&, TGfsConnector*)>;

const TRequest kConnect = [](TCommandModule& m, TGfsConnector* c) { m.RequestConnectToRemote(c); };
const TRequest kAliases = [](TCommandModule& m, TGfsConnector* c) { m.RequestMultiLineRemoteCommand(c, "aliases"); };
const TRequest kProperties = [](TCommandModule& m, TGfsConnector* c) {
  m.DownloadAsStream(c, "/f.bin", "", false, nullptr, true);
};

class GfsHostileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.AddAccount(testing::kUser, testing::kPassword);
    server.PutFile("/f.bin", testing::RandomBytes(64 << 10), {"ProductVersion=1.0"});
  }
  TGfsTestServer server;
  TModuleRun run;
};

TEST_F(GfsHostileServerTest, AReplyWithoutEndTakesNoMoreThanItsLimit) {
  const struct {
    const char* name;
    const char* verb;
    TGfsHostile hostile;
    TRequest request;
    std::string error;
    int64_t limit;
  } rows[] = {
      {"the login's first line", "user", TGfsHostile::EndlessLine, kConnect, GfsLineTooLongText(), kGfsMaxLineLength},
      {"a command's reply line", "aliases", TGfsHostile::EndlessLine, kAliases, GfsLineTooLongText(),
       kGfsMaxLineLength},
      {"a property line", "get", TGfsHostile::EndlessProperty, kProperties, GfsLineTooLongText(), kGfsMaxLineLength},
      {"the rows of a data set", "aliases", TGfsHostile::EndlessRows, kAliases, GfsDataSetTooLargeText(),
       kGfsMaxDataSetBytes},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TGfsTestServer hostile;
    hostile.AddAccount(testing::kUser, testing::kPassword);
    hostile.PutFile("/f.bin", "bytes", {"ProductVersion=1.0"});
    hostile.SetHostileReply(r.verb, r.hostile);
    // Time-outs that never strike here: only the limit ends the reply.
    auto conn = ConnectorFor(hostile, 600);
    std::string error, why;
    const int64_t growth = testing::PeakMemoryGrowth(
        [&] { error = run.Run([&](TCommandModule& m) { r.request(m, conn.get()); }); }, &why);
    ASSERT_GE(growth, 0) << why;
    EXPECT_EQ(error, r.error);
    EXPECT_LE(growth, r.limit + kMargin) << "the request took " << growth << " bytes";
    EXPECT_FALSE(conn->Connected());
    // The server was still sending when the client stopped reading.
    EXPECT_TRUE(WaitUntil([&] { return hostile.AbandonedReplies() > 0; }, 30000));
    // The next request finds a server that behaves.
    hostile.SetHostileReply(r.verb, TGfsHostile::None);
    EXPECT_EQ(run.Run([&](TCommandModule& m) { r.request(m, conn.get()); }), "");
  }
}

// Every exchange ends within the connector's time-out as a whole, though
// each byte comes well within the time-out of a single wait; each ends with
// the text of the step it was in, while the server was still dripping.
TEST_F(GfsHostileServerTest, ADrippingServerHoldsNoExchangeBeyondItsTimeOut) {
  const std::string bytes = testing::RandomBytes(16 << 10, 3);
  TMemoryDataStream target, source(bytes);
  const TRequest download = [&](TCommandModule& m, TGfsConnector* c) {
    m.DownloadAsStream(c, "/f.bin", "", false, &target, false);
  };
  const TRequest upload = [&](TCommandModule& m, TGfsConnector* c) {
    source.Seek(0, TDataStream::soBeginning);
    m.UploadAsStream(c, "/up.bin", &source, true, 0, 0, 0, 0, static_cast<int64_t>(bytes.size()), 4, false);
  };
  const struct {
    const char* name;
    const char* verb;  // the request word whose reply drips, or
    TGfsFault fault;   // the transfer fault that drips
    TGfsDownloadMode downloadMode;
    TGfsUploadMode uploadMode;
    TRequest request;
    const char* error;
  } rows[] = {
      {"the login", "user", TGfsFault::None, TGfsDownloadMode::Raw, TGfsUploadMode::Auto, kConnect,
       "No responce from the remote computer!"},
      {"a command's data set", "aliases", TGfsFault::None, TGfsDownloadMode::Raw, TGfsUploadMode::Auto, kAliases,
       "The server is no longer connected or not responding!"},
      {"the head of a download", "get", TGfsFault::None, TGfsDownloadMode::Raw, TGfsUploadMode::Auto, kProperties,
       "No responce to request from server!"},
      {"a block of a download", nullptr, TGfsFault::Drip, TGfsDownloadMode::Blocked, TGfsUploadMode::Auto, download,
       "error unable to read header from server!"},
      {"the bytes of a raw download", nullptr, TGfsFault::Drip, TGfsDownloadMode::Raw, TGfsUploadMode::Auto, download,
       "Unable to download the entire file from the server!"},
      {"the verdict on a raw upload", nullptr, TGfsFault::Drip, TGfsDownloadMode::Raw, TGfsUploadMode::Raw, upload,
       "The server did not respond to the upload request!"},
      {"the acknowledgement of an upload block", nullptr, TGfsFault::Drip, TGfsDownloadMode::Raw,
       TGfsUploadMode::BlockedVerifyEach, upload, "The server did not verify the data sent, upload failed!"},
  };
  // A byte every 250 ms; a wait gives up after a second of silence, an
  // exchange after a second in all.
  server.SetDripInterval(250);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.verb) server.SetHostileReply(r.verb, TGfsHostile::Drip);
    server.SetFault(r.fault, 0);
    server.SetDownloadMode(r.downloadMode, 4096);
    server.SetUploadMode(r.uploadMode, 4096);
    const size_t abandoned = server.AbandonedReplies();
    auto conn = ConnectorFor(server, 1);
    // A generous wait: the exchange must end by itself, not by this.
    EXPECT_EQ(run.Run([&](TCommandModule& m) { r.request(m, conn.get()); }, 60000), r.error);
    EXPECT_TRUE(WaitUntil([&] { return server.AbandonedReplies() > abandoned; }, 30000))
        << "the server had finished its reply";
    if (run.module.Busy()) run.module.Abort(false);
    if (r.verb) server.SetHostileReply(r.verb, TGfsHostile::None);
  }
}

// The time-out bounds each block, not the transfer: a download that takes
// several time-outs in all completes while its blocks keep coming.
TEST_F(GfsHostileServerTest, ALongTransferRunsWhileItsBlocksKeepComing) {
  const std::string bytes = testing::RandomBytes(256 << 10, 4);
  server.PutFile("/big.bin", bytes);
  // A block (or 32 KiB) every 250 ms: eight of them take two time-outs of a second.
  server.SetPace(250);
  for (TGfsDownloadMode mode : {TGfsDownloadMode::Blocked, TGfsDownloadMode::Raw}) {
    SCOPED_TRACE(mode == TGfsDownloadMode::Raw ? "raw" : "blocked");
    server.SetDownloadMode(mode, 32768);
    auto conn = ConnectorFor(server, 1);
    TMemoryDataStream target;
    EXPECT_EQ(run.Run([&](TCommandModule& m) { m.DownloadAsStream(conn.get(), "/big.bin", "", false, &target, false); },
                      60000),
              "");
    EXPECT_TRUE(target.Bytes() == bytes);
  }
}

}  // namespace
}  // namespace tw
