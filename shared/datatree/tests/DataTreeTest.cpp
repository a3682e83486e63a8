/*
 * Checks the folder and file names built below the data folder by comparing each with its literal
 * path.
 */
#include "shared/datatree/DataTree.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// The data folder gives the same names with or without its trailing slash, and an empty one gives
// relative names. Spool files take a zero-based group: 7 covers channels 15 and 16.
TEST(DataTreeTest, NamesBelowTheDataFolder) {
  struct Row {
    std::string Got, Want;
  } rows[] = {
      {SpoolFolder("/d"), "/d/Spool/"},
      {SpoolFileName("/d/", 0), "/d/Spool/Channels_1_2.qal"},
      {SpoolFileName("/d", 7), "/d/Spool/Channels_15_16.qal"},
      {ArchiveDatabaseFolder("/d/"), "/d/Data/DB/"},
      {ArchiveDatabaseFileName("/d", 16), "/d/Data/DB/Channel(16).gal"},
      {ArchiveClipFolder("/d/", 3), "/d/Data/Channel(3)/"},
      {MasterImageFolder("/d"), "/d/Images/Masters/"},
      {ServerImageFileName("/d/", 2), "/d/Images/Server/ChannelImage(2).jpg"},
      // Channel numbers from a request may be anything an int holds.
      {ServerImageFileName("/d", int64_t{2147483647} + 1), "/d/Images/Server/ChannelImage(2147483648).jpg"},
      {SpoolFolder(""), "Spool/"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.Got, r.Want);
}

}  // namespace
}  // namespace tw
