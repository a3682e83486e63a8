/*
 * Runs the same reads and seeks over a file stream and a memory stream through their base pointer,
 * so both must agree, then checks what the file stream refuses.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/testing/TempDir.h"
#include "service/http/DataStream.h"

using namespace tw;
using namespace tw::testing;

TEST(DataStreamTest, FileAndMemoryReadSeekAndSize) {
  TempDir dir;
  {
    // The inner block destroys the writer before the same file is opened for reading.
    TFileDataStream out(dir.File("a.bin"), TFileDataStream::Mode::Create);
    EXPECT_EQ(out.Write("0123456789", 10), 10);
  }
  TFileDataStream file(dir.File("a.bin"));
  TMemoryDataStream memory("0123456789");
  for (TDataStream* s : {static_cast<TDataStream*>(&file), static_cast<TDataStream*>(&memory)}) {
    char buf[16] = {};
    EXPECT_EQ(s->Size(), 10);
    EXPECT_EQ(s->Seek(-3, TSeekOrigin::soEnd), 7);
    EXPECT_EQ(s->Read(buf, 16), 3);
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_EQ(s->Read(buf, 16), 0);
    s->SetPosition(2);
    EXPECT_EQ(s->Seek(2, TSeekOrigin::soCurrent), 4);
    EXPECT_EQ(s->Size(), 10);  // asking the size keeps the position
    EXPECT_EQ(s->Position(), 4);
  }
  // Seeks beyond the data stop at its edge: 50 in a 10-byte stream gives 10, and 50 back from
  // there gives 0.
  EXPECT_EQ(memory.Seek(50, TSeekOrigin::soBeginning), 10);
  EXPECT_EQ(memory.Seek(-50, TSeekOrigin::soCurrent), 0);
  EXPECT_THROW(file.Write("x", 1), std::runtime_error);
  try {
    TFileDataStream missing(dir.File("none.bin"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Unable to open the file \"" + dir.File("none.bin") + "\""), std::string::npos);
  }
}
