// The update check against the file-share test server, with the installed
// products and the package launcher replaced.
#include "trialbench/app/UpdateMod.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <functional>

#include "client/fileshare/GfsDebugLog.h"
#include "client/fileshare/GfsGlobals.h"
#include "client/testing/MemoryPeak.h"
#include "core/testing/Wait.h"
#include "trialbench/app/ExecuteCommandDlg.h"
#include "trialbench/app/tests/LauncherTesting.h"
#include "platform/ui/Prompt.h"
#include "platform/ui/UiTesting.h"

namespace tw {
namespace {

using namespace testing;

// Both texts are compared exactly: the first arrives through OnStatus, the second through the
// prompter.
constexpr const char* kUpToDate = "Product is current and up to date.";
constexpr const char* kQuestion = "An update is available, do you wish to update now?";

// Each test offers a package, builds a module with Module(), runs it with Check() and then
// compares what the fixture recorded: statuses, prompts, launches, requests and debug lines.
class UpdateModTest : public ::testing::Test {
 protected:
  // The debug sink can be set here because the member initializers have already made the log. The
  // package's 200000 bytes exceed the fault offsets used below (50000 and 100000), so those faults
  // strike in the middle of its transfer.
  UpdateModTest() {
    EnsureTestApplication();
    SetGfsGlobalsProfile(TGfsProfile::SetupTool);
    server.AddAccount(kUpdateUser, kUpdatePassword);
    SetGfsDebugSink(log);
    package = RandomPackage(200000);
  }
  // Takes the sink out again, so that debug lines of a later test do not land in this test's log.
  ~UpdateModTest() override { SetGfsDebugSink(nullptr); }

  // Nothing here is random: the same n gives the same bytes, so a signature made from one copy
  // fits the next. Each byte is the low eight bits of the scrambled index shifted right by 13.
  // Index 1 gives 2654435761 >> 13 = 324027, whose low byte is 187.
  static std::string RandomPackage(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    return bytes;
  }

  // Returns a module that is ready to run; a test changes the key, address or name afterwards,
  // before it starts the check. The callbacks capture the fixture, so the module must be gone
  // before the fixture is, which a local variable in the test body ensures.
  std::unique_ptr<TUpdateModule> Module() {
    auto m = std::make_unique<TUpdateModule>(nullptr, products, launcher);
    m->SetUpdateApplicationName("QUVSentrovaServer64-Demo");
    m->Connector().SetAddress(server.Address());
    m->Connector().SetUserId(kUpdateUser);
    m->Connector().SetPassword(kUpdatePassword);
    m->SigningKey = RsaKey().PublicPem();
    m->CursorPosition = [] { return QPoint(300, 200); };
    m->OnStatus = [this](TUpdateModule&, const std::string& text) { statuses.push_back(text); };
    m->OnDoneAction = [this](TUpdateModule&) { ++doneEvents; };
    m->OnEndApplication = [this] { ++endings; };
    return m;
  }

  // Runs a check to its end; while the status dialog is up, atDialog runs
  // once (when the server holds a stalled transfer, if one was asked for).
  void Check(TUpdateModule& m, std::function<void(TExecuteCommandDlg&)> atDialog = {}) {
    // The status dialog is modal, so the test body cannot act while it is up. A timer still fires
    // inside the dialog's own event loop and can reach it from there.
    QTimer watch;
    bool seen = false;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      // The cast gives null when no modal widget is up or when it is another kind of dialog; the
      // next tick then looks again.
      auto* dlg = qobject_cast<TExecuteCommandDlg*>(QApplication::activeModalWidget());
      if (!dlg || seen || !atDialog) return;
      // With a time of 0 this only polls. Waiting here would block the event loop that the dialog
      // and the download need.
      if (stalled && !server.WaitForStall(0)) return;
      // This is set before the call because atDialog may itself process events, which lets the
      // timer fire again and would run it a second time.
      seen = true;
      atDialog(*dlg);
    });
    watch.start(5);
    m.CheckForUpdates();
    // The check may go on after CheckForUpdates returns, so events are pumped until the module is
    // idle. However the check ended, the connector must be disconnected by then.
    EXPECT_TRUE(PumpUntil([&] { return m.Idle(); }, 60000));
    EXPECT_FALSE(m.Connector().Connected());
    // Without this a test whose callback never ran would pass with the checks inside it skipped.
    if (atDialog) {
      EXPECT_TRUE(seen) << "the status dialog was never seen";
    }
  }

  std::vector<std::string> DebugLines() const { return log->Texts(); }

  // The order of these members matters: dataEnv takes its value from data and scopedPrompter
  // points at prompter. Destruction runs in reverse, so the variable is dealt with before its
  // folder goes.
  TempDir data{"tw-update"};
  ScopedEnv dataEnv{"TAPEWARDEN_DATA", data.Path()};
  TGfsTestServer server;
  TScriptedPrompter prompter;
  TScopedPrompter scopedPrompter{&prompter};
  TFakeProducts products;
  TFakePackageLauncher launcher;
  std::shared_ptr<TGfsMemoryDebugSink> log = std::make_shared<TGfsMemoryDebugSink>();
  std::string package;
  std::vector<std::string> statuses;
  int doneEvents = 0;
  int endings = 0;
  // A test sets this together with TGfsFault::Stall; Check then holds atDialog back until the
  // server has stopped in mid-transfer.
  bool stalled = false;
};

// With "2.1-1" on both sides the check ends after a single request for the properties, so there is
// no question, no package file and no launch, but the done event still comes once.
TEST_F(UpdateModTest, EqualVersionsReportUpToDateWithoutADownload) {
  OfferPackage(server, package, PackageProperties("2.1-1"), RsaKey().Sign(package));
  products.Versions["tapewarden"] = "2.1-1";
  auto m = Module();
  Check(*m);
  EXPECT_EQ(statuses, std::vector<std::string>{kUpToDate});
  EXPECT_EQ(doneEvents, 1);
  EXPECT_EQ(products.Asked, std::vector<std::string>{"tapewarden"});
  EXPECT_TRUE(prompter.Texts().empty());
  const auto gets = server.Requests("get");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].Values, (std::vector<std::string>{kPackageUri, "PropertiesOnly=1"}));
  EXPECT_TRUE(launcher.Launches.empty());
  EXPECT_FALSE(FileExists(m->UpdateLocalPath()));
  // The local path repeats the package's path on the server below the Settings folder of the data
  // folder.
  EXPECT_EQ(m->UpdateLocalPath(), data.Path() + "/Gazetrix4/System/Settings/_dynupdate/QUVSentrovaServer64-Demo.msi");
}

// Runs the whole update once for each kind of key. The rounds share one fixture, so the launches,
// prompts, endings and requests are cleared between them.
TEST_F(UpdateModTest, ANewerSignedPackageIsDownloadedThroughTheDialogAndHandedOverWithItsFile) {
  // Comparing addresses is enough to tell the keys apart, since each accessor returns the same
  // static object on every call.
  for (const TSigningKey* key : {&RsaKey(), &Ed25519Key()}) {
    SCOPED_TRACE(key == &RsaKey() ? "RSA" : "Ed25519");
    launcher.Launches.clear();
    prompter.Clear();
    endings = 0;
    OfferPackage(server, package, PackageProperties("2.2-1"), key->Sign(package));
    products.Versions["tapewarden"] = "2.1-1";
    // Blocks: only the package is long enough to reach the stall.
    server.SetDownloadMode(TGfsDownloadMode::Blocked, 32768);
    // The stall comes at byte 100000 of 200000, which keeps the dialog up half-way through until
    // the callback releases it.
    server.SetFault(TGfsFault::Stall, 100000);
    stalled = true;
    auto m = Module();
    // The two rounds also cover both accepted forms of the key: PEM text for RSA and the bare
    // Base64 line for Ed25519.
    m->SigningKey = key == &RsaKey() ? key->PublicPem() : key->PublicBase64();
    std::string comment, title;
    QRect place;
    int bar = -1;
    // The values are copied out here and compared after Check, when the dialog is no longer up.
    // The release comes last, because the download may finish as soon as it is given.
    Check(*m, [&](TExecuteCommandDlg& dlg) {
      comment = dlg.CommentLabel->text().toStdString();
      title = dlg.windowTitle().toStdString();
      place = QRect(dlg.pos(), dlg.size());
      // Lets queued events run first, so that the bar and the screenshot show the progress
      // reported so far.
      QApplication::processEvents();
      bar = dlg.ProgressBar1->value();
      if (key == &RsaKey()) SaveScreenshot(dlg, "TrialbenchDownloadingUpdate", TW_SCREENSHOT_DIR);
      server.ReleaseStalls();
    });
    server.SetFault(TGfsFault::None);
    EXPECT_EQ(prompter.Texts(), std::vector<std::string>{kQuestion});
    EXPECT_EQ(title, "Downloading Update");
    EXPECT_EQ(comment, "Downloading...");
    // The dialog stands at a fixed offset from the cursor, which Module() puts at (300, 200): 300
    // + 4 = 304 and 200 + 25 = 225.
    EXPECT_EQ(place.x(), 304);
    EXPECT_EQ(place.y(), 225);
    EXPECT_EQ(place.width(), 392);
    EXPECT_EQ(place.height(), 150);
    // The start value of -1 would remain if the callback had not read the bar.
    EXPECT_GE(bar, 0);
    ASSERT_EQ(launcher.Launches.size(), 1u);
    const auto& l = launcher.Launches[0];
    EXPECT_EQ(l.Path, m->UpdateLocalPath());
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 200000-byte strings; the
    // message gives the length instead.
    EXPECT_TRUE(l.Bytes == package) << "the launcher got " << l.Bytes.size() << " bytes";
    EXPECT_TRUE(l.SameFile);
    EXPECT_EQ(l.Mode, 0600u);
    EXPECT_EQ(endings, 1) << "the application ends once the installer runs";
    struct stat st {};
    ASSERT_EQ(::stat(m->UpdateLocalPath().c_str(), &st), 0);
    // The Modified property counts days, with the fraction as the time of day, and 25569 is the
    // day on which Unix time starts. So 45001.25 - 25569 = 19432.25 days, times 86400 gives
    // 1678946400 seconds.
    EXPECT_EQ(st.st_mtime, (45001.25 - 25569) * 86400) << "the package keeps the server's modified time";
    ASSERT_EQ(::stat(ExtractFileDir(m->UpdateLocalPath()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The download went through the status dialog: connect, package, signature.
    const auto gets = server.Requests("get");
    // The first of the three is the property request that precedes the question; the package and
    // then its signature follow.
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(gets[1].Values, std::vector<std::string>{kPackageUri});
    EXPECT_EQ(gets[2].Values, std::vector<std::string>{std::string(kPackageUri) + ".sig"});
    server.ClearRequests();
  }
}

// The same version is already installed, so a check would stop at "up to date". InstallUpdate must
// neither ask the product layer nor the user, and still hand the package over.
TEST_F(UpdateModTest, AFirstTimeInstallNeitherComparesNorAsks) {
  OfferPackage(server, package, PackageProperties("2.1-1"), RsaKey().Sign(package));
  products.Versions["tapewarden"] = "2.1-1";
  auto m = Module();
  m->InstallUpdate();
  EXPECT_EQ(m->OpType(), TOpType::Nc_FirstTime);
  ASSERT_TRUE(PumpUntil([&] { return m->Idle(); }, 60000));
  EXPECT_TRUE(prompter.Texts().empty());
  EXPECT_TRUE(products.Asked.empty());
  ASSERT_EQ(launcher.Launches.size(), 1u);
  EXPECT_TRUE(launcher.Launches[0].Bytes == package);
  EXPECT_EQ(endings, 1);
}

TEST_F(UpdateModTest, AnsweringNoLeavesNoPackageFile) {
  OfferPackage(server, package, PackageProperties("2.2-1"), RsaKey().Sign(package));
  // The other tests script no answer and their updates go ahead, so the No has to be queued here.
  // No version is set in products either, so the installed version is empty and differs from
  // "2.2-1".
  prompter.Reply(mrNo);
  auto m = Module();
  Check(*m);
  EXPECT_EQ(prompter.Texts(), std::vector<std::string>{kQuestion}) << "a product not installed is offered the update";
  EXPECT_EQ(doneEvents, 1);
  EXPECT_FALSE(FileExists(m->UpdateLocalPath()));
  EXPECT_TRUE(launcher.Launches.empty());
  // The one request is for the properties; the package itself is not requested before the user
  // agrees.
  EXPECT_EQ(server.Requests("get").size(), 1u);
}

TEST_F(UpdateModTest, UnsignedBadlySignedAndTruncatedPackagesAreRefused) {
  // Differs from the package in one byte and keeps its length: byte 1000 is 154 in the package and
  // 'X' is 88.
  const std::string tampered = package.substr(0, 1000) + "X" + package.substr(1001);
  // The message is the second prompt of each round, after the question whether to update.
  struct Case {
    const char* what;
    std::string signature;
    std::string signingKey;
    TGfsFault fault;
    const char* message;
  } cases[] = {
      {"unsigned", "", RsaKey().PublicPem(), TGfsFault::None,
       "The update was not installed: its signature could not be downloaded (404 not found)."},
      {"signed with another key", OtherRsaKey().Sign(package), RsaKey().PublicPem(), TGfsFault::None,
       "The update was not installed: The signature of the update package does not match it."},
      {"signature of other bytes", RsaKey().Sign(tampered), RsaKey().PublicPem(), TGfsFault::None,
       "The update was not installed: The signature of the update package does not match it."},
      {"signature cut short", RsaKey().Sign(package).substr(0, 100), RsaKey().PublicPem(), TGfsFault::None,
       "The update was not installed: The signature of the update package does not match it."},
      {"truncated download", RsaKey().Sign(package), RsaKey().PublicPem(), TGfsFault::EarlyEnd,
       "Unable to download the entire file from the server!"},
      {"no key set", RsaKey().Sign(package), "", TGfsFault::None,
       "The update was not installed: No key for checking update packages is set."},
      {"a key that is none", RsaKey().Sign(package), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       TGfsFault::None, "The update was not installed: The key for checking update packages cannot be read."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prompter.Clear();
    // An empty signature makes OfferPackage remove the .sig file, so the unsigned case cannot find
    // one left on the server.
    OfferPackage(server, package, PackageProperties("2.2-1"), c.signature);
    // The offset matters to the truncated case, which ends after 50000 of the 200000 bytes.
    server.SetFault(c.fault, 50000);
    auto m = Module();
    // Replaces the RSA key that Module() has set, and so must come before the check starts.
    m->SigningKey = c.signingKey;
    Check(*m);
    server.SetFault(TGfsFault::None);
    // This is an ASSERT because the next line reads the second element.
    ASSERT_EQ(prompter.Texts().size(), 2u);
    EXPECT_EQ(prompter.Texts()[1], c.message);
    EXPECT_TRUE(launcher.Launches.empty());
    EXPECT_EQ(endings, 0);
    EXPECT_FALSE(FileExists(m->UpdateLocalPath())) << "a refused package is not kept";
  }
  // A signature file too large to be one is not taken in.
  prompter.Clear();
  // The size limit shows up as a failed write to the local file, which is why the expected message
  // speaks of writing and not of a signature.
  OfferPackage(server, package, PackageProperties("2.2-1"), std::string(100000, 's'));
  auto m = Module();
  Check(*m);
  ASSERT_EQ(prompter.Texts().size(), 2u);
  EXPECT_EQ(prompter.Texts()[1],
            "The update was not installed: its signature could not be downloaded (Unable to write the downloaded data "
            "to the local file!).");
  EXPECT_TRUE(launcher.Launches.empty());
}

// Each of these packages carries a good signature, yet the check ends at the properties: one
// status, one debug line, no question and no look at the installed products.
TEST_F(UpdateModTest, MissingOrBadProductFactsAreReportedAndLogged) {
  struct Case {
    const char* what;
    std::vector<std::string> properties;
    const char* problem;
  } cases[] = {
      // Before, an empty version matched the product that is not installed.
      {"no version", {"ProductCode=tapewarden"}, "The update package names no product version."},
      {"empty version", {"ProductCode=tapewarden", "ProductVersion="}, "The update package names no product version."},
      {"no product code", {"ProductVersion=2.2-1"}, "The update package names no product code."},
      {"no package name", {"ProductCode={8F3A-11}", "ProductVersion=2.2-1"},
       "The product code \"{8F3A-11}\" of the update package is not a package name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    statuses.clear();
    // A fresh sink starts each round with no lines, and it has to be registered again because the
    // old one would go on receiving them.
    log = std::make_shared<TGfsMemoryDebugSink>();
    SetGfsDebugSink(log);
    OfferPackage(server, package, c.properties, RsaKey().Sign(package));
    auto m = Module();
    Check(*m);
    EXPECT_EQ(statuses, std::vector<std::string>{c.problem});
    EXPECT_EQ(DebugLines(),
              std::vector<std::string>{std::string("UpdateMod.DoneCheckRemoteFile: ") + kPackageUri + " " + c.problem});
    EXPECT_TRUE(prompter.Texts().empty());
    EXPECT_TRUE(products.Asked.empty());
    EXPECT_EQ(server.Requests("get").size(), 1u) << "nothing is downloaded";
    server.ClearRequests();
  }
  // A property request that fails is reported the same way.
  statuses.clear();
  log = std::make_shared<TGfsMemoryDebugSink>();
  SetGfsDebugSink(log);
  // With the package gone the property request itself fails, and the server's answer takes the
  // place of the problem text.
  server.RemoveFile(kPackageUri);
  auto m = Module();
  Check(*m);
  EXPECT_EQ(statuses, std::vector<std::string>{"404 not found"});
  EXPECT_EQ(DebugLines(), std::vector<std::string>{std::string("UpdateMod.DoneCheckRemoteFile: ") + kPackageUri +
                                                   " 404 not found"});
}

// The first set has no times. In the second, "yesterday" is no number, and 1e300 is one but lies
// far beyond any file time. Neither may stop the installation.
TEST_F(UpdateModTest, MissingOrUnreadableTimesKeepTheDownloadsTimesAndInstall) {
  const std::vector<std::vector<std::string>> properties = {
      {"ProductCode=tapewarden", "ProductVersion=2.2-1"},
      {"ProductCode=tapewarden", "ProductVersion=2.2-1", "Created=yesterday", "Modified=1e300"},
  };
  for (const auto& p : properties) {
    launcher.Launches.clear();
    OfferPackage(server, package, p, RsaKey().Sign(package));
    auto m = Module();
    const time_t before = ::time(nullptr);
    Check(*m);
    ASSERT_EQ(launcher.Launches.size(), 1u) << p.size();
    struct stat st {};
    ASSERT_EQ(::stat(m->UpdateLocalPath().c_str(), &st), 0);
    // The file keeps the time of its download; one second is allowed for the rounding of file
    // times.
    EXPECT_GE(st.st_mtime, before - 1);
  }
}

// The cancel button is clicked while the server holds the transfer at byte 100000, so a partly
// received package exists to be given up. The stall is released only after the check has ended.
TEST_F(UpdateModTest, CancelEndsTheDownloadWithRequestWasCanceled) {
  OfferPackage(server, package, PackageProperties("2.2-1"), RsaKey().Sign(package));
  server.SetFault(TGfsFault::Stall, 100000);
  stalled = true;
  auto m = Module();
  Check(*m, [&](TExecuteCommandDlg& dlg) { dlg.BitBtn1->click(); });
  server.ReleaseStalls();
  ASSERT_EQ(prompter.Texts().size(), 2u);
  EXPECT_EQ(prompter.Texts()[1], "Request was canceled.");
  EXPECT_TRUE(launcher.Launches.empty());
  EXPECT_FALSE(FileExists(m->UpdateLocalPath()));
}

// A share that sends a line without end, or drips its replies, ends the
// check with a message, within the connector's time-out, and the check
// takes no more memory than a line may hold and a few megabytes (the share
// that Trialbench once let take a gigabyte).
TEST_F(UpdateModTest, AHostileShareEndsTheCheckWithAMessage) {
  OfferPackage(server, package, PackageProperties("2.2-1"), RsaKey().Sign(package));
  // At one byte every 500 ms the line is never silent for two seconds, so only the limit on the
  // whole exchange can end the drip row, after about four bytes.
  server.SetDripInterval(500);
  // The verb decides where the check breaks off: "user" fails before any property is asked for,
  // "get" fails in the property request.
  const struct {
    const char* name;
    const char* verb;
    TGfsHostile hostile;
    std::string message;
    bool asStatus;  // the properties' failures are a status and a debug line, the others a message box
  } rows[] = {
      {"a first line without end", "user", TGfsHostile::EndlessLine, GfsLineTooLongText(), false},
      {"a property line without end", "get", TGfsHostile::EndlessProperty, GfsLineTooLongText(), true},
      {"a byte every half second", "user", TGfsHostile::Drip, "No responce from the remote computer!", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    prompter.Clear();
    statuses.clear();
    log = std::make_shared<TGfsMemoryDebugSink>();
    SetGfsDebugSink(log);
    server.SetHostileReply(r.verb, r.hostile);
    auto m = Module();
    // Each wait gives up after two seconds of silence, each exchange after two seconds in all.
    m->Connector().SetDataTimeOut(2);
    std::string why;
    // Only the check is measured. A negative result means that no figure could be had, and why
    // then holds the reason.
    const int64_t growth = PeakMemoryGrowth([&] { Check(*m); }, &why);
    ASSERT_GE(growth, 0) << why;
    // The margin: the threads and buffers of both ends, and what a sanitizer build keeps of freed memory.
    EXPECT_LE(growth, int64_t(kGfsMaxLineLength) + (8 << 20)) << "the check took " << growth << " bytes";
    if (r.asStatus) {
      EXPECT_EQ(statuses, std::vector<std::string>{r.message});
      EXPECT_EQ(DebugLines(), std::vector<std::string>{std::string("UpdateMod.DoneCheckRemoteFile: ") + kPackageUri +
                                                       " " + r.message});
      EXPECT_TRUE(prompter.Texts().empty());
    } else {
      EXPECT_EQ(prompter.Texts(), std::vector<std::string>{r.message});
      EXPECT_TRUE(statuses.empty());
    }
    // The server's side may notice the closed connection later than the module does, so this
    // waits. An abandoned reply shows that the check ended before the share was done sending.
    EXPECT_TRUE(WaitUntil([&] { return server.AbandonedReplies() > 0; }, 30000)) << "the share had finished its reply";
    EXPECT_TRUE(launcher.Launches.empty());
    // The setting belongs to the verb. Left in place, the first row's "user" reply would stop the
    // second row before it reached its "get".
    server.SetHostileReply(r.verb, TGfsHostile::None);
  }
}

// Four checks in one fixture, each with a module of its own; the recorded prompts or statuses are
// cleared where the next part compares them.
TEST_F(UpdateModTest, WhatEndsACheckEarly) {
  // No application name: only the status message.
  auto m = Module();
  m->SetUpdateApplicationName("");
  m->CheckForUpdates();
  EXPECT_EQ(statuses, std::vector<std::string>{"Application Name MUST be set!"});
  EXPECT_TRUE(m->Idle());
  EXPECT_EQ(server.ConnectionCount(), 0u);

  // No server: the connect error in a message box.
  statuses.clear();
  auto lost = Module();
  // Port 1 of the local machine normally has no listener, so the connection is refused at once and
  // the test server is not involved.
  lost->Connector().SetAddress("127.0.0.1:1");
  Check(*lost);
  EXPECT_EQ(prompter.Texts(), std::vector<std::string>{"Unable to connect to the remote computer!"});
  EXPECT_TRUE(statuses.empty());

  // The update folder is a link: nothing is written through it.
  prompter.Clear();
  OfferPackage(server, package, PackageProperties("2.2-1"), RsaKey().Sign(package));
  auto linked = Module();
  const std::string folder = data.Path() + "/Gazetrix4/System/Settings/_dynupdate";
  ASSERT_TRUE(ForceDirectories(data.File("elsewhere")));
  ::rmdir(folder.c_str());
  ASSERT_TRUE(ForceDirectories(ExtractFileDir(folder)));
  // The link can only be made if nothing has its name, so an empty folder left there is removed
  // first and just the parent is created. That rmdir may fail because there is no such folder yet,
  // and its result is ignored.
  ASSERT_EQ(::symlink(data.File("elsewhere").c_str(), folder.c_str()), 0);
  Check(*linked);
  ASSERT_EQ(prompter.Texts().size(), 2u);
  EXPECT_EQ(prompter.Texts()[1], "The update folder \"" + folder + "\" cannot be used: it is a link.");
  EXPECT_TRUE(launcher.Launches.empty());
  // The two earlier parts sent this server no "get", so the count covers this check alone: the
  // properties were read and the download was never requested.
  EXPECT_EQ(server.Requests("get").size(), 1u);

  // A launcher that cannot start the installer: the application stays.
  ::unlink(folder.c_str());
  prompter.Clear();
  // A set Refusal makes the fake launcher return false with this text. It still records the
  // launch, so the test looks at the message and at endings, which must stay 0.
  launcher.Refusal = "dpkg is missing";
  auto refused = Module();
  Check(*refused);
  ASSERT_EQ(prompter.Texts().size(), 2u);
  EXPECT_EQ(prompter.Texts()[1], "The update could not be started: dpkg is missing");
  EXPECT_EQ(endings, 0);
}

}  // namespace
}  // namespace tw
