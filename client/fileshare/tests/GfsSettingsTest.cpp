/*
 * Checks that the process-wide connection settings are carried onto a connector in full, with an
 * empty port replaced by 87, and that the shared page list finds its pages by name. Both are
 * global state, so the tests put the settings back and empty the list when done.
 */
#include "client/fileshare/GfsSettings.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(GfsSettingsTest, ApplyConnectionSettings) {
  struct Case {
    const char* name;
    TGfsConnectionSettings settings;
    const char* address;
  } cases[] = {
      {"all empty", {}, ":87"},
      {"host and port", {"news", "pw", "files.example", "2000", "", false, false, 1001}, "files.example:2000"},
      {"name@host, TLS", {"news", "pw", "site7@files.example", "", "/etc/ca.pem", true, true, 1234},
       "site7@files.example:87"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetGfsConnectionSettings(c.settings);
    TGfsConnector conn(60);
    // A class that no row uses, so the check below fails if applying the settings leaves the
    // connector's own value in place.
    conn.SetClientClass(5);
    ApplyConnectionSettings(conn);
    EXPECT_EQ(conn.Address(), c.address);
    EXPECT_EQ(conn.UserId(), c.settings.UserId);
    EXPECT_EQ(conn.Password(), c.settings.Password);
    EXPECT_EQ(conn.UseSSL(), c.settings.UseTLS);
    EXPECT_EQ(conn.VerifyCert(), c.settings.VerifyCert);
    EXPECT_EQ(conn.CACertFile(), c.settings.CAFile);
    EXPECT_EQ(conn.ClientClass(), c.settings.ClientClass);
    EXPECT_EQ(GetClientClass(), c.settings.ClientClass);
    // An empty port setting has become "87".
    EXPECT_EQ(GfsConnectionSettings().ServerPort, c.settings.ServerPort.empty() ? "87" : c.settings.ServerPort);
  }
  ResetGfsConnectionSettings();
  // The last row left 1234, so 1001 can only come from the reset.
  EXPECT_EQ(GetClientClass(), 1001);
}

TEST(GfsSettingsTest, ProcessWidePageList) {
  auto page = std::make_unique<TGxKeyValueSections>();
  page->WriteString("Server", "Host", "files.example");
  // The list takes over the page, and the local pointer is empty afterwards. Names match without
  // regard to case: added as Main, found as MAIN.
  GfsPageList().Add("Main", std::move(page));
  EXPECT_EQ(GfsPageList().fGetPageByName("MAIN")->ReadString("Server", "Host", ""), "files.example");
  GfsPageList().Clear();
  EXPECT_EQ(GfsPageList().Count(), 0);
}

}  // namespace
}  // namespace tw
