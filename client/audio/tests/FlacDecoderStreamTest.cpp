#include "client/audio/FlacDecoderStream.h"

#include <gtest/gtest.h>

#include <memory>

#include "client/audio/tests/AudioTestSupport.h"

namespace tw {
namespace {

using namespace tw::testing;

// FLAC fixtures made with sox and flac, with their WAVE originals.
class FlacFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_TOOLS("sox", "flac");
    ASSERT_TRUE(FlacLibrary().Loaded()) << FlacLibrary().LoadError();
  }

  // 1.5 s at 44.1 kHz of a tone (440 Hz left, 660 Hz right) with a little
  // noise, or of the synth given; extra flac arguments go before the file
  // names.
  std::string MakeFlac(const std::string& name, int bits, int channels, std::vector<std::string> flacArgs = {},
                       std::vector<std::string> synth = {"sine", "440", "sine", "660", "vol", "0.5"}) {
    const std::string flac = fDir.File(name + ".flac");
    synth.insert(synth.end(), {"dither", "-s"});
    EXPECT_TRUE(FlacFixture(flac, 44100, channels, bits, 1.5, synth, flacArgs, &fOriginal));
    return flac;
  }

  static std::unique_ptr<TFlacDecoder> Open(const std::string& bytes, bool dither = true) {
    auto d = std::make_unique<TFlacDecoder>(new TMemoryDataStream(bytes), true, true);
    d->DitherTo16Bit = dither;
    return d;
  }

  TempDir fDir;
  std::string fOriginal;  // the samples that were encoded
};

TEST_F(FlacFixtureTest, SixteenBitsDecodeBitExact) {
  const std::string flac = ReadFile(MakeFlac("a", 16, 2));
  auto d = Open(flac);
  EXPECT_EQ(d->ReadyDecoder(), 0);
  EXPECT_EQ(d->DecodeChannels(), 2u);
  EXPECT_EQ(d->DecodeSampleRate(), 44100u);
  EXPECT_EQ(d->DecodeBitsPerSample(), 16u);
  EXPECT_EQ(d->SourceBitRate(), 16u * 44100 * 2);
  EXPECT_EQ(d->TotalPcmBytes(), static_cast<int64_t>(fOriginal.size()));
  EXPECT_EQ(d->GetSize(), int64_t{66150} * 4);
  EXPECT_TRUE(SameBytes(ReadAll(*d, 3333), fOriginal));
  EXPECT_EQ(d->Read(nullptr, 10), 0);

  // Without the cut every sample is left-justified in 32 bits: 1 reads as 65,536.
  auto full = Open(flac, false);
  EXPECT_EQ(full->DecodeBitsPerSample(), 0u);  // not ready yet
  const std::string wide = ReadAll(*full);
  EXPECT_EQ(full->DecodeBitsPerSample(), 16u);
  EXPECT_EQ(full->TotalPcmBytes(), static_cast<int64_t>(fOriginal.size() * 2));
  ASSERT_EQ(wide.size(), fOriginal.size() * 2);
  for (size_t i = 0; i < fOriginal.size() / 2; ++i) {
    int32_t v;
    std::memcpy(&v, wide.data() + i * 4, 4);
    const auto s = static_cast<int16_t>(GetLE16(reinterpret_cast<const uint8_t*>(fOriginal.data()) + i * 2));
    ASSERT_EQ(v, int32_t{s} * 65536) << i;
  }
}

TEST_F(FlacFixtureTest, TwentyFourBitsAreCutToSixteen) {
  // Noise this low gives values like -1 and 255.
  auto d = Open(ReadFile(MakeFlac("b", 24, 2, {}, {"whitenoise", "vol", "0.00002"})));
  const std::string pcm = ReadAll(*d);
  EXPECT_EQ(d->DecodeBitsPerSample(), 16u);
  ASSERT_EQ(pcm.size() * 3, fOriginal.size() * 2);
  const auto* in = reinterpret_cast<const uint8_t*>(fOriginal.data());
  bool sawMinusOne = false, sawLowByteOnly = false;
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    const int32_t v24 = static_cast<int32_t>(static_cast<uint32_t>(in[i * 3] | in[i * 3 + 1] << 8 | in[i * 3 + 2] << 16) << 8) >> 8;
    sawMinusOne |= v24 == -1;
    sawLowByteOnly |= v24 > 0 && v24 < 256;
    // The low 8 bits are dropped, toward minus infinity: -1 stays -1, 255 becomes 0.
    ASSERT_EQ(static_cast<int16_t>(GetLE16(reinterpret_cast<const uint8_t*>(pcm.data()) + i * 2)), v24 >> 8) << i;
  }
  EXPECT_TRUE(sawMinusOne && sawLowByteOnly) << "the fixture lacks small values";
}

TEST_F(FlacFixtureTest, MetadataEvents) {
  WriteFile(fDir.File("pic.png"), "not really a PNG image");
  const std::string flac = ReadFile(MakeFlac(
      "c", 16, 2, {"-T", "ARTIST=Tester", "--picture=3|image/png|Front cover|2x3x24/0|" + fDir.File("pic.png")}));
  auto d = Open(flac);
  int infos = 0, images = 0;
  std::vector<std::string> comments;
  d->SetOnStreamInfo([&](TFlacDecoder* sender, const FLAC__StreamMetadata_StreamInfo& info) {
    EXPECT_EQ(sender, d.get());
    EXPECT_EQ(info.sample_rate, 44100u);
    EXPECT_EQ(info.channels, 2u);
    EXPECT_EQ(info.bits_per_sample, 16u);
    EXPECT_EQ(info.total_samples, 66150u);
    ++infos;
  });
  d->SetOnVorbisComments([&](TFlacDecoder*, const std::vector<std::string>& c) { comments = c; });
  d->SetOnImage([&](TFlacDecoder*, int type, int height, int width, int depth, TDataStream& data,
                    const std::string& mime, const std::string& description) {
    EXPECT_EQ(type, 3);
    EXPECT_EQ(width, 2);
    EXPECT_EQ(height, 3);
    EXPECT_EQ(depth, 24);
    EXPECT_EQ(mime, "image/png");
    EXPECT_EQ(description, "Front cover");
    EXPECT_EQ(ReadAll(data), "not really a PNG image");
    ++images;
  });
  EXPECT_EQ(d->ReadyDecoder(), 0);
  EXPECT_EQ(infos, 1);
  EXPECT_EQ(images, 1);
  // The vendor string, then the one comment.
  ASSERT_EQ(d->VorbisComments().size(), 2u);
  EXPECT_EQ(d->VorbisComments()[0].rfind("reference libFLAC", 0), 0u) << d->VorbisComments()[0];
  EXPECT_EQ(d->VorbisComments()[1], "ARTIST=Tester");
  EXPECT_EQ(comments, d->VorbisComments());
  EXPECT_TRUE(SameBytes(ReadAll(*d), fOriginal));  // and the audio is all there
}

TEST_F(FlacFixtureTest, SeeksMatchAStraightDecode) {
  const std::string flac = ReadFile(MakeFlac("d", 16, 2));
  const int64_t total = static_cast<int64_t>(fOriginal.size());
  auto d = Open(flac);
  EXPECT_TRUE(SameBytes(ReadN(*d, 10000), fOriginal.substr(0, 10000)));

  // Into the middle of a frame, backwards, from the end.
  const int64_t middle = total / 2 / 4 * 4 + 4 * 123;
  EXPECT_EQ(d->Seek(middle, TDataStream::soBeginning), middle);
  EXPECT_EQ(d->GetPosition(), middle);
  EXPECT_TRUE(SameBytes(ReadN(*d, 20000), fOriginal.substr(static_cast<size_t>(middle), 20000)));
  EXPECT_EQ(d->Seek(-40000, TDataStream::soCurrent), middle - 20000);
  EXPECT_TRUE(SameBytes(ReadN(*d, 100), fOriginal.substr(static_cast<size_t>(middle) - 20000, 100)));
  EXPECT_EQ(d->Seek(4000, TDataStream::soEnd), total - 4000);
  EXPECT_TRUE(SameBytes(ReadAll(*d), fOriginal.substr(static_cast<size_t>(total) - 4000)));

  // After the end: a rewind reads everything again, a middle seek goes on from there.
  EXPECT_EQ(d->Read(nullptr, 10), 0);
  EXPECT_EQ(d->Seek(0, TDataStream::soBeginning), 0);
  EXPECT_TRUE(SameBytes(ReadAll(*d), fOriginal));
  EXPECT_EQ(d->Seek(middle, TDataStream::soBeginning), middle);
  EXPECT_TRUE(SameBytes(ReadAll(*d), fOriginal.substr(static_cast<size_t>(middle))));

  // Beyond the end: clamped, and nothing to read.
  EXPECT_EQ(d->Seek(total + 1000, TDataStream::soBeginning), total);
  EXPECT_EQ(d->Read(nullptr, 10), 0);
  char buf[16];
  EXPECT_EQ(d->Read(buf, sizeof buf), 0);

  // A later seek that lands where reading stands cancels the pending one.
  auto e = Open(flac);
  EXPECT_TRUE(SameBytes(ReadN(*e, 800), fOriginal.substr(0, 800)));
  EXPECT_EQ(e->Seek(4000, TDataStream::soBeginning), 4000);
  EXPECT_EQ(e->Seek(-3200, TDataStream::soCurrent), 800);
  EXPECT_TRUE(SameBytes(ReadN(*e, 800), fOriginal.substr(800, 800)));
  // Offset 0 from the beginning while at 0 asks nothing.
  auto f = Open(flac);
  EXPECT_EQ(f->Seek(0, TDataStream::soBeginning), 0);
  EXPECT_TRUE(SameBytes(ReadN(*f, 100), fOriginal.substr(0, 100)));
}

// STREAMINFO's fields, big-endian bit fields behind "fLaC" and the block
// header: block sizes at 8 and 10, then rate, channels, bits and the total.
void PatchStreamInfo(std::string& flac, int minBlock, int maxBlock, bool clearTotal) {
  ASSERT_EQ(flac.substr(0, 4), "fLaC");
  ASSERT_EQ(flac[4] & 0x7F, 0);  // STREAMINFO first
  if (minBlock >= 0) {
    flac[8] = static_cast<char>(minBlock >> 8);
    flac[9] = static_cast<char>(minBlock);
  }
  if (maxBlock >= 0) {
    flac[10] = static_cast<char>(maxBlock >> 8);
    flac[11] = static_cast<char>(maxBlock);
  }
  if (clearTotal) {
    flac[21] = static_cast<char>(flac[21] & 0xF0);
    for (int i = 22; i < 26; ++i) flac[i] = 0;
  }
}

TEST_F(FlacFixtureTest, StreamWithoutATotalStillPlaysAndRewinds) {
  std::string flac = ReadFile(MakeFlac("e", 16, 2, {"--no-seektable"}));
  PatchStreamInfo(flac, -1, -1, true);
  auto d = Open(flac);
  EXPECT_EQ(d->GetSize(), 0);
  EXPECT_TRUE(SameBytes(ReadAll(*d), fOriginal));
  EXPECT_EQ(d->Seek(0, TDataStream::soBeginning), 0);
  EXPECT_TRUE(SameBytes(ReadAll(*d), fOriginal));
}

// Frames larger than STREAMINFO's maximum block size claims (a crafted
// file): the frame buffer grows to each frame's need.
TEST_F(FlacFixtureTest, FrameLargerThanTheClaimedBlockSize) {
  std::string flac = ReadFile(MakeFlac("f", 16, 2, {"-b", "4608"}));
  PatchStreamInfo(flac, 16, 16, false);
  auto d = Open(flac);
  const std::string pcm = ReadAll(*d);
  EXPECT_EQ(d->LastDecoderError(), 0);
  EXPECT_TRUE(SameBytes(pcm, fOriginal));
}

TEST(FlacDecoderTest, MissingLibraryOrEntryPointRaises) {
  TempDir dir;
  for (const std::string& lib : {std::string(TW_FLAC_STUB_PARTIAL), dir.File("libFLAC.so.12")}) {
    SCOPED_TRACE(lib);
    TLibraryScope scope(FlacLibrary(), {lib});
    ASSERT_FALSE(FlacLibrary().Loaded());
    EXPECT_NE(FlacLibrary().LoadError().find(lib), std::string::npos) << FlacLibrary().LoadError();
    TFlacDecoder d(new TMemoryDataStream("fLaC"), true, true);
    for (int i = 0; i < 2; ++i) {
      try {
        if (i == 0)
          d.ReadyDecoder();
        else
          d.Read(nullptr, 10);
        FAIL() << "ready without a library";
      } catch (const EFlacDecoderError& e) {
        EXPECT_STREQ(e.what(), "Unable to initialize flac decoder, error code (-1).");
      }
    }
    EXPECT_EQ(d.LastDecoderError(), TFlacDecoder::kLibraryMissing);
  }
  EXPECT_TRUE(FlacLibrary().Loaded()) << FlacLibrary().LoadError();
}

TEST(FlacDecoderTest, InputThatIsNotFlac) {
  if (!FlacLibrary().Loaded()) GTEST_SKIP() << FlacLibrary().LoadError();
  for (const std::string& bytes : {std::string(), std::string("RIFF....WAVEfmt "), std::string(5000, 'x')}) {
    TFlacDecoder d(new TMemoryDataStream(bytes), true, true);
    d.DitherTo16Bit = true;
    EXPECT_EQ(d.ReadyDecoder(), 0);
    EXPECT_EQ(d.DecodeChannels(), 0u);
    EXPECT_EQ(d.GetSize(), 0);
    char buf[64];
    EXPECT_EQ(d.Read(buf, sizeof buf), 0);
  }
  // No input stream at all.
  TFlacDecoder none(nullptr, false, false);
  EXPECT_EQ(none.ReadyDecoder(), 0);
  char buf[8];
  EXPECT_EQ(none.Read(buf, sizeof buf), 0);
}

}  // namespace
}  // namespace tw
