/*
 * Pins reading, writing, seeking and resizing for the memory and file streams, including short
 * reads at the end and two streams open on one file.
 */
#include "core/DataStream.h"

#include <gtest/gtest.h>

#include "core/testing/TempDir.h"

namespace tw {
namespace {

TEST(DataStreamTest, MemoryStreamOverwritesAndGrowsAtThePosition) {
  TMemoryDataStream m;
  EXPECT_EQ(m.Write("abcdef", 6), 6);
  EXPECT_EQ(m.Seek(2, TDataStream::soBeginning), 2);
  // Five bytes from position 2 replace four and add one, giving "abXYZWV", 7 bytes long.
  EXPECT_EQ(m.Write("XYZWV", 5), 5);  // over the end
  EXPECT_EQ(m.GetSize(), 7);
  EXPECT_EQ(m.Seek(-3, TDataStream::soEnd), 4);
  char buf[8] = {};
  EXPECT_EQ(m.Read(buf, 8), 3);
  EXPECT_STREQ(buf, "ZWV");
  EXPECT_EQ(m.Read(buf, 8), 0);
  // The position was 7; shrinking the stream pulls it back to the new end.
  m.SetSize(3);
  EXPECT_EQ(m.GetPosition(), 3);
  EXPECT_EQ(std::string(m.Data().begin(), m.Data().end()), "abX");
}

TEST(DataStreamTest, FileStreamModes) {
  testing::TempDir dir;
  const std::string path = dir.File("clip.mp3");
  try {
    TFileDataStream missing(path, TFileDataStream::fmOpenRead);
    FAIL() << "opened a missing file";
  } catch (const EStreamError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to open the file \"" + path + "\"!");
  }
  {
    TFileDataStream w(path, TFileDataStream::fmCreate);
    EXPECT_EQ(w.Write("0123456789", 10), 10);
    EXPECT_EQ(w.GetSize(), 10);
    EXPECT_EQ(w.GetPosition(), 10);
  }
  // A reader and a writer on one file at the same time, as while a clip is
  // being recorded and served.
  TFileDataStream r(path, TFileDataStream::fmOpenRead);
  TFileDataStream rw(path, TFileDataStream::fmOpenReadWrite);
  rw.Seek(0, TDataStream::soEnd);
  rw.Write("ab", 2);
  EXPECT_EQ(r.GetSize(), 12);
  EXPECT_EQ(r.Seek(8, TDataStream::soBeginning), 8);
  // Zero-filled, so the four bytes read end as a C string.
  char buf[8] = {};
  EXPECT_EQ(r.Read(buf, 8), 4);
  EXPECT_STREQ(buf, "89ab");
  EXPECT_EQ(r.Write("x", 1), 0);  // read only
  { TFileDataStream again(path, TFileDataStream::fmCreate); }
  // Creating over an existing file empties it, and the reader opened earlier sees that at once.
  EXPECT_EQ(r.GetSize(), 0);
}

}  // namespace
}  // namespace tw
