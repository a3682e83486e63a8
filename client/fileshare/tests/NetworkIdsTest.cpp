/*
 * Pins down what the client sends to identify itself: digests of the account and the request, the
 * signed request line, the parts of a server address and the machine id. Expected values are
 * either fixed digests or are put together again in the test from their parts, so a change to
 * separators, letter case or character width shows up as a mismatch. The machine id tests redirect
 * TMPDIR or replace the process-wide id, and put the earlier state back before they end.
 */
#include "client/fileshare/NetworkIds.h"

#include <gtest/gtest.h>

#include <cctype>

#include "core/TextCodec.h"
#include "core/testing/TempDir.h"
#include "client/fileshare/tests/GfsClientTesting.h"
#include "shared/util/DriveSpace.h"

namespace tw {
namespace {

// The text is UTF-8, and the default build hashes the low byte of each character's code.
// "\xC5\x81" is U+0141, whose low byte 0x41 is "A", so the digest is that of "A"; the classic
// build hashes the two bytes C5 81 instead.
TEST(NetworkIdsTest, DigestsHashOneLowBytePerCharacter) {
  struct Case {
    const char* name;
    std::string digest;
    std::string expected;
  } cases[] = {
      {"golden client hash", CalcClientHash("News", "secret", "gfs"), testing::kNewsHash},
      {"the user id is hashed in lower case", CalcClientHash("nEWS", "secret", "gfs"), testing::kNewsHash},
      {"password and realm as given", CalcClientHash("news", "Secret", "gfs"), Md5Hex("news:gfs:Secret")},
      {"empty user id", CalcClientHash("", "secret", "gfs"), "4235457755b84657fc7d6b5b3e1a7a9b"},
      {"empty text gives no digest", Md5HexOfString(""), ""},
      {"U+0141 is the byte 0x41", Md5HexOfString("\xC5\x81"), "7fc56270e7a70fa81a5935b72eacbe29"},
      {"Latin-1 characters are their code", Md5HexOfString("\xC3\xA4"), Md5Hex("\xE4")},
      {"the classic build hashes the text's bytes", Md5HexOfString("\xC5\x81", nullptr, TGfsProfile::Classic),
       "892e100e17e1b1c24bc48b3ee1aaabe0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.digest, c.expected);
  }
}

TEST(NetworkIdsTest, RequestSignatureAndSignedLine) {
  const std::string request = R"(ping "MACHINE 1","1001")";
  // One stream serves every digest in turn.
  TMd5Stream md5;
  // The digest is computed with the same stream that the next two calls use, so state left over
  // from one digest would spoil the following one.
  EXPECT_EQ(Md5HexOfString(request, &md5), "6b6ad09d55de15b166e00afd9ed838ca");
  EXPECT_EQ(CalcRequestSignature(testing::kNewsHash, "tok", "6b6ad09d55de15b166e00afd9ed838ca", 1, &md5),
            "dbced42552eff6dee58512d8395ba384");
  EXPECT_EQ(SignRequest(testing::kNewsHash, "tok", request, 1, &md5),
            "1:dbced42552eff6dee58512d8395ba384:" + request);
  // Without a stream the result must be the same as with a shared one.
  EXPECT_EQ(SignRequest(testing::kNewsHash, "tok", request, 1), "1:dbced42552eff6dee58512d8395ba384:" + request);
}

TEST(NetworkIdsTest, ParseUserHostPort) {
  struct Case {
    const char* address;
    const char *user, *host, *port;
  } cases[] = {
      {"news@host1:2000", "news", "host1", "2000"},
      {"host1", "", "host1", "87"},
      {"@host1", "", "host1", "87"},
      {" news @ host1 : 2000 ", "news", "host1", "2000"},
      {"host1:2000:3000", "", "host1", "2000:3000"},
      {"a@b@c:1", "a", "b@c", "1"},
      {"", "", "", "87"},
      {":87", "", "", "87"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // The outputs start as "x" so that a part missing from the address is seen to be overwritten,
    // with "" or the default port, and not merely left alone.
    std::string user = "x", host = "x", port = "x";
    ParseUserHostPort(c.address, user, host, port);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(NetworkIdsTest, MachineIdIsTheNameAndTheDigestOfItsVolume) {
  const std::string name = ComputerNameStr();
  EXPECT_EQ(name.find('.'), std::string::npos);
  testing::TempDir dir("tw-machine");
  {
    testing::ScopedEnv tmp("TMPDIR", dir.Path());
    uint64_t total = 0, free = 0;
    ASSERT_TRUE(GetDriveSpace(dir.Path(), total, free));
    char serial[16];
    // The serial enters the digest as eight upper-case hex digits with leading zeros; a shorter
    // form would give another id.
    std::snprintf(serial, sizeof serial, "%08X", GetVolumeSerialNumber(dir.Path()));
    const std::string id = BuildMachineId();
    EXPECT_EQ(id, name + " " + AsciiUpper(Md5Hex(name + ":" + serial + ":" + std::to_string(total))));
    EXPECT_EQ(BuildMachineId(), id);  // stable
  }
  {
    // A temporary folder that does not exist has no size.
    testing::ScopedEnv tmp("TMPDIR", dir.Path() + "/missing");
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08X", GetVolumeSerialNumber(dir.Path()));
    // The size falls to 0 while the serial is still the one of the existing folder's volume.
    EXPECT_EQ(BuildMachineId(), name + " " + AsciiUpper(Md5Hex(name + ":" + serial + ":0")));
  }
}

TEST(NetworkIdsTest, SetMachineIdReplacesTheProcessWideId) {
  const std::string built = GetMachineId();
  // Stops before the id is changed: an empty id is ignored by SetMachineId, so it could not be
  // restored at the end.
  ASSERT_FALSE(built.empty());
  SetMachineId("");
  EXPECT_EQ(GetMachineId(), built);
  SetMachineId("Desk7 0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(GetMachineId(), "Desk7 0123456789ABCDEF0123456789ABCDEF");
  // The classic build keeps at most 255 characters of it.
  SetMachineId(std::string(300, 'x'), TGfsProfile::Classic);
  EXPECT_EQ(GetMachineId(), std::string(255, 'x'));
  // The id outlives this test, so later tests in the process need the built one back.
  SetMachineId(built);
}

}  // namespace
}  // namespace tw
