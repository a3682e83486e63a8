// The command module under threads: aborting a request that hangs in a
// stalled transfer, with and without its completion, then destroying the
// module and the connector, never waits on itself and frees nothing that a
// thread still uses.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/fileshare/CommandMod.h"
#include "client/fileshare/tests/CommandModTesting.h"
#include "client/fileshare/tests/GfsClientTesting.h"

namespace tw {
namespace {

using testing::ConnectorFor;
using testing::TGfsDownloadMode;
using testing::TGfsFault;
using testing::TGfsTestServer;
using testing::TGfsUploadMode;

class CommandModConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.AddAccount(testing::kUser, testing::kPassword);
    server.PutFile("/f.bin", testing::RandomBytes(1 << 20));
    server.SetFault(TGfsFault::Stall);
  }
  TGfsTestServer server;
};

TEST_F(CommandModConcurrencyTest, AbortWithoutCompletionInAStalledDownloadThenDestroy) {
  for (TGfsDownloadMode mode : {TGfsDownloadMode::Raw, TGfsDownloadMode::Blocked}) {
    SCOPED_TRACE(mode == TGfsDownloadMode::Raw ? "raw" : "blocked");
    server.SetDownloadMode(mode);
    auto conn = ConnectorFor(server);
    TMemoryDataStream target;
    auto run = std::make_unique<testing::TModuleRun>();
    int progress = 0;
    run->module.CommandModuleTransferStatusProc = [&](TCommandModule&, int64_t, int64_t) { ++progress; };
    run->module.DownloadAsStream(conn.get(), "/f.bin", "", false, &target, false);
    // The UI thread answers the thread's calls until the server holds the transfer.
    bool stalled = false;
    run->ui.RunUntil([&] { return stalled = server.WaitForStall(0); }, 60000);
    ASSERT_TRUE(stalled);
    run->ui.RunUntil([] { return false; }, 200);
    const auto started = std::chrono::steady_clock::now();
    run->module.Abort(false);
    EXPECT_FALSE(run->module.Busy());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    run->ui.RunPending();
    EXPECT_EQ(run->completions, 0);
    // The module and then the connector go while the server still holds the transfer.
    run.reset();
    conn.reset();
    server.ReleaseStalls();
  }
}

TEST_F(CommandModConcurrencyTest, DestroyingABusyModuleJoinsItsThread) {
  server.SetDownloadMode(TGfsDownloadMode::Blocked);
  auto conn = ConnectorFor(server);
  TMemoryDataStream target;
  {
    testing::TModuleRun run;
    run.module.DownloadAsStream(conn.get(), "/f.bin", "", false, &target, false);
    bool stalled = false;
    run.ui.RunUntil([&] { return stalled = server.WaitForStall(0); }, 60000);
    ASSERT_TRUE(stalled);
  }
  // The connector outlived the module and is usable again.
  server.SetFault(TGfsFault::None);
  server.ReleaseStalls();
  testing::TModuleRun run;
  EXPECT_EQ(run.Run([&](TCommandModule& m) { m.RequestKeepAlive(conn.get()); }), "");
  EXPECT_TRUE(conn->Connected());
}

TEST_F(CommandModConcurrencyTest, AbortWithCompletionWhileTheThreadWaitsForTheUiThread) {
  server.SetUploadMode(TGfsUploadMode::Blocked);
  auto conn = ConnectorFor(server);
  testing::TModuleRun run;
  TMemoryDataStream source(testing::RandomBytes(1 << 20));
  run.module.CommandModuleBeginTransferProc = [](TCommandModule&, int64_t) {};
  run.module.UploadAsStream(conn.get(), "/up.bin", &source, true, 0, 0, 0, 0, 1 << 20, 32, false);
  // Nobody answers the begin event: the thread waits on the UI thread.
  while (run.ui.Waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  run.module.Abort(true);
  EXPECT_TRUE(run.ui.RunUntil([&] { return run.completions == 1; }, 60000));
  EXPECT_FALSE(run.module.Busy());
  EXPECT_EQ(run.lastError, "Upload failed. The upload was cancelled!");
  EXPECT_FALSE(server.File("/up.bin"));
}

}  // namespace
}  // namespace tw
