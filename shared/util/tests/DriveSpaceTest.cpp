/*
 * Checks the free-space query of a volume and the two ways its serial number is reached: from a
 * path, and from a file-system id and machine id given as fixed inputs. The path tests work on a
 * temporary folder and compare relations, since sizes and serials differ between machines.
 */
#include "shared/util/DriveSpace.h"

#include <gtest/gtest.h>

#include "core/testing/TempDir.h"

namespace tw {
namespace {

TEST(DriveSpaceTest, ReportsTheVolumeOfAFolderAndZeroForAMissingOne) {
  testing::TempDir dir("tw-drive");
  uint64_t total = 1, free = 1;
  EXPECT_TRUE(GetDriveSpace(dir.Path(), total, free));
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);
  // Both outputs start at 7, so the zeros below show that the failing call writes them.
  total = free = 7;
  EXPECT_FALSE(GetDriveSpace(dir.Path() + "/missing", total, free));
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(free, 0u);
}

TEST(DriveSpaceTest, VolumeSerialIsStableAndCoversPathsThatDoNotExistYet) {
  testing::TempDir dir("tw-serial");
  const uint32_t serial = GetVolumeSerialNumber(dir.Path());
  EXPECT_EQ(GetVolumeSerialNumber(dir.Path() + "/"), serial);
  EXPECT_EQ(GetVolumeSerialNumber(dir.Path() + "/not/yet/there"), serial);
  for (const char* bad : {"", "relative/path", "."}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(GetVolumeSerialNumber(bad), EArgumentError);
  }
}

TEST(DriveSpaceTest, VolumeSerialFromIds) {
  // The two halves of a non-zero id combine into 32 bits: 0x11111111 and 0x22222222 give
  // 0x33333333. The machine id counts with its first eight hex digits; five digits give 0.
  struct Case {
    uint64_t fsid;
    const char* machineId;
    uint32_t serial;
  } cases[] = {
      {0x1234567800000000ULL, "", 0x12345678},
      {0x00000000ABCDEF01ULL, "ffffffff", 0xABCDEF01},
      {0x1111111122222222ULL, "", 0x33333333},
      // A volume without an id takes the machine's.
      {0, "4e6eb96fed1d7226ad320f663f499faa\n", 0x4e6eb96f},
      {0, "  DEADBEEF", 0xDEADBEEF},
      {0, "12345", 0},
      {0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machineId);
    EXPECT_EQ(VolumeSerialFromIds(c.fsid, c.machineId), c.serial);
  }
}

}  // namespace
}  // namespace tw
