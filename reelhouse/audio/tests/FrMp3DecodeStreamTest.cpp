#include "reelhouse/audio/FrMp3DecodeStream.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "reelhouse/audio/FrMp3DecDll.h"
#include "reelhouse/audio/Syncsafe.h"
#include "reelhouse/audio/tests/ClassicAudioTestSupport.h"
#include "core/testing/Tones.h"
#include "client/audio/MadMp3DecoderStream.h"
#include "client/testing/FakeLogger.h"

namespace tw {
namespace {

using namespace tw::testing;

TEST(SyncSafeTest, SevenBitsPerByte) {
  struct Case {
    uint32_t stored, value;
  } cases[] = {{0x00000000, 0}, {0x0000007F, 127}, {0x00000100, 128}, {0x00001F76, 4086},
               {0x7F7F7F7F, (1u << 28) - 1}, {0xFFFFFFFF, (1u << 28) - 1}};
  // Seven bits of each byte count: 0x1F76 is 31 * 128 + 118 = 4086. The top bit is dropped, so all
  // ones give the same value as 0x7F7F7F7F.
  for (const auto& c : cases) EXPECT_EQ(SyncSafeToInteger(c.stored), c.value) << std::hex << c.stored;
}

// A 2-second 44.1 kHz stereo tone as 128 kbit/s MP3.
class FrMp3DecodeStreamTest : public TToneMp3Test<2000> {
 protected:
  // The stream takes ownership of the new source through the second argument. A size of -1 stands
  // for the real length; another value lets a test pass a wrong estimate.
  static std::unique_ptr<TFRMP3DecodeStream> Open(const std::string& bytes, bool seekable, int64_t size = -1) {
    return std::make_unique<TFRMP3DecodeStream>(new TMemoryDataStream(bytes), true, seekable,
                                                size >= 0 ? size : static_cast<int64_t>(bytes.size()));
  }
};

TEST_F(FrMp3DecodeStreamTest, DecodesLikeTheMadDecoderWithOrWithoutATag) {
  const std::string& mp3 = Fixture().Mp3;
  // The same libmad underneath: the PCM must be the same, the last frame too.
  TMadMp3Decoder mad(new TMemoryDataStream(mp3), static_cast<int64_t>(mp3.size()), true, true, true);
  const std::string reference = ReadAll(mad, 4096);
  // Two seconds of this PCM are 352,800 bytes, so the limit keeps an empty or broken reference
  // from matching an equally broken result.
  ASSERT_GT(reference.size(), 300000u);
  const std::string tagged = Id3Tag(4086) + mp3;
  struct Row {
    const char* what;
    const std::string* bytes;
    bool seekable;
    int64_t tagOffset;
  } rows[] = {{"plain", &mp3, true, 0},
              {"tagged, seekable", &tagged, true, 4096},
              {"tagged, forward only", &tagged, false, 4096}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<TDataStream> source;
    if (row.seekable) source = std::make_unique<TMemoryDataStream>(*row.bytes);
    else source = std::make_unique<TForwardOnlyStream>(*row.bytes);
    TFRMP3DecodeStream d(source.get(), false, row.seekable, static_cast<int64_t>(row.bytes->size()));
    EXPECT_EQ(d.TagOffset(), row.tagOffset);
    EXPECT_EQ(d.BitRate(), 128000);
    // PCM bytes per MP3 byte: 176,400 bytes a second over 128000 / 8 = 16,000.
    EXPECT_DOUBLE_EQ(d.Ratio(), 11.025);
    EXPECT_EQ(d.PcmFormat().nChannels, 2);
    EXPECT_EQ(d.PcmFormat().nSamplesPerSec, 44100u);
    EXPECT_EQ(d.PcmFormat().nAvgBytesPerSec, 176400u);
    // Uses the length without the tag, so all three rows must report the same size although two of
    // the sources are 4,096 bytes longer.
    EXPECT_EQ(d.GetSize(), static_cast<int64_t>(11.025 * static_cast<double>(mp3.size())));
    EXPECT_TRUE(SameBytes(ReadAll(d, 3000), reference));
    // At the end nothing is written, so even a null buffer is acceptable here.
    EXPECT_EQ(d.Read(nullptr, 100), 0);
    EXPECT_EQ(d.Seek(0, TDataStream::soCurrent), d.GetSize());  // consumed all: the position is the whole
  }
}

TEST_F(FrMp3DecodeStreamTest, RefusesSourcesWithoutMpegAudio) {
  const std::string noise(20000, '\x5A');
  // The four cases are an empty source, a tag header cut off after four bytes, data without a sync
  // byte, and a complete tag with such data behind it.
  for (const std::string& bytes : {std::string(), std::string("ID3\x03"), noise, Id3Tag(100) + noise}) {
    SCOPED_TRACE(bytes.size());
    try {
      Open(bytes, true);
      ADD_FAILURE() << "opened";
    } catch (const EFRMP3Stream& e) {
      EXPECT_STREQ(e.what(), "The mp3 decoder is unable to locate the start of valid MP3 audio!");
    }
  }
}

TEST_F(FrMp3DecodeStreamTest, SeeksByPcmPositionAndRaisesTheEstimate) {
  // An estimate of half the file: the position outgrows it.
  const int64_t half = static_cast<int64_t>(Fixture().Mp3.size() / 2);
  auto d = Open(Fixture().Mp3, true, half);
  EXPECT_EQ(d->GetSize(), static_cast<int64_t>(11.025 * static_cast<double>(half)));
  const int64_t target = 4 * 44100;  // 1 s into the estimate of 2.0 s / 2
  const int64_t landed = d->Seek(target, TDataStream::soBeginning);
  // A seek goes through a source offset, 176400 / 11.025 = 16,000 here, and one source byte stands
  // for about 11 PCM bytes. The tolerance allows one such step.
  EXPECT_NEAR(static_cast<double>(landed), static_cast<double>(target), 12.0);
  const std::string pcm = ReadAll(*d, 4096);
  // From 1 s on: about a second of audio, the tone still in it.
  EXPECT_NEAR(static_cast<double>(pcm.size()), 176400.0, 2 * 4608.0);
  // The tone goes on (the encoder's padding at the end left out).
  EXPECT_NEAR(ToneFrequency(Channel16(pcm.substr(20000, 100000), 2, 0), 44100), 1000, 3);
  EXPECT_GT(d->GetSize(), static_cast<int64_t>(11.025 * static_cast<double>(half)));
  // At the end the size equals the position reached, which is why the next seek can pass it as an
  // offset: soEnd counts backwards from the end, and the full size leads to 0.
  EXPECT_EQ(d->GetSize(), d->Seek(0, TDataStream::soCurrent));
  // Back to the start, from the end: the whole tone again.
  EXPECT_EQ(d->Seek(d->GetSize(), TDataStream::soEnd), 0);
  EXPECT_NEAR(static_cast<double>(ReadAll(*d, 4096).size()), 2 * 176400.0, 2 * 4608.0);

  // A forward-only stream never moves.
  auto f = Open(Fixture().Mp3, false);
  EXPECT_EQ(f->Seek(0, TDataStream::soBeginning), 0);
  // Asking for the end returns the size without moving, so the seek after it still reports
  // position 0.
  EXPECT_EQ(f->Seek(0, TDataStream::soEnd), f->GetSize());
  EXPECT_EQ(f->Seek(50000, TDataStream::soBeginning), 0);
}

TEST(Mp3DecLibraryTest, LoadFailuresNameTheLibraryAndLaterStreamsTryAgain) {
  TempDir dir;
  const std::string local = dir.File("libmp3dec.so");
  const std::string mp3 = TFakeLogger::Mp3Fixture();
  {
    TMp3DecScope scope({local, dir.File("elsewhere/libmp3dec.so")});
    // The second round shows that a failed load leaves nothing behind: it has to search again and
    // fail with the same message.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        TFRMP3DecodeStream d(new TMemoryDataStream(mp3), true, true, static_cast<int64_t>(mp3.size()));
        ADD_FAILURE() << "opened without a library";
      } catch (const EFrMp3& e) {
        EXPECT_STREQ(e.what(), "Invalid FR mpeg decoder library \"libmp3dec.so\"!");
      }
      EXPECT_FALSE(Mp3DecLibraryLoaded());
    }
    // The library turns up: the next stream loads it.
    std::filesystem::copy_file(TW_MP3DEC_LIBRARY, local);
    // The scope is still the same, so the stream finds the copied file through the candidate list
    // that failed before.
    TFRMP3DecodeStream d(new TMemoryDataStream(mp3), true, true, static_cast<int64_t>(mp3.size()));
    EXPECT_TRUE(Mp3DecLibraryLoaded());
    EXPECT_EQ(Mp3DecLibrary().LoadedFrom(), local);
    EXPECT_GT(ReadAll(d).size(), 0u);
  }
  {
    TMp3DecScope scope({});
    try {
      LoadMp3DecLibrary(TW_MP3DEC_STUB_PARTIAL);
      ADD_FAILURE() << "bound a library without mp3dec2Reset";
    } catch (const EFrMp3& e) {
      // An explicit load reports the full path it was given, whereas the search above reports the
      // bare library name.
      EXPECT_EQ(e.what(), "Unable to load FR mpeg decoder library \"" + std::string(TW_MP3DEC_STUB_PARTIAL) + "\"!");
    }
    EXPECT_FALSE(Mp3DecLibraryLoaded());
    // A library that lacks an entry point must be closed again as well as refused, or it would
    // stay mapped in the process.
    EXPECT_FALSE(LibraryStillLoaded(TW_MP3DEC_STUB_PARTIAL));
  }
}

// The decode stream's own rules, over the stand-in library.
class FrMp3StubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadMp3DecLibrary(TW_MP3DEC_STUB);
    // RTLD_NOLOAD returns a handle to the copy that is already loaded, so the functions looked up
    // here control the very instance the decode stream calls. The dlclose below gives back this
    // extra reference; the loader's own keeps the library mapped.
    void* h = dlopen(TW_MP3DEC_STUB, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    fSet = reinterpret_cast<void (*)(uint32_t, int)>(dlsym(h, "tw_mp3dec_stub_set"));
    fResets = reinterpret_cast<int (*)()>(dlsym(h, "tw_mp3dec_stub_resets"));
    dlclose(h);
    ASSERT_TRUE(fSet && fResets);
  }

  // Constructed before SetUp loads the stub and destroyed after the test body, when it unloads the
  // stub. The two function pointers must not be called after that.
  TMp3DecScope fScope{{}};
  void (*fSet)(uint32_t, int) = nullptr;
  int (*fResets)() = nullptr;
};

TEST_F(FrMp3StubTest, WithoutABitRateASeekMovesNothing) {
  fSet(0, 0);
  const std::string bytes(10000, '\x11');
  TMemoryDataStream source(bytes);
  TFRMP3DecodeStream d(&source, false, true, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(d.Ratio(), 0);
  EXPECT_EQ(d.GetSize(), 0);
  EXPECT_EQ(ReadN(d, 400), std::string(400, '\x11'));
  const int64_t sourceAt = source.GetPosition();
  // With a ratio of 0 no PCM position can be turned into a source offset. The seek therefore
  // reports 0, leaves the source where the read put it and does not reset the decoder.
  EXPECT_EQ(d.Seek(1000, TDataStream::soBeginning), 0);
  EXPECT_EQ(d.Seek(10, TDataStream::soCurrent), 0);
  EXPECT_EQ(source.GetPosition(), sourceAt);
  EXPECT_EQ(fResets(), 0);
}

TEST_F(FrMp3StubTest, ADecoderThatTakesNothingEndsTheRead) {
  fSet(16000, 1);
  // Mid-stream, a full input buffer that gives nothing is an error ...
  {
    const std::string bytes(20000, '\x22');
    TFRMP3DecodeStream d(new TMemoryDataStream(bytes), true, true, static_cast<int64_t>(bytes.size()));
    char buf[100];
    try {
      d.Read(buf, sizeof buf);
      ADD_FAILURE() << "no error";
    } catch (const EFRMP3Stream& e) {
      EXPECT_STREQ(e.what(), "The mp3 decoder is unable to decode the remaining audio!");
    }
  }
  // ... and at the end of a short input the read just ends.
  const std::string bytes(1000, '\x22');
  TFRMP3DecodeStream d(new TMemoryDataStream(bytes), true, true, static_cast<int64_t>(bytes.size()));
  char buf[100];
  EXPECT_EQ(d.Read(buf, sizeof buf), 0);
  // The end is lasting: a second read returns 0 again and does not turn into the error of the
  // longer input.
  EXPECT_EQ(d.Read(buf, sizeof buf), 0);
}

}  // namespace
}  // namespace tw
