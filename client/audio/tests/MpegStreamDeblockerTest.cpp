#include "client/audio/MpegStreamDeblocker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "shared/mpeg/testing/MpegTestFrames.h"

namespace tw {
namespace {

using testing::MpegTestFrame;
using testing::MpegTestHeader;

// A forward source that gives its bytes in the chunks it holds (at most the
// count asked for from the head chunk per read) and records every count asked.
class TScriptedSource : public TDataStream {
 public:
  explicit TScriptedSource(std::vector<std::string> chunks) : fChunks(chunks.begin(), chunks.end()) {}
  // The bytes, perRead at a time (0: all at once).
  static std::unique_ptr<TScriptedSource> Of(const std::string& bytes, size_t perRead = 0) {
    std::vector<std::string> chunks;
    if (perRead == 0) perRead = std::max<size_t>(bytes.size(), 1);
    for (size_t at = 0; at < bytes.size(); at += perRead) chunks.push_back(bytes.substr(at, perRead));
    return std::make_unique<TScriptedSource>(chunks);
  }
  int64_t Read(void* buffer, int64_t count) override {
    Asked.push_back(count);
    if (fChunks.empty() || count <= 0) return 0;
    std::string& head = fChunks.front();
    const size_t n = std::min<size_t>(static_cast<size_t>(count), head.size());
    std::memcpy(buffer, head.data(), n);
    head.erase(0, n);
    if (head.empty()) fChunks.pop_front();
    return static_cast<int64_t>(n);
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t, Origin) override { return 0; }

  std::vector<int64_t> Asked;

 private:
  std::deque<std::string> fChunks;
};

// Streams used below: MPEG-1 layer III 128 kbit/s 44.1 kHz (417 bytes), the
// same at 64 kbit/s (208), MPEG-2 layer III 64 kbit/s 24 kHz (192), layer I
// 384 kbit/s 48 kHz (384).
const uint32_t kA = MpegTestHeader(1, 3, 9, 0);
const uint32_t kB = MpegTestHeader(1, 3, 5, 0);
const uint32_t kMpeg2 = MpegTestHeader(2, 3, 8, 1);
const uint32_t kLayer1 = MpegTestHeader(1, 1, 12, 1);

// n frames of a stream, filled with fill, fill + 1, ... so that each can be
// told apart; frame i padded when i is in padded.
std::string Frames(uint32_t header, int n, uint8_t fill, std::vector<int> padded = {}) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    const bool pad = std::find(padded.begin(), padded.end(), i) != padded.end();
    s += MpegTestFrame(pad ? header | 0x200u : header, 0, static_cast<uint8_t>(fill + i));
  }
  return s;
}

std::string Garbage(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(0x20 + i % 90);
  return s;
}

// The four bytes of a header, its top bits as given.
std::string HeaderBytes(uint32_t h) {
  return {static_cast<char>(h >> 24), static_cast<char>(h >> 16), static_cast<char>(h >> 8), static_cast<char>(h)};
}

// Everything the deblocked stream hands out, read in pieces of readSize.
std::string ReadDeblocked(TMpegDeblockedStream& s, int64_t readSize) {
  std::string out;
  std::vector<char> buf(static_cast<size_t>(readSize));
  for (;;) {
    const int64_t n = s.Read(buf.data(), readSize);
    out.append(buf.data(), static_cast<size_t>(n));
    if (n < readSize) break;
  }
  return out;
}

TEST(MpegStreamDeblockerTest, HandsOutWholeFramesOfTheStream) {
  const std::string a = Frames(kA, 6, 1, {2});
  const std::string frameA0 = a.substr(0, 417);
  // FF FB 90 00 looks like a header of A, but what follows its frame is not one.
  const std::string falseSync = HeaderBytes(kA) + Garbage(413) + Garbage(40);
  // A header whose frame is followed by the same stream's fields without the
  // sync bits: no confirmation.
  const std::string unsynced = HeaderBytes(kA) + Garbage(413) + HeaderBytes(kA & 0x001FFFFFu);
  const std::string freeFormat = HeaderBytes(kA & ~0xF000u) + Garbage(400);
  struct Case {
    const char* name;
    std::string source;
    std::string expected;  // "" with throws
    bool throws;
  } cases[] = {
      {"whole frames", a, a, false},
      {"begins with half a frame", frameA0.substr(200) + a.substr(417), a.substr(417), false},
      {"garbage before the first frame", Garbage(1000) + a, a, false},
      {"false sync before the first frame", falseSync + a, a, false},
      {"false sync confirmed by bytes without sync bits", unsynced + Frames(kMpeg2, 4, 50),
       Frames(kMpeg2, 4, 50), false},
      {"ends inside a frame", a + frameA0.substr(0, 300), a, false},
      {"a frame of another bit rate in the middle", a.substr(0, 834) + Frames(kB, 1, 90) + a.substr(834),
       a, false},
      {"garbage in the middle", a.substr(0, 834) + Garbage(5000) + a.substr(834), a, false},
      {"more than 64 KiB of garbage in the middle", a.substr(0, 834) + Garbage(70000) + a.substr(834),
       a.substr(0, 834), false},
      {"MPEG-2 layer III", Frames(kMpeg2, 5, 7, {1}), Frames(kMpeg2, 5, 7, {1}), false},
      {"layer I", Garbage(10) + Frames(kLayer1, 4, 9, {0}), Frames(kLayer1, 4, 9, {0}), false},
      {"first frame within 64 KiB", Garbage(60000) + a, a, false},
      {"no frame within 64 KiB", Garbage(70000) + a, "", true},
      {"exactly one frame", frameA0, "", true},
      {"free format", freeFormat + freeFormat + freeFormat, "", true},
      {"empty", "", "", true},
  };
  // A source that gives everything at once and one that gives 3 bytes per read;
  // the reader takes 1000 bytes and 7 bytes at a time.
  for (size_t perRead : {size_t{0}, size_t{3}}) {
    for (int64_t readSize : {1000, 7}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << ", " << perRead << " bytes per source read, reads of "
                                          << readSize);
        std::unique_ptr<TScriptedSource> source = TScriptedSource::Of(c.source, perRead);
        if (c.throws) {
          try {
            TMpegDeblockedStream s(source.get(), 0, false);
            ADD_FAILURE() << "no exception";
          } catch (const EMpegDeblockError& e) {
            EXPECT_STREQ(e.what(), "Unable to decode the mpeg audio!");
          }
          continue;
        }
        TMpegDeblockedStream s(source.get(), static_cast<int64_t>(c.source.size()), false);
        const std::string out = ReadDeblocked(s, readSize);
        EXPECT_EQ(out.size(), c.expected.size());
        EXPECT_TRUE(out == c.expected);
        EXPECT_EQ(s.Seek(0, TDataStream::soCurrent), static_cast<int64_t>(out.size()));
        // The end is for good.
        char more[16];
        EXPECT_EQ(s.Read(more, sizeof more), 0);
      }
    }
  }
}

TEST(MpegStreamDeblockerTest, RefillsAskForAboutOneSecondOfAudio) {
  struct Case {
    uint32_t header;
    int64_t refill;
  } cases[] = {
      {MpegTestHeader(1, 3, 5, 0), 8192},    // 64 kbit/s
      {MpegTestHeader(1, 3, 9, 0), 16384},   // 128 kbit/s
      {MpegTestHeader(1, 3, 14, 1), 32768},  // 320 kbit/s: 40960, capped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refill);
    // A source that gives 1000 bytes per read, as a slow connection would.
    std::unique_ptr<TScriptedSource> source = TScriptedSource::Of(Frames(c.header, 40, 1), 1000);
    TMpegStreamDeblocker d(source.get());
    EXPECT_EQ(d.RefillSize(), c.refill);
    while (d.ReadNextFrame()) {
    }
    ASSERT_GE(source->Asked.size(), 2u);
    EXPECT_EQ(source->Asked.front(), 32768);  // while the first frame is searched
    EXPECT_EQ(source->Asked.back(), c.refill);
  }
}

TEST(MpegStreamDeblockerTest, FramesCarryTheirHeaderAndLaterFramesMatchTheFirst) {
  const std::string s = Garbage(30) + Frames(kA, 3, 1, {1});
  std::unique_ptr<TScriptedSource> source = TScriptedSource::Of(s);
  TMpegStreamDeblocker d(source.get());
  EXPECT_EQ(d.FirstValidFrame(), kA);
  EXPECT_EQ(d.BufferSize(), 417);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.Frame()), 417), s.substr(30, 417));
  EXPECT_EQ(d.HeaderData().BitRate, 128);
  ASSERT_TRUE(d.ReadNextFrame());
  EXPECT_EQ(d.BufferSize(), 418);  // padded
  EXPECT_TRUE(d.HeaderData().Padding);
  ASSERT_TRUE(d.ReadNextFrame());
  EXPECT_FALSE(d.ReadNextFrame());
  EXPECT_EQ(d.BufferSize(), 0);
  EXPECT_EQ(d.HeaderData().BitRate, 0);
}

TEST(MpegStreamDeblockerTest, ResyncDropsTheReadAheadAndFindsTheNextFrame) {
  const std::string a = Frames(kA, 8, 1);
  // The first read brings frames 0 and 1 and half of frame 2; the second
  // frames 5 to 7.
  auto source = std::make_unique<TScriptedSource>(
      std::vector<std::string>{a.substr(0, 2 * 417 + 200), Garbage(100) + a.substr(5 * 417)});
  TMpegStreamDeblocker d(source.get());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.Frame()), 417), a.substr(0, 417));
  d.Resync();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.Frame()), 417), a.substr(5 * 417, 417));
  // Frames 6 and 7 were read ahead: dropped too.
  EXPECT_THROW(d.Resync(), EMpegDeblockError);
  EXPECT_EQ(d.BufferSize(), 0);
}

TEST(MpegStreamDeblockerTest, DeblockedStreamReportsItsSizeAndOwnsItsSourceWhenAsked) {
  const std::string a = Frames(kA, 4, 1);
  {
    TMpegDeblockedStream s(TScriptedSource::Of(a).release(), 1073741823, true);
    EXPECT_EQ(s.Seek(0, TDataStream::soEnd), 1073741823);
    EXPECT_EQ(s.GetSize(), 1073741823);
    char buf[500];
    EXPECT_EQ(s.Read(buf, 500), 500);
    EXPECT_EQ(s.Seek(0, TDataStream::soCurrent), 500);
    EXPECT_EQ(s.Seek(0, TDataStream::soBeginning), 0);
    EXPECT_EQ(s.Seek(100, TDataStream::soBeginning), 500);  // never moves
    EXPECT_EQ(s.Write(buf, 10), 0);
    EXPECT_EQ(s.Read(buf, 500), 500);
    EXPECT_EQ(std::string(buf, 500), a.substr(500, 500));
  }
  // A source without frames is freed by the constructor that raises (the
  // leak check of the sanitizer build shows it).
  EXPECT_THROW(TMpegDeblockedStream(TScriptedSource::Of(Garbage(2000)).release(), 0, true), EMpegDeblockError);
}

}  // namespace
}  // namespace tw
