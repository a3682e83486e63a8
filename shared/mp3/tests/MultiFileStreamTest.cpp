#include "shared/mp3/MultiFileStream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "core/testing/TempDir.h"

namespace tw {
namespace {

using testing::TempDir;

// Three clip files of 1000 bytes each, every byte telling its file and place.
class MultiFileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int f = 0; f < 3; ++f) {
      std::string bytes(1000, '\0');
      for (int i = 0; i < 1000; ++i) bytes[i] = static_cast<char>((f * 1000 + i) % 251);
      fNames.push_back(fDir.File("GAC0000000" + std::to_string(f) + ".mp3"));
      testing::WriteFile(fNames.back(), bytes);
      fAll += bytes;
    }
  }
  void AddAll(TMultiFileStream& s) {
    for (const auto& n : fNames) s.AddFile(n);
  }
  static std::string ReadAll(TMultiFileStream& s, int64_t chunk) {
    std::string out;
    std::string buf(static_cast<size_t>(chunk), '\0');
    for (int64_t n; (n = s.Read(buf.data(), chunk)) > 0;) out.append(buf.data(), static_cast<size_t>(n));
    return out;
  }
  static std::string ReadSome(TMultiFileStream& s, int64_t count) {
    std::string buf(static_cast<size_t>(count), '\0');
    buf.resize(static_cast<size_t>(s.Read(buf.data(), count)));
    return buf;
  }

  TempDir fDir;
  std::vector<std::string> fNames;
  std::string fAll;  // the three files one after the other
};

TEST_F(MultiFileStreamTest, SizeAndContentFollowTheOffsets) {
  struct Case {
    int64_t firstOffset, lastMax, size;
  } cases[] = {
      {0, 0, 3000},         // whole files
      {0, 1000, 3000},      // last limit equal to its size: whole
      {0, 1500, 3000},      // beyond its size: whole
      {200, 300, 2100},     // into the first, short of the end of the last
      {999, 1, 1002},       // one byte of the first, one of the last
      {2500, 200, 0},       // the two cut past each other: empty, not negative
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.firstOffset) + "/" + std::to_string(c.lastMax));
    TMultiFileStream s(true);
    AddAll(s);
    s.SetFirstFileOffset(c.firstOffset);
    s.SetLastFileMaxPosition(c.lastMax);
    EXPECT_EQ(s.GetSize(), c.size);
    EXPECT_EQ(s.Seek(0, TDataStream::soEnd), c.size);
    EXPECT_EQ(s.Seek(0, TDataStream::soBeginning), 0);
    std::string data = ReadAll(s, 333);
    EXPECT_EQ(data, fAll.substr(static_cast<size_t>(std::min<int64_t>(c.firstOffset, 3000)),
                                static_cast<size_t>(c.size)));
    EXPECT_EQ(s.GetPosition(), c.size);
    EXPECT_EQ(ReadSome(s, 10), "");
  }
}

TEST_F(MultiFileStreamTest, SeeksLandInTheRightFile) {
  TMultiFileStream s(true);
  AddAll(s);
  s.SetFirstFileOffset(200);
  s.SetLastFileMaxPosition(300);
  struct Case {
    int64_t offset;
    TDataStream::Origin origin;
    int64_t pos;
  } cases[] = {
      {1700, TDataStream::soBeginning, 1700},  // second file, its byte 900
      {1800, TDataStream::soBeginning, 1800},  // end of the second file
      {0, TDataStream::soBeginning, 0},        // first file at the offset
      {5000, TDataStream::soBeginning, 2100},  // clamped to the size
      {-7, TDataStream::soBeginning, 0},
      {0, TDataStream::soEnd, 2100},
      {100, TDataStream::soEnd, 2000},
      {1, TDataStream::soEnd, 2099},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " from " + std::to_string(c.origin));
    ReadSome(s, 37);  // start from somewhere else
    EXPECT_EQ(s.Seek(c.offset, c.origin), c.pos);
    EXPECT_EQ(s.GetPosition(), c.pos);
    size_t expectedLen = static_cast<size_t>(std::min<int64_t>(150, 2100 - c.pos));
    EXPECT_EQ(ReadSome(s, 150), fAll.substr(static_cast<size_t>(200 + c.pos), expectedLen));
  }
  // From the current position.
  s.Seek(1000, TDataStream::soBeginning);
  EXPECT_EQ(s.Seek(-300, TDataStream::soCurrent), 700);
  EXPECT_EQ(ReadSome(s, 200), fAll.substr(900, 200));  // across the first border
  EXPECT_EQ(s.Seek(5, TDataStream::soCurrent), 905);
  EXPECT_EQ(ReadSome(s, 1), fAll.substr(1105, 1));
}

TEST_F(MultiFileStreamTest, StreamWithoutSeekingOnlyAnswers) {
  TMultiFileStream s(false);
  AddAll(s);
  s.SetFirstFileOffset(200);
  s.SetLastFileMaxPosition(300);
  EXPECT_EQ(ReadSome(s, 500), fAll.substr(200, 500));
  EXPECT_EQ(s.Seek(0, TDataStream::soEnd), 2100);
  EXPECT_EQ(s.Seek(0, TDataStream::soCurrent), 500);
  EXPECT_EQ(s.Seek(0, TDataStream::soBeginning), 0);
  EXPECT_EQ(s.Seek(1700, TDataStream::soBeginning), 500);
  EXPECT_EQ(s.GetSize(), 2100);
  EXPECT_EQ(ReadAll(s, 256), fAll.substr(700, 1600));
}

TEST_F(MultiFileStreamTest, FilesAreReadAtTheSizeTheyHadWhenAdded) {
  TMultiFileStream s(true);
  AddAll(s);
  // The archiver goes on writing the clips after the reply was set up.
  for (const auto& n : {fNames[1], fNames[2]}) std::ofstream(n, std::ios::app) << std::string(500, 'x');
  EXPECT_EQ(s.GetSize(), 3000);
  EXPECT_EQ(ReadAll(s, 700), fAll);
}

TEST_F(MultiFileStreamTest, AddingAndClearing) {
  TMultiFileStream s(true);
  s.AddFile(fNames[0]);
  try {
    s.AddFile(fDir.File("missing.mp3"));
    FAIL() << "missing file added";
  } catch (const EStreamError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to access the file \"" + fDir.File("missing.mp3") + "\"!");
  }
  EXPECT_EQ(s.FileCount(), 1);
  EXPECT_EQ(s.GetSize(), 1000);
  EXPECT_EQ(s.LastFileMaxPosition(), 1000);
  // One file listed twice is read twice.
  s.AddFile(fNames[0]);
  EXPECT_EQ(s.FileCount(), 2);
  EXPECT_EQ(ReadAll(s, 400), fAll.substr(0, 1000) + fAll.substr(0, 1000));
  EXPECT_EQ(s.Write("abc", 3), 0);

  s.Clear();
  EXPECT_EQ(s.FileCount(), 0);
  EXPECT_EQ(s.GetSize(), 0);
  EXPECT_EQ(s.GetPosition(), 0);
  EXPECT_EQ(ReadSome(s, 10), "");
  EXPECT_EQ(s.Seek(10, TDataStream::soBeginning), 0);
  s.AddFile(fNames[2]);
  EXPECT_EQ(ReadAll(s, 1000), fAll.substr(2000));
}

// What a sender that takes the bytes straight from the files gets: the runs
// of file bytes, taken with pread, one after the other.
std::string TakeRuns(TDataStream& s, int64_t most) {
  std::string out;
  int handle = -1;
  int64_t offset = 0, count = 0;
  while (s.NextFileRun(handle, offset, count)) {
    std::string part(static_cast<size_t>(std::min(count, most)), '\0');
    ssize_t n = ::pread(handle, part.data(), part.size(), offset);
    if (n <= 0) break;
    out.append(part.data(), static_cast<size_t>(n));
    s.SkipSent(n);
  }
  return out;
}

TEST_F(MultiFileStreamTest, FileRunsGiveWhatReadsWould) {
  struct Case {
    int64_t firstOffset, lastMax, seek, most;
  } cases[] = {
      {0, 0, 0, 1 << 20},
      {200, 300, 0, 1 << 20},  // into the first, short of the end of the last
      {200, 300, 1700, 1 << 20},  // from the second file's byte 900
      {200, 300, 650, 97},     // in parts smaller than a run
      {2500, 200, 0, 1 << 20},  // empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.firstOffset) + "/" + std::to_string(c.lastMax) + " from " + std::to_string(c.seek));
    TMultiFileStream read(true), runs(true);
    for (TMultiFileStream* s : {&read, &runs}) {
      AddAll(*s);
      s->SetFirstFileOffset(c.firstOffset);
      s->SetLastFileMaxPosition(c.lastMax);
      s->Seek(c.seek, TDataStream::soBeginning);
    }
    EXPECT_EQ(TakeRuns(runs, c.most), ReadAll(read, 333));
    EXPECT_EQ(runs.GetPosition(), read.GetPosition());
  }
  // Runs and reads mix: a read goes on where the runs stopped.
  TMultiFileStream s(true);
  AddAll(s);
  int handle = -1;
  int64_t offset = 0, count = 0;
  ASSERT_TRUE(s.NextFileRun(handle, offset, count));
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(count, 1000);
  s.SkipSent(400);
  EXPECT_EQ(ReadSome(s, 700), fAll.substr(400, 700));
  ASSERT_TRUE(s.NextFileRun(handle, offset, count));
  EXPECT_EQ(offset, 100);
  EXPECT_EQ(count, 900);
  // A file's run ends at the size it had when it was added.
  std::ofstream(fNames[2], std::ios::app) << std::string(500, 'x');
  EXPECT_EQ(TakeRuns(s, 1 << 20), fAll.substr(1100));
}

// A clip deleted after it was added ends the data early, without an error.
TEST_F(MultiFileStreamTest, VanishedFileEndsTheDataEarly) {
  TMultiFileStream s(true), runs(true);
  AddAll(s);
  AddAll(runs);
  std::remove(fNames[1].c_str());
  EXPECT_EQ(ReadAll(s, 300), fAll.substr(0, 1000));
  EXPECT_EQ(TakeRuns(runs, 1 << 20), fAll.substr(0, 1000));
}

}  // namespace
}  // namespace tw
