// The launcher's pieces below its windows: package names and installed
// versions, the package launcher, signatures, the private update folder,
// the settings, and the debug log behind GfsDebugWrite.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/TextCodec.h"
#include "client/fileshare/GfsGlobals.h"
#include "trialbench/app/LauncherLog.h"
#include "trialbench/app/LauncherSettings.h"
#include "trialbench/app/UpdateMod.h"
#include "trialbench/app/UpdateSignature.h"
#include "trialbench/app/tests/LauncherTesting.h"
#include "trialbench/testing/WireTestSupport.h"
#include "platform/store/RegistryStore.h"
#include "platform/time/DateFormat.h"
#include "platform/time/FakeClock.h"

namespace tw {
namespace {

using namespace testing;

// Checks the parts that find an installed package version, verify and start an update package,
// prepare its folder, and keep settings and logs. Most tests work on real files in a temporary
// folder, while a scripted runner and a small shell script take the place of the package tools
// where exact output matters. The update parts share an open descriptor as their handle on the
// package, so what was verified is what gets installed even if the name changes hands. Failures
// are reported through a false, empty or -1 result, mostly with a message whose exact text is
// compared.
TEST(InstalledProductsTest, PackageNames) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"tapewarden", true}, {"libc6", true},        {"g++", true},      {"lib64-x.y+z", true}, {"0ad", true},
      {"a", false},         {"", false},           {"Tapewarden", false}, {"-rf", false},     {".hidden", false},
      {"tape warden", false}, {"tape*", false},   {"pkg:amd64", false}, {"{8F3A-11}", false}, {"a/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDebianPackageName(c.name), c.valid) << c.name;
}

TEST(InstalledProductsTest, TheVersionIsTheInstalledPackagesOnly) {
  // Returns the Output and Code set below instead of starting a program, and records the arguments
  // of each run in Calls.
  TScriptedRunner runner;
  TDpkgInstalledProducts products(&runner);
  struct Case {
    const char* what;
    std::string output;
    int code;
    const char* version;
  } cases[] = {
      {"installed", "installed\t2.1-1\n", 0, "2.1-1"},
      {"only its configuration is left", "config-files\t2.0-3\n", 0, ""},
      {"half installed", "half-installed\t2.1-1\n", 0, ""},
      {"one of two architectures", "not-installed\t\ninstalled\t2.1-1+b1\n", 0, "2.1-1+b1"},
      {"unknown package", "dpkg-query: no packages found matching tapewarden\n", 1, ""},
  };
  // The status must be exactly "installed": "half-installed" ends in the same word and still gives
  // no version. Lines are looked at one by one, so the not-installed architecture with its empty
  // version is passed over and 2.1-1+b1 from the second line is returned.
  for (const Case& c : cases) {
    runner.Output = c.output;
    runner.Code = c.code;
    EXPECT_EQ(products.InstalledVersion("tapewarden"), c.version) << c.what;
  }
  // The "--" ends the options, so the name after it cannot be read as one. The doubled backslashes
  // hand \t and \n to dpkg-query as written, and it turns them into the tab and line end that the
  // outputs above contain.
  EXPECT_EQ(runner.Calls.back(), (std::vector<std::string>{"/usr/bin/dpkg-query", "-W",
                                                            "--showformat=${db:Status-Status}\\t${Version}\\n", "--",
                                                            "tapewarden"}));
  // A code that is no package name never reaches the program.
  runner.Calls.clear();
  // Both fail the package name rule. As arguments, the first looks like an option and the second
  // is a pattern that matches many packages.
  EXPECT_EQ(products.InstalledVersion("--admindir=/tmp"), "");
  EXPECT_EQ(products.InstalledVersion("*"), "");
  EXPECT_TRUE(runner.Calls.empty());

  // The real query on this machine: dpkg itself is installed.
  if (!HaveProgram("dpkg-query")) GTEST_SKIP() << "dpkg-query is needed";
  // Built without a runner, this one queries the machine itself. The skip above ends only this
  // last part, after the scripted checks have run.
  TDpkgInstalledProducts real;
  std::string version;
  // This format has no line end, so the output can be compared with the version as it is.
  ASSERT_EQ(RunProgram({"dpkg-query", "-W", "-f=${Version}", "dpkg"}, &version), 0);
  EXPECT_EQ(real.InstalledVersion("dpkg"), version);
  EXPECT_EQ(real.InstalledVersion("no-such-package-tw"), "");
}

TEST(PackageLauncherTest, TheInstallerReadsTheHandedOverFileInItsFolder) {
  TempDir dir("tw-pkglaunch");
  // A stand-in for dpkg: its arguments, its folder and what the descriptor path reads.
  const std::string dpkg = dir.File("dpkg");
  // The braces send the whole output through one redirection. The bare echo ends the line after
  // the package bytes, which have no line end of their own, and "done" tells the polling loop that
  // the report is complete.
  WriteFile(dpkg, "#!/bin/sh\n{ echo \"$1 $2\"; pwd; cat \"$3\"; echo; echo done; } > " + dir.File("report") + "\n");
  ::chmod(dpkg.c_str(), 0755);
  const std::string package = dir.File("QUVSentrovaServer64-Demo.msi");
  WriteFile(package, "checked bytes");
  // With O_CLOEXEC the descriptor would close when another program starts, so the launcher has to
  // pass it on to the installer deliberately.
  const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The name is given to other bytes once the descriptor is open: the installer still reads the checked ones.
  ASSERT_EQ(::rename(package.c_str(), dir.File("old").c_str()), 0);
  // A descriptor follows the file and not its name: it still reads "checked bytes" from the
  // renamed file, while the package path now leads to these.
  WriteFile(package, "other bytes");

  TDpkgPackageLauncher launcher(dpkg);
  // /proc/self means whichever process opens the path, so the number has to be valid in the
  // installer and in the cat it starts, not just here.
  EXPECT_EQ(launcher.Argv(fd), (std::vector<std::string>{dpkg, "-i", "--", "/proc/self/fd/" + std::to_string(fd)}));
  std::string error;
  // Launch does not wait for the installer to finish, hence the polling below. The descriptor is
  // closed straight afterwards, so the child must hold its own copy.
  ASSERT_TRUE(launcher.Launch(fd, package, &error)) << error;
  ::close(fd);
  std::string report;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for the closing "done" line, for at most 20 seconds. On a timeout the comparison below
  // fails and prints whatever had been written.
  while (report.find("done\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The report may not exist yet on the first rounds, which counts as empty text.
    report = ReadWholeFile(dir.File("report")).value_or("");
  }
  // The second line is the working folder, which must be the one holding the package and not the
  // folder the test was started in.
  EXPECT_EQ(report, "-i --\n" + dir.Path() + "\nchecked bytes\ndone\n");
  EXPECT_TRUE(FileExists(package + ".log"));

  TDpkgPackageLauncher missing(dir.File("no-dpkg"));
  const int again = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  // A program that cannot be started is reported by Launch itself, with its path in the message.
  EXPECT_FALSE(missing.Launch(again, package, &error));
  EXPECT_NE(error.find("no-dpkg"), std::string::npos) << error;
  ::close(again);
}

TEST(UpdateSignatureTest, SignaturesOfEveryKeyKindAndWhatIsRefused) {
  TempDir dir("tw-sig");
  const std::string bytes = std::string(200000, 'p') + "end";
  WriteFile(dir.File("pkg"), bytes);
  // One descriptor serves all the cases, so each check has to read from the start of the file
  // wherever the previous one stopped.
  const int fd = ::open(dir.File("pkg").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* what;
    std::string signature;
    std::string key;
    const char* error;  // "" when it holds
  } cases[] = {
      {"RSA, PEM key", RsaKey().Sign(bytes), RsaKey().PublicPem(), ""},
      {"RSA, Base64 key", RsaKey().Sign(bytes), RsaKey().PublicBase64(), ""},
      {"Ed25519", Ed25519Key().Sign(bytes), Ed25519Key().PublicPem(), ""},
      {"another key", OtherRsaKey().Sign(bytes), RsaKey().PublicPem(),
       "The signature of the update package does not match it."},
      {"other bytes", RsaKey().Sign(bytes + "x"), RsaKey().PublicPem(),
       "The signature of the update package does not match it."},
      {"Ed25519 signature, RSA key", Ed25519Key().Sign(bytes), RsaKey().PublicPem(),
       "The signature of the update package does not match it."},
      {"no signature", "", RsaKey().PublicPem(), "The update package is not signed."},
      {"no key", RsaKey().Sign(bytes), "", "No key for checking update packages is set."},
      {"garbage key", RsaKey().Sign(bytes), "not a key", "The key for checking update packages cannot be read."},
  };
  for (const Case& c : cases) {
    std::string error;
    // A case holds exactly when its expected error is empty. A signature of another key kind
    // counts as a mismatch, while a missing signature, a missing key and an unreadable key have
    // messages of their own.
    EXPECT_EQ(VerifyFileSignature(fd, c.signature, c.key, &error), std::string(c.error).empty()) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
  ::close(fd);
}

TEST(PrivateFolderTest, OnlyARealFolderOfThisUserIsUsedAndItIsMadePrivate) {
  TempDir dir("tw-private");
  std::string error;
  // Missing: made, with its parents.
  const std::string made = dir.File("a/b/_dynupdate");
  // The result is an open descriptor that the caller must close, or -1 with the reason in error.
  int fd = OpenPrivateFolder(made, &error);
  ASSERT_GE(fd, 0) << error;
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  // The mask 07777 includes the set-id and sticky bits, so the mode must be 0700 with none of
  // those set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Open to others: closed again.
  ASSERT_EQ(::chmod(made.c_str(), 0777), 0);
  fd = OpenPrivateFolder(made, &error);
  ASSERT_GE(fd, 0) << error;
  ::close(fd);
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_EQ(::symlink(made.c_str(), dir.File("link").c_str()), 0);
  WriteFile(dir.File("file"), "x");
  struct Case {
    std::string folder;
    const char* why;
  } cases[] = {{dir.File("link"), "it is a link."}, {dir.File("file"), "it is not a folder."}};
  // The link leads to the folder accepted above, so it is refused for being a link and not for
  // where it points.
  for (const Case& c : cases) {
    EXPECT_EQ(OpenPrivateFolder(c.folder, &error), -1) << c.folder;
    EXPECT_EQ(error, "The update folder \"" + c.folder + "\" cannot be used: " + c.why);
  }
  // Only root can give a folder to another user, so this case is left out for other accounts.
  if (::geteuid() == 0) {
    // Root does not use a folder that another user could fill.
    const std::string theirs = dir.File("theirs");
    ASSERT_TRUE(ForceDirectories(theirs));
    ASSERT_EQ(::chown(theirs.c_str(), 4321, 4321), 0);
    EXPECT_EQ(OpenPrivateFolder(theirs, &error), -1);
    EXPECT_EQ(error, "The update folder \"" + theirs + "\" cannot be used: it belongs to another user.");
  }
}

TEST(LauncherSettingsTest, TheUpdateShareLivesInAPrivateStore) {
  TempDir dir("tw-launcher-settings");
  const std::string path = dir.File("trialbench-private.txt");
  EXPECT_EQ(LoadUpdateShareSettings(path).Address, "") << "nothing is built in";
  TUpdateShareSettings s;
  s.Address = "updates@share.example:8787";
  s.UserId = "Updates";
  // The equals sign and the line end would break a plain name=value line, so they check that the
  // store brings such text back unchanged. The key in PEM form has several lines as well.
  s.Password = "pkg=secret\n";
  s.UseTLS = true;
  s.VerifyCert = true;
  s.CAFile = "/etc/ca.pem";
  s.SigningKey = RsaKey().PublicPem();
  std::string error;
  ASSERT_TRUE(SaveUpdateShareSettings(s, path, &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string problem;
  const TUpdateShareSettings back = LoadUpdateShareSettings(path, &problem);
  EXPECT_EQ(back.Address, s.Address);
  EXPECT_EQ(back.UserId, s.UserId);
  EXPECT_EQ(back.Password, s.Password);
  EXPECT_TRUE(back.UseTLS);
  EXPECT_TRUE(back.VerifyCert);
  EXPECT_EQ(back.CAFile, s.CAFile);
  EXPECT_EQ(back.SigningKey, s.SigningKey);
  EXPECT_EQ(problem, "");

  // A store others may change is not trusted with the key.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const TUpdateShareSettings open = LoadUpdateShareSettings(path, &problem);
  // Only the key is held back. The other settings still load, and problem tells why the key is
  // missing.
  EXPECT_EQ(open.SigningKey, "");
  EXPECT_EQ(open.Address, s.Address);
  EXPECT_EQ(problem, "The key for checking update packages in " + path +
                         " is not used: others than its owner may change the file.");

  // The support site comes from the machine's registry store.
  const std::string registry = dir.File("registry.txt");
  EXPECT_EQ(LoadSupportSite(registry), "");
  RegistryStore(registry).WriteString(kLauncherRegistryKey, "SupportSite", "https://support.example.net/");
  // The slash at the end is dropped on loading.
  EXPECT_EQ(LoadSupportSite(registry), "https://support.example.net");
}

// The debug log the launcher installs, written through GfsDebugWrite.
TEST(LauncherDebugLogTest, GfsDebugWriteReachesTheStores) {
  FakeClock clock;  // Thursday 2026-01-01 00:00 UTC
  ScopedClock useClock(&clock);
  ScopedTimeZone tz("UTC0");
  ScopedFormatLocale locale("C");
  // 9 * 60 + 30 is 570 minutes, or 34200000 ms, which puts the clock at 09:30. The fixed zone and
  // locale keep the day and time text the same on any machine.
  clock.Advance((9 * 60 + 30) * 60000);
  TempDir dir("tw-launcher-log");
  TWireDebugLogSettings settings;
  settings.LogFolder = dir.File("Log/");
  settings.ProgramName = "trialbench";
  settings.ComputerName = "STUDIO-PC";
  settings.ProductFolderName = "Gazetrix4";
  settings.StoreEntries = 100;
  settings.StoreAverageSize = 512;
  const std::string own = dir.File("Log/trialbench/logfile.gxq"), shared = dir.File("Log/_Global/logfile.gxq");
  auto items = [](const std::string& path) {
    std::string problem;
    auto stored = ReadStore(path, &problem);
    EXPECT_EQ(problem, "") << path;
    return stored;
  };
  {
    // Creating the log makes both store files and routes GfsDebugWrite to them until the end of
    // this block.
    TLauncherDebugLog log(settings);
    ASSERT_TRUE(FileExists(own));
    ASSERT_TRUE(FileExists(shared));
    // A missing pair is made again before the first write.
    ASSERT_TRUE(DeleteFileAt(own));
    ASSERT_TRUE(DeleteFileAt(shared));
    GfsDebugWrite("UpdateMod.DoneCheckRemoteFile: /_dynupdate/x.msi 404 not found");
    // The write above has kind 0, which goes to the program's own store only, yet the shared file
    // is made again too.
    ASSERT_TRUE(FileExists(shared));
    GfsDebugWrite("Service installed", 1, "setup");
    GfsDebugWrite("transfer done", 1);
    // Empty text is still stored as an entry, the fourth one below.
    GfsDebugWrite("");
  }
  // The log is gone by now, so this text is dropped and the program's own store stays at four
  // entries.
  GfsDebugWrite("after shut-down");

  const auto mine = items(own);
  ASSERT_EQ(mine.size(), 4u);
  EXPECT_EQ(mine[0].Body, "UpdateMod.DoneCheckRemoteFile: /_dynupdate/x.msi 404 not found");
  EXPECT_EQ(mine[0].Index.DeptCode, 1);
  EXPECT_EQ(mine[0].Info.Source, "STUDIO-PC");
  EXPECT_EQ(mine[0].Info.Version, "Gazetrix4");
  EXPECT_EQ(mine[1].Info.Source, "setup");
  // The stored code is the kind plus one: kind 0 gives 1 above, kind 1 gives 2 here.
  EXPECT_EQ(mine[1].Index.DeptCode, 2);
  // Without a source argument the entry carries the computer name from the settings.
  EXPECT_EQ(mine[2].Info.Source, "STUDIO-PC");
  EXPECT_EQ(mine[3].Info.KeyWords, "Log Thursday 09-30");
  EXPECT_EQ(mine[3].Body, "");
  const auto all = items(shared);
  ASSERT_EQ(all.size(), 2u) << "kind 1 also goes to the shared store, kind 0 does not";
  EXPECT_EQ(all[0].Body, "Service installed");
  EXPECT_EQ(all[1].Body, "transfer done");
}

TEST(LauncherDebugLogTest, TheProcessLogLivesInTheClientLogFolder) {
  TempDir dir("tw-launcher-folders");
  ScopedEnv data("TAPEWARDEN_DATA", dir.Path());
  // The profile is global, so it is set before the settings are built from it.
  SetGfsGlobalsProfile(TGfsProfile::SetupTool);
  const TWireDebugLogSettings s = LauncherLogSettings();
  // The folder is put together from the data root in the environment, and its closing slash
  // matters because store paths are appended to it.
  EXPECT_EQ(s.LogFolder, dir.Path() + "/Gazetrix4/System/Log/");
  EXPECT_EQ(s.ProgramName, "tw_trialbench_app_tests");
  EXPECT_EQ(s.ComputerName, GetLocalComputerName());
  EXPECT_EQ(s.ProductFolderName, "Gazetrix4");
  EXPECT_EQ(s.StoreEntries, 20000);
  EXPECT_EQ(s.StoreAverageSize, 2048);
}

}  // namespace
}  // namespace tw
