/*
 * Drives the command module through whole requests against a scripted test server and checks what
 * a caller sees. A test sets the server's replies, modes or faults, makes a connector and starts a
 * request through the shared run object, whose Run gives back the error text, "" for success. The
 * module's data, the server's stored files and its count of received commands are then compared.
 * Connectors are kept across requests where session reuse matters, and made anew where a case may
 * spoil the connection.
 */
#include "client/fileshare/CommandMod.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "client/fileshare/tests/CommandModTesting.h"
#include "client/fileshare/tests/GfsClientTesting.h"
#include "platform/time/FakeClock.h"

namespace tw {
namespace {

using testing::ConnectorFor;
using testing::TGfsDownloadMode;
using testing::TGfsFault;
using testing::TGfsTestServer;
using testing::TGfsUploadMode;
using testing::TModuleRun;

// Members are destroyed in reverse order, so the module in run goes before the server. Connectors
// and streams local to a test go before both, so no request may still be running when a test body
// ends.
class CommandModTest : public ::testing::Test {
 protected:
  void SetUp() override { server.AddAccount(testing::kUser, testing::kPassword); }
  TGfsTestServer server;
  TModuleRun run;
};

// The code on the first line decides how the rest is read: 100 has nothing after it, 220 one line,
// and 210 a data set enclosed by two equal boundary lines. The boundary may announce a count, but
// "--" serves as well.
TEST_F(CommandModTest, LineAndDataSetReplies) {
  struct Case {
    const char* name;
    std::vector<std::string> reply;
    const char* error;
    std::vector<std::string> data;
    // The value -1 means that no count was announced. It is compared only for cases without an
    // error.
    int32_t dataSetCount;
    TGfsProfile profile = TGfsProfile::SetupTool;
  } cases[] = {
      {"single line", {"100 OK"}, "", {"100 OK"}, -1},
      {"one result line", {"220 OK", "x"}, "", {"x"}, -1},
      {"refusal", {"500 no"}, "ERROR: 500 no", {}, -1},
      {"data set", {"210 start", "DataSetCount=3", "a", "b", "c", "DataSetCount=3"}, "", {"a", "b", "c"}, 3},
      {"data set 211", {"211 start", "DataSetCount=1", "a", "DataSetCount=1"}, "", {"a"}, 1},
      {"boundary without the word", {"210 start", "--", "a", "--"}, "", {"a"}, -1},
      {"boundary with a bad count", {"210 start", "DataSetCount=x", "a", "DataSetCount=x"},
       "'x' is not a valid integer value", {}, -1},
      {"classic knows no 211", {"211 start", "--", "a", "--"}, "ERROR: 211 start", {}, -1, TGfsProfile::Classic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetLineReply("probe", c.reply);
    // The profile belongs to the connector, so each case needs its own. Lines left unread by a
    // failed case cannot reach the next one either.
    auto conn = ConnectorFor(server, 60, c.profile);
    EXPECT_EQ(run.Run([&](TCommandModule& m) { m.RequestMultiLineRemoteCommand(conn.get(), "probe \"1\""); }),
              c.error);
    // These two hold for failures as well: a refusal or a bad count leaves no data, yet the first
    // reply line stays readable.
    EXPECT_EQ(run.module.Data(), c.data);
    EXPECT_EQ(run.module.ResponceStr(), c.reply[0]);
    if (std::string(c.error).empty()) {
      EXPECT_EQ(run.module.DataSetCount(), c.dataSetCount);
    }
  }
  // A data set cut short.
  server.SetLineReply("probe", {"210 start", "DataSetCount=3", "a"}, true);
  auto conn = ConnectorFor(server);
  EXPECT_EQ(run.Run([&](TCommandModule& m) { m.RequestSingleLineRemoteCommand(conn.get(), "probe"); }),
            "The server did not send all of the information!");
  // The line "a" that did arrive is not handed out, and the connection is given up rather than
  // used again.
  EXPECT_TRUE(run.module.Data().empty());
  EXPECT_FALSE(conn->Connected());
  EXPECT_TRUE(run.eventsOnUiThread);
}

TEST_F(CommandModTest, FixturesOfTheBrowserRequests) {
  server.PutFile("/Public/News/a.txt", "aaa");
  server.PutFile("/Public/News/b.txt", "bb");
  server.PutFile("/Public/Sport/c.txt", "c");
  server.PutFile("/Public/top.txt", "t");
  auto conn = ConnectorFor(server);
  EXPECT_EQ(run.Run([&](TCommandModule& m) { m.RequestMultiLineRemoteCommand(conn.get(), "aliases"); }), "");
  EXPECT_EQ(run.module.Data(), TGfsTestServer::AliasesFixture());
  EXPECT_EQ(run.module.DataSetCount(), 3);

  EXPECT_EQ(run.Run([&](TCommandModule& m) {
              m.RequestMultiLineRemoteCommand(conn.get(), "listpaths " + GfsQuoted("/Public/*.*"));
            }),
            "");
  // The first line describes the columns and the items follow. Only the folders are listed, so
  // top.txt is absent.
  EXPECT_EQ(run.module.Data(), (std::vector<std::string>{R"("Name:S:256","BookMark:S:256","Attributes:N")",
                                                         R"("News","News",16)",
                                                         R"("Sport","Sport",16)"}));

  EXPECT_EQ(run.Run([&](TCommandModule& m) {
              m.RequestMultiLineRemoteCommand(conn.get(), "list " + GfsQuoted("/Public/News/*.*") + " MaxItems=1");
            }),
            "");
  // The column line plus one item: MaxItems=1 holds back b.txt, although it matches the pattern.
  ASSERT_EQ(run.module.Data().size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the remaining columns open.
  EXPECT_EQ(run.module.Data()[1].rfind(R"("a.txt",0,3,)", 0), 0u);

  EXPECT_EQ(run.Run([&](TCommandModule& m) {
              m.RequestSingleLineRemoteCommand(conn.get(), "search " + GfsQuoted("SearchTable=/Public/Sport/*.*"));
            }),
            "");
  ASSERT_EQ(run.module.Data().size(), 2u);
  // A found file has to come with its folder as well as its name, size and attributes column
  // start, wherever these stand in the line.
  EXPECT_NE(run.module.Data()[1].find(R"("c.txt",0,1,)"), std::string::npos);
  EXPECT_NE(run.module.Data()[1].find(R"("/Public/Sport/")"), std::string::npos);
}

// The connector starts out unconnected, so the first keep-alive logs in and sends no ping. The
// second finds the session alive and sends one, without another login.
TEST_F(CommandModTest, KeepAliveOnALostConnectionLogsInAgain) {
  auto conn = ConnectorFor(server);
  EXPECT_EQ(run.Run([&](TCommandModule& m) { m.RequestKeepAlive(conn.get()); }), "");
  EXPECT_TRUE(conn->Connected());
  EXPECT_EQ(server.Requests("ping").size(), 0u);
  EXPECT_EQ(run.Run([&](TCommandModule& m) { m.RequestKeepAlive(conn.get()); }), "");
  EXPECT_EQ(run.module.ResponceStr(), "100 OK");
  EXPECT_EQ(server.Requests("ping").size(), 1u);
  EXPECT_EQ(server.Requests("user").size(), 1u);

  TGfsConnector nowhere(2);
  // Port 1 on the local machine normally has no listener, so the connection attempt itself fails
  // and no reply is involved.
  nowhere.SetAddress("127.0.0.1:1");
  EXPECT_EQ(run.Run([&](TCommandModule& m) { m.RequestConnectToRemote(&nowhere); }),
            "Unable to connect to the remote computer!");
}

// A 1 MiB file goes up and comes back unchanged in every mode.
TEST_F(CommandModTest, FilesRoundTripInEveryMode) {
  // With Auto the client's blockKiB decides: 0 sends raw bytes and 32 sends blocks. The other
  // upload modes overrule it, so "raw chosen by the server" asks for 16 and still goes raw. A
  // verifyStopAfter of -1 leaves the acknowledgements running. The download block of 1000 does not
  // divide the file evenly: 1048 full blocks leave a last one of 576 bytes.
  struct Case {
    const char* name;
    TGfsUploadMode up;
    int32_t blockKiB;
    int32_t granted;
    int verifyStopAfter;
    TGfsDownloadMode down;
    int32_t downBlock;
  } cases[] = {
      {"raw as asked", TGfsUploadMode::Auto, 0, 0, -1, TGfsDownloadMode::Raw, 0},
      {"blocks as asked", TGfsUploadMode::Auto, 32, 0, -1, TGfsDownloadMode::Blocked, 32768},
      {"raw chosen by the server", TGfsUploadMode::Raw, 16, 0, -1, TGfsDownloadMode::Blocked, 1000},
      {"raw with validation", TGfsUploadMode::RawValidated, 0, 0, -1, TGfsDownloadMode::Raw, 0},
      {"blocks chosen by the server", TGfsUploadMode::Blocked, 0, 7000, -1, TGfsDownloadMode::Raw, 0},
      {"blocks with validation", TGfsUploadMode::BlockedValidated, 64, 0, -1, TGfsDownloadMode::Blocked, 65536},
      {"blocks each acknowledged", TGfsUploadMode::BlockedVerifyEach, 8, 0, -1, TGfsDownloadMode::Blocked, 4096},
      {"acknowledgements ended", TGfsUploadMode::BlockedVerifyEach, 8, 0, 3, TGfsDownloadMode::Raw, 0},
  };
  const std::string bytes = testing::RandomBytes(1 << 20);
  // One connector serves all the cases, so a transfer that left bytes unread would upset the next
  // one. The login count after the loop relies on this too.
  auto conn = ConnectorFor(server);
  int begins = 0;
  std::vector<int64_t> progress;
  // The callbacks refer to locals of this test while the module outlives them, which holds because
  // no request runs after the body ends.
  run.module.CommandModuleBeginTransferProc = [&](TCommandModule&, int64_t total) {
    ++begins;
    EXPECT_EQ(total, 1 << 20);
  };
  run.module.CommandModuleTransferStatusProc = [&](TCommandModule&, int64_t done, int64_t total) {
    progress.push_back(done);
    EXPECT_EQ(total, 1 << 20);
  };
  std::vector<std::string> received;
  run.module.CommandModulePropertiesReceivedProc = [&](TCommandModule&, const std::vector<std::string>& p) {
    received = p;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetUploadMode(c.up, c.granted);
    server.SetVerifyStopAfter(c.verifyStopAfter);
    server.SetDownloadMode(c.down, c.downBlock);
    // Each case has its own path, because the upload below passes false for overwriting and would
    // be refused on an existing file.
    const std::string uri = std::string("/Public/") + c.name + ".bin";
    TMemoryDataStream source(bytes);
    begins = 0;
    progress.clear();
    // The blank entry is there to be dropped: the list that comes back has the two named entries
    // and an empty last one.
    run.module.SetProperties({"ProductVersion=2.0", " ", "Mode=" + std::string(c.name)});
    EXPECT_EQ(run.Run([&](TCommandModule& m) {
                m.UploadAsStream(conn.get(), uri, &source, false, 32, 45413.5, 45413.25, 0, 1 << 20, c.blockKiB, false);
              }),
              "");
    ASSERT_TRUE(server.File(uri));
    // Compared inside EXPECT_TRUE so that a failure does not print a megabyte of random bytes.
    EXPECT_TRUE(server.File(uri)->Bytes == bytes);
    // Checked before the download, which uses the same callback and does not reset the counter.
    EXPECT_EQ(begins, 1);
    // At most one report a second, so the last may come before the end.
    ASSERT_FALSE(progress.empty());
    EXPECT_LE(progress.back(), 1 << 20);

    TMemoryDataStream target;
    // Without this the upload's reports would stand before the download's and break the check for
    // rising values.
    progress.clear();
    EXPECT_EQ(run.Run([&](TCommandModule& m) { m.DownloadAsStream(conn.get(), uri, "", false, &target, false); }),
              "");
    EXPECT_TRUE(target.Bytes() == bytes);
    const std::vector<std::string> properties{"ProductVersion=2.0", "Mode=" + std::string(c.name), ""};
    EXPECT_EQ(received, properties);
    EXPECT_EQ(run.module.Properties(), properties);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_LE(progress.back(), 1 << 20);
  }
  EXPECT_EQ(server.Requests("user").size(), 1u);  // one session throughout
  EXPECT_TRUE(run.eventsOnUiThread);
}

// A source whose every read takes 300 ms of a fake clock.
class TSlowSource : public TMemoryDataStream {
 public:
  TSlowSource(std::string bytes, FakeClock& clock) : TMemoryDataStream(bytes), fClock(clock) {}
  int64_t Read(void* buffer, int64_t count) override {
    // The time passes before the bytes are handed over, so a chunk's 300 ms have gone by when its
    // progress is considered.
    fClock.Advance(300);
    return TMemoryDataStream::Read(buffer, count);
  }

 private:
  // Held by reference, so the clock must outlive the source.
  FakeClock& fClock;
};

TEST_F(CommandModTest, ProgressIsReportedAtMostOnceASecond) {
  FakeClock clock;
  clock.SetTick(10000);
  // Declared after the clock and so destroyed before it; the clock is never gone while installed.
  ScopedClock installed(&clock);
  auto conn = ConnectorFor(server);
  // Ten chunks of 32 KiB, 300 ms each: attempts after chunks 1, 3, 5, 7 and 9
  // and at the end; reports after 1, 5 and 9 (a second apart).
  TSlowSource source(testing::RandomBytes(10 * 32768), clock);
  std::vector<int64_t> progress;
  run.module.CommandModuleTransferStatusProc = [&](TCommandModule&, int64_t done, int64_t) {
    progress.push_back(done);
  };
  EXPECT_EQ(run.Run([&](TCommandModule& m) {
              m.UploadAsStream(conn.get(), "/slow.bin", &source, false, 0, 0, 0, 0, 10 * 32768, 0, false);
            }),
            "");
  // From tick 10000, chunk 1 is reported at 10300. Chunk 3 at 10900 is only 600 ms later and is
  // skipped; chunk 5 at 11500 is 1200 ms later and is reported. Chunk 7 at 12100 is skipped and
  // chunk 9 at 12700 reported. The end follows within a second, so the last report is 294912 of
  // 327680 bytes.
  EXPECT_EQ(progress, (std::vector<int64_t>{32768, 5 * 32768, 9 * 32768}));
}

// Every way a transfer can go wrong, with the text the user sees.
TEST_F(CommandModTest, TransferErrors) {
  const std::string bytes = testing::RandomBytes(1 << 20, 5);
  server.PutFile("/f.bin", bytes);
  // The same fault can show differently by mode. After a stall or a drop, a blocked download fails
  // on the next block header, while a raw one has no headers and only finds bytes missing.
  struct Case {
    const char* name;
    TGfsDownloadMode mode;
    TGfsFault fault;
    const char* error;
    // The stall cases lower this to 1, since they end only when the client gives up waiting.
    uint32_t timeOut = 60;
  } cases[] = {
      {"wrong block index", TGfsDownloadMode::Blocked, TGfsFault::WrongBlockIndex,
       "error a data block was not sent in the correct order!"},
      {"bad signature", TGfsDownloadMode::Blocked, TGfsFault::BadSignature, "The data is not valid!"},
      {"early end block", TGfsDownloadMode::Blocked, TGfsFault::EarlyEnd,
       "Unable to download the entire file from the server!"},
      {"early end of raw bytes", TGfsDownloadMode::Raw, TGfsFault::EarlyEnd,
       "Unable to download the entire file from the server!"},
      {"stall between blocks", TGfsDownloadMode::Blocked, TGfsFault::Stall, "error unable to read header from server!",
       1},
      {"stall in raw bytes", TGfsDownloadMode::Raw, TGfsFault::Stall,
       "Unable to download the entire file from the server!", 1},
      {"drop between blocks", TGfsDownloadMode::Blocked, TGfsFault::Drop, "error unable to read header from server!"},
      {"drop in raw bytes", TGfsDownloadMode::Raw, TGfsFault::Drop,
       "Unable to download the entire file from the server!"},
      {"oversized block", TGfsDownloadMode::Blocked, TGfsFault::OversizedBlock, "error header format incorrect!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetDownloadMode(c.mode, 32768);
    server.SetFault(c.fault);
    // A fault leaves the connection at an unknown point of the transfer, so no case inherits one
    // from the case before.
    auto conn = ConnectorFor(server, c.timeOut);
    TMemoryDataStream target;
    EXPECT_EQ(run.Run([&](TCommandModule& m) { m.DownloadAsStream(conn.get(), "/f.bin", "", false, &target, false); }),
              c.error);
    // Only after the run, because the client must meet the stall first; the server then no longer
    // holds the transfer when the next case begins.
    server.ReleaseStalls();
  }
  server.SetFault(TGfsFault::None);
  auto conn = ConnectorFor(server);
  TMemoryDataStream target;
  // The server's refusal is shown as it came, without the "ERROR: " that line requests put before
  // it.
  EXPECT_EQ(run.Run([&](TCommandModule& m) { m.DownloadAsStream(conn.get(), "/missing", "", false, &target, false); }),
            "404 not found");
  EXPECT_EQ(run.Run([&](TCommandModule& m) { m.DownloadAsStream(conn.get(), "/f.bin", "", false, nullptr, false); }),
            "Unable to create local file!");

  // A destination that takes only part of the bytes (a full disk).
  class TFullDisk : public TMemoryDataStream {
   public:
    // Writes are taken until more than 40000 bytes are held. The loop left the server sending
    // blocks of 32768, so if each is written whole, the first two fit (65536 bytes) and the third
    // is refused.
    int64_t Write(const void* b, int64_t n) override { return GetSize() > 40000 ? 0 : TMemoryDataStream::Write(b, n); }
  } full;
  EXPECT_EQ(run.Run([&](TCommandModule& m) { m.DownloadAsStream(conn.get(), "/f.bin", "", false, &full, false); }),
            "Unable to write the downloaded data to the local file!");
}

TEST_F(CommandModTest, UploadErrors) {
  const std::string bytes = testing::RandomBytes(1 << 20, 9);
  // A faultAt of 1 << 20 lets the whole file through and loses only the server's verdict; 1 << 19
  // breaks off in the middle. When sourceBytes is 300000, the upload still announces 1048576, so
  // the source runs dry. A null error accepts whatever text comes, as long as there is one.
  struct Case {
    const char* name;
    TGfsUploadMode mode;
    TGfsFault fault;
    int64_t faultAt;
    int64_t sourceBytes;
    const char* error;
  } cases[] = {
      {"raw upload without verdict", TGfsUploadMode::Raw, TGfsFault::Drop, 1 << 20, 1 << 20,
       "The server did not respond to the upload request!"},
      {"blocked upload without verdict", TGfsUploadMode::Blocked, TGfsFault::Drop, 1 << 20, 1 << 20,
       "The server did not respond to the upload!"},
      {"short source, raw", TGfsUploadMode::Raw, TGfsFault::None, -1, 300000,
       "Upload failed. The source held fewer bytes than the upload announced!"},
      {"short source, blocked", TGfsUploadMode::BlockedValidated, TGfsFault::None, -1, 300000,
       "Upload failed. The source held fewer bytes than the upload announced!"},
      // Where the connection breaks off, the client may notice at a write or at the verdict.
      {"raw upload dropped halfway", TGfsUploadMode::Raw, TGfsFault::Drop, 1 << 19, 1 << 20, nullptr},
      {"blocked upload dropped halfway", TGfsUploadMode::Blocked, TGfsFault::Drop, 1 << 19, 1 << 20, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetUploadMode(c.mode, 0);
    server.SetFault(c.fault, c.faultAt);
    auto conn = ConnectorFor(server);
    TMemoryDataStream source(bytes.substr(0, static_cast<size_t>(c.sourceBytes)));
    const std::string error = run.Run([&](TCommandModule& m) {
      // Overwriting is allowed here, so none of these failures can be a mere refusal of an
      // existing file.
      m.UploadAsStream(conn.get(), "/up.bin", &source, true, 0, 0, 0, 0, 1 << 20, 32, false);
    });
    if (c.error)
      EXPECT_EQ(error, c.error);
    else
      EXPECT_FALSE(error.empty());
    // No failed upload may leave a file behind, not even a partial one.
    EXPECT_FALSE(server.File("/up.bin"));
  }
  server.SetFault(TGfsFault::None);
  server.PutFile("/up.bin", "old");
  auto conn = ConnectorFor(server);
  TMemoryDataStream source(bytes);
  // Overwriting is off this time. The server's own line follows "Upload failed. ", and the old
  // content has to survive.
  EXPECT_EQ(run.Run([&](TCommandModule& m) {
              m.UploadAsStream(conn.get(), "/up.bin", &source, false, 0, 0, 0, 0, 1 << 20, 0, false);
            }),
            "Upload failed. 550 File exists");
  EXPECT_EQ(server.File("/up.bin")->Bytes, "old");
  // Overwriting is on again, so the missing source is what fails and not the existing file.
  EXPECT_EQ(run.Run([&](TCommandModule& m) { m.UploadAsStream(conn.get(), "/up.bin", nullptr, true, 0, 0, 0, 0, 3, 0, false); }),
            "Upload failed source not specified!");
}

TEST_F(CommandModTest, ASecondRequestWhileBusyFailsAndAbortWithCallbackReports) {
  server.PutFile("/f.bin", testing::RandomBytes(1 << 20));
  auto conn = ConnectorFor(server);
  TMemoryDataStream target;
  // Started directly and not through Run, which gives back a finished request's error; this one
  // has to stay under way.
  run.module.DownloadAsStream(conn.get(), "/f.bin", "", false, &target, false);
  EXPECT_TRUE(run.module.Busy());
  try {
    // The refusal is thrown to the caller at once and is not delivered as a completion. The
    // running download goes on undisturbed.
    run.module.RequestKeepAlive(conn.get());
    ADD_FAILURE() << "accepted";
  } catch (const EGfsError& e) {
    EXPECT_STREQ(e.what(), "The connection is waiting for a prior request to be completed!");
  }
  // The thread waits for the UI thread to take the file's properties.
  while (run.ui.Waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Counted from here, so the checks below see only completions that follow the abort.
  const int before = run.completions;
  run.module.Abort(true);
  EXPECT_TRUE(run.ui.RunUntil([&] { return run.completions > before; }, 60000));
  // The module must be idle by now, because target and conn are destroyed before it when the test
  // ends.
  EXPECT_FALSE(run.module.Busy());
  EXPECT_EQ(run.lastError, "Unable to download the entire file from the server!");
  // Events still queued are delivered first, so that a second completion for the same request
  // would be counted.
  run.ui.RunPending();
  EXPECT_EQ(run.completions, before + 1);
  EXPECT_TRUE(run.module.Properties().empty());  // a failed request takes none
}

}  // namespace
}  // namespace tw
