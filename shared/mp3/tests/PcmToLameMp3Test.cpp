#include "shared/mp3/PcmToLameMp3.h"

#include <gtest/gtest.h>

#include "core/testing/TempDir.h"
#include "shared/mp3/tests/Mp3TestSupport.h"

namespace tw {
namespace {

using testing::BindingScope;
using testing::CountMpegFrames;
using testing::MpegHeader;
using testing::ParseMpegHeader;
using testing::StubProbe;
using testing::TempDir;
using testing::TonePcm;

// 65,536 bytes are 16,384 stereo sample frames of 4 bytes or 32,768 mono samples of 2 bytes.
constexpr int kBlock = TPcmToLameMp3Stream::kLameInputBufSize;

// Returns the text of the EStreamError that fn raises, or a fixed text when it raises none, so one
// comparison checks both the error and its wording. Other exception types pass through and fail
// the test.
template <typename Fn>
std::string MessageOf(Fn&& fn) {
  try {
    fn();
  } catch (const EStreamError& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST(BitRateTableTest, KbpsAndLabels) {
  const int kbps[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  for (int i = 0; i < kBitRateCount; ++i) {
    // The rates are reached by number, so the order of the enum has to match the table above.
    auto br = static_cast<TPcmToLameBitRate>(i);
    EXPECT_EQ(BitRateToKbps(br), kbps[i]) << i;
    EXPECT_EQ(BitRateToLabel(br), std::to_string(kbps[i]) + "kbs") << i;
  }
  EXPECT_EQ(BitRateToLabel(br_64), "64kbs");
  // 14 is the first number past the 14 rates listed above; such values fall back to 320 and do not
  // raise an error.
  EXPECT_EQ(BitRateToKbps(static_cast<TPcmToLameBitRate>(14)), 320);
  EXPECT_EQ(BitRateToKbps(static_cast<TPcmToLameBitRate>(255)), 320);
}

// A destination that takes at most `room` bytes per write.
class ShortStream : public TMemoryDataStream {
 public:
  explicit ShortStream(int64_t room) : fRoom(room) {}
  // The limit holds for each call, not for the total. A short write is reported only by the
  // returned count, so the stream has to compare it with what it passed.
  int64_t Write(const void* b, int64_t n) override { return TMemoryDataStream::Write(b, std::min(n, fRoom)); }

 private:
  int64_t fRoom;
};

// Behaviour that does not depend on real MP3 output, against the stand-in.
class Mp3StreamStubTest : public ::testing::Test {
 protected:
  Mp3StreamStubTest() : fScope(TW_LAME_STUB_FULL), fProbe(fScope.Handle()) {}
  // A failed assertion here keeps the test body from running, which matters because the tests call
  // the probe's pointers without checking them.
  void SetUp() override { ASSERT_TRUE(fProbe.Ok()); }
  // Must stay declared before fProbe: members are initialised in this order, and the probe looks
  // its functions up in the handle.
  BindingScope fScope;
  StubProbe fProbe;
  TWAVEFORMATEX fStereo = MakePcmFormat(48000, 2);
  std::vector<uint8_t> fPcm = std::vector<uint8_t>(3 * kBlock, 0x11);
};

// All of these carry the PCM tag and so get past the first check. A 16-bit stereo frame needs 2 x
// 2 = 4 bytes, for example, so a block align of 0 or 2 cannot be right. The refusal comes from the
// constructor, before any audio is written.
TEST_F(Mp3StreamStubTest, RefusesFormatsItCannotCut) {
  struct Case {
    const char* what;
    TWAVEFORMATEX f;
  } cases[] = {
      {"three channels", MakePcmFormat(48000, 3)},
      {"block align 0", [] { auto f = MakePcmFormat(48000, 2); f.nBlockAlign = 0; return f; }()},
      {"block align below the frame", [] { auto f = MakePcmFormat(48000, 2); f.nBlockAlign = 2; return f; }()},
      {"8-bit", [] { auto f = MakePcmFormat(48000, 1); f.wBitsPerSample = 8; f.nBlockAlign = 1; return f; }()},
  };
  for (const auto& c : cases) {
    TMemoryDataStream dest;
    EXPECT_EQ(MessageOf([&] { TPcmToLameMp3Stream s(&dest, &c.f, br_128, em_Stereo, false); }),
              "Only 16-bit mono or stereo PCM audio can be passed to the MP3 encoder!")
        << c.what;
  }
}

TEST_F(Mp3StreamStubTest, EncodesOncePerFullBlock) {
  TMemoryDataStream dest;
  TPcmToLameMp3Stream s(&dest, &fStereo, br_128, em_JointStrereo, false);
  // Odd-sized writes that cross block borders.
  int64_t fed = 0;
  // 1,000 + 64,535 bytes leave the first block one byte short, and the single byte completes it.
  // The last write of 131,067 bytes fills a second block and leaves 65,531 bytes pending, hence
  // two encode calls.
  for (int64_t n : {int64_t{1000}, int64_t{kBlock - 1001}, int64_t{1}, int64_t{2 * kBlock - 5}}) {
    EXPECT_EQ(s.Write(fPcm.data(), n), n);
    fed += n;
  }
  EXPECT_EQ(fed, 3 * kBlock - 5);
  EXPECT_EQ(fProbe.encodeCalls(), 2);
  // Samples are counted per channel: 65,536 / 4 = 16,384.
  EXPECT_EQ(fProbe.lastSamples(), kBlock / 4);
  EXPECT_EQ(dest.GetSize(), 200);
  EXPECT_EQ(s.GetPosition(), 200);
  EXPECT_EQ(s.GetSize(), 200);
  // The rest (65,531 bytes: 16,382 whole frames and 3 stray bytes) and the
  // final frames come with Flush.
  EXPECT_EQ(s.Flush(), 110);
  EXPECT_EQ(fProbe.encodeCalls(), 3);
  EXPECT_EQ(fProbe.lastSamples(), (kBlock - 5) / 4);
  EXPECT_EQ(s.Flush(), 0);
  // Writing again goes on with the same encoder and may be flushed again.
  s.Write(fPcm.data(), kBlock);
  // The flush emptied the block, stray bytes included, so this write fills exactly one block from
  // its start and leaves nothing pending. The next Flush therefore brings only the 10 bytes of
  // final frames.
  EXPECT_EQ(fProbe.encodeCalls(), 4);
  EXPECT_EQ(s.Flush(), 10);
  uint8_t buf[8];
  EXPECT_EQ(s.Read(buf, sizeof buf), 0);
}

// An encoder that answers 0 for a block still consumes it; a negative answer
// is an error, and the block is not handed over again.
TEST_F(Mp3StreamStubTest, EveryEncodeCallConsumesTheBlock) {
  TMemoryDataStream dest;
  TPcmToLameMp3Stream s(&dest, &fStereo, br_128, em_JointStrereo, false);
  // The first number is the answer to an encode call, the second the answer to the final flush.
  fProbe.setResults(0, 0);
  s.Write(fPcm.data(), 3 * kBlock);
  EXPECT_EQ(fProbe.encodeCalls(), 3);
  EXPECT_EQ(dest.GetSize(), 0);

  fProbe.setResults(-1, 0);
  EXPECT_EQ(MessageOf([&] { s.Write(fPcm.data(), kBlock); }), "The MP3 encoder failed to encode the audio data!");
  EXPECT_EQ(fProbe.encodeCalls(), 4);
  // Shows that the failed block is gone: had it been kept, the next bytes would have triggered an
  // encode call at once. Instead it takes a full 65,536 new bytes to reach the fifth call.
  fProbe.setResults(50, 0);
  s.Write(fPcm.data(), kBlock - 1);
  EXPECT_EQ(fProbe.encodeCalls(), 4);
  s.Write(fPcm.data(), 1);
  EXPECT_EQ(fProbe.encodeCalls(), 5);
  EXPECT_EQ(dest.GetSize(), 50);
}

TEST_F(Mp3StreamStubTest, DestinationFaults) {
  // No destination: the set-up fails with its reason and is tried again.
  TPcmToLameMp3Stream s(nullptr, &fStereo, br_128, em_JointStrereo, false);
  EXPECT_EQ(s.GetPosition(), 0);
  EXPECT_EQ(s.GetSize(), 0);
  EXPECT_EQ(s.Flush(), 0);
  // This is the message for a destination missing at set-up; once the encoder is set up, the same
  // lack gives the other message tested below.
  EXPECT_EQ(MessageOf([&] { s.Write(fPcm.data(), 10); }), "The PCM audio stream has no data!");
  TMemoryDataStream dest;
  s.SetDestStream(&dest);
  EXPECT_EQ(s.Write(fPcm.data(), kBlock), kBlock);
  EXPECT_EQ(dest.GetSize(), 100);

  // Destination taken away after the set-up.
  s.SetDestStream(nullptr);
  EXPECT_EQ(MessageOf([&] { s.Write(fPcm.data(), kBlock); }), "The MP3 destination stream is invalid!");

  // A destination that takes fewer bytes than given, in Write and in Flush.
  ShortStream shortDest(10);
  s.SetDestStream(&shortDest);
  // The encoder yields 100 bytes and the destination takes 10 of them.
  EXPECT_EQ(MessageOf([&] { s.Write(fPcm.data(), kBlock); }), "Unable to write MP3 data to the destination stream!");
  // 100 bytes do not fill a block, so this Write sends nothing to the destination and succeeds;
  // the short write shows only when Flush encodes the 25 pending sample frames.
  s.Write(fPcm.data(), 100);
  EXPECT_EQ(MessageOf([&] { s.Flush(); }), "Unable to write MP3 data to the destination stream!");
  // The stream is declared first and so outlives both destinations. Without this its destructor
  // would flush into an object already destroyed.
  s.SetDestStream(nullptr);
}

TEST_F(Mp3StreamStubTest, DestroyFlushesAndSwallowsErrors) {
  TMemoryDataStream dest;
  {
    TPcmToLameMp3Stream s(&dest, &fStereo, br_128, em_JointStrereo, false);
    s.Write(fPcm.data(), 100);
  }
  // Nothing had been written before the destructor ran; its flush encodes 100 / 4 = 25 sample
  // frames into 100 bytes and adds 10 for the final frames.
  EXPECT_EQ(dest.GetSize(), 110);
  EXPECT_EQ(fProbe.lastSamples(), 25);
  ShortStream shortDest(5);
  // The destination takes 5 bytes, so the flush in the destructor fails. An error leaving a
  // destructor would end the program, so it has to be caught inside.
  EXPECT_NO_THROW({
    TPcmToLameMp3Stream s(&shortDest, &fStereo, br_128, em_JointStrereo, false);
    s.Write(fPcm.data(), 100);
  });
}

TEST_F(Mp3StreamStubTest, FailedSetUpIsRetried) {
  TMemoryDataStream dest;
  TPcmToLameMp3Stream s(&dest, &fStereo, br_128, em_JointStrereo, false);
  fProbe.setInitResult(-1);
  EXPECT_EQ(MessageOf([&] { s.Write(fPcm.data(), 10); }), "Unable to initialize the MPEG encoder!");
  EXPECT_EQ(s.LastError(), "Unable to initialize the MPEG encoder!");
  EXPECT_FALSE(s.EncoderIsInitialized());
  // The same stream object recovers: as long as set-up has not succeeded, each Write tries it
  // again.
  fProbe.setInitResult(0);
  EXPECT_EQ(s.Write(fPcm.data(), kBlock), kBlock);
  EXPECT_TRUE(s.EncoderIsInitialized());
  EXPECT_EQ(fProbe.encodeCalls(), 1);
}

TEST_F(Mp3StreamStubTest, OneChannelIsAlwaysMono) {
  TWAVEFORMATEX mono = MakePcmFormat(48000, 1);
  for (auto mode : {em_Stereo, em_JointStrereo, em_DualChannel}) {
    TMemoryDataStream dest;
    TPcmToLameMp3Stream s(&dest, &mono, br_64, mode, false);
    s.Write(fPcm.data(), kBlock);
    // 3 is LAME's number for mono, used here whatever mode was asked for. A mono sample takes 2
    // bytes, so one block holds 32,768 of them.
    EXPECT_EQ(fProbe.mode(), 3);
    EXPECT_EQ(fProbe.lastSamples(), kBlock / 2);
  }
  TMemoryDataStream dest;
  TPcmToLameMp3Stream s(&dest, &fStereo, br_64, em_DualChannel, false);
  // One sample frame is enough, as the first Write sets up the encoder and passes the mode on.
  // With two channels the requested mode is kept, 2 being dual channel.
  s.Write(fPcm.data(), 4);
  EXPECT_EQ(fProbe.mode(), 2);
}

TEST_F(Mp3StreamStubTest, OwnsItsDestinationWhenAsked) {
  struct Watched : TMemoryDataStream {
    // The counter lives outside the object, so it can still be read after the deletion.
    explicit Watched(int* d) : dead(d) {}
    ~Watched() override { ++*dead; }
    int* dead;
  };
  int dead = 0;
  {
    TPcmToLameMp3Stream s(new Watched(&dead), &fStereo, br_128, em_JointStrereo, true);
    s.Write(fPcm.data(), 100);
    // An owning stream frees the old destination as soon as a new one is set. The 100 pending
    // bytes are encoded into the new one by the destructor, which then frees that too.
    s.SetDestStream(new Watched(&dead));
    EXPECT_EQ(dead, 1);
  }
  EXPECT_EQ(dead, 2);
  // Lives on the stack, so a stream that freed it despite the false flag would corrupt memory; the
  // count has to stay at 2.
  Watched kept(&dead);
  { TPcmToLameMp3Stream s(&kept, &fStereo, br_128, em_JointStrereo, false); }
  EXPECT_EQ(dead, 2);
}

// Real MP3 from the system's encoder.
class Mp3StreamLameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the system's library is a candidate here, so a copy in the program folder cannot take
    // its place.
    SetLameLibraryCandidates({"libmp3lame.so.0"});
    if (!InitLameEncoderLib()) GTEST_SKIP() << "libmp3lame.so.0 is not installed";
  }
  // Runs after a skipped test as well, so the narrowed candidate list does not stay behind.
  void TearDown() override {
    SetLameLibraryCandidates({});
    InitLameEncoderLib();
  }
};

TEST_F(Mp3StreamLameTest, FirstFramesComeWithTheFirstFullBlock) {
  struct Case {
    TPcmToLameBitRate br;
    int channels;
  } cases[] = {{br_32, 2}, {br_64, 1}, {br_128, 2}, {br_192, 2}, {br_256, 1}, {br_320, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(BitRateToLabel(c.br) + " channels " + std::to_string(c.channels));
    TWAVEFORMATEX f = MakePcmFormat(48000, static_cast<uint16_t>(c.channels));
    // One second is 96,000 bytes in mono, more than the one block that the test needs.
    auto pcm = TonePcm(48000, c.channels, 1.0);
    TMemoryDataStream dest;
    TPcmToLameMp3Stream s(&dest, &f, c.br, em_JointStrereo, false);
    s.SetAudioQuality(wlq_Worst);
    s.Write(pcm.data(), kBlock - 1);
    EXPECT_EQ(dest.GetSize(), 0);
    s.Write(pcm.data() + kBlock - 1, 1);
    ASSERT_GT(dest.GetSize(), 0);
    MpegHeader h = ParseMpegHeader(dest.Memory(), dest.Data().size());
    ASSERT_TRUE(h.valid);
    EXPECT_EQ(h.kbps, BitRateToKbps(c.br));
    // At the lowest rates the encoder picks a lower output rate by itself.
    EXPECT_LE(h.sampleRate, 48000);
    if (c.br >= br_128) {
      EXPECT_EQ(h.sampleRate, 48000);
    }
    // Joint stereo is requested for every case, yet a single channel must come out as mono and two
    // channels must not.
    EXPECT_EQ(h.channelMode == 3, c.channels == 1);
    EXPECT_FALSE(h.crc);
    // The stream has not been flushed, so its last frame may be cut off; false allows for that.
    EXPECT_GT(CountMpegFrames(dest.Data(), false), 0);
  }
}

TEST_F(Mp3StreamLameTest, HeaderFlagsReachTheFrames) {
  auto pcm = TonePcm(48000, 2, 0.5);
  TWAVEFORMATEX f = MakePcmFormat(48000, 2);
  // Both settings are tried, so a flag stuck either on or off would be noticed.
  for (bool on : {false, true}) {
    TMemoryDataStream dest;
    TPcmToLameMp3Stream s(&dest, &f, br_128, em_JointStrereo, false);
    s.SetAudioQuality(wlq_Worst);
    s.SetCRCFlag(on);
    s.SetCopyrightFlag(on);
    s.SetOriginalFlag(on);
    s.Write(pcm.data(), kBlock);
    MpegHeader h = ParseMpegHeader(dest.Memory(), dest.Data().size());
    ASSERT_TRUE(h.valid);
    EXPECT_EQ(h.crc, on);
    EXPECT_EQ(h.copyright, on);
    EXPECT_EQ(h.original, on);
  }
}

TEST_F(Mp3StreamLameTest, TenSecondsDecodeToTenSeconds) {
  TempDir dir;
  auto pcm = TonePcm(48000, 2, 10.0);
  TWAVEFORMATEX f = MakePcmFormat(48000, 2);
  TFileDataStream file(dir.File("ten.mp3"), TFileDataStream::fmCreate);
  TPcmToLameMp3Stream s(&file, &f, br_128, em_JointStrereo, false);
  // 4,800 bytes are 25 ms of audio. Blocks are not a multiple of that, so many writes cross a
  // block border.
  for (size_t at = 0; at < pcm.size(); at += 4800) s.Write(pcm.data() + at, std::min<size_t>(4800, pcm.size() - at));
  EXPECT_GT(s.Flush(), 0);
  // 128 kbit/s are 128 x 125 = 16,000 bytes a second, so 160,000 in ten seconds, with 4,800 bytes
  // of tolerance.
  const double expected = 128 * 125 * 10;
  EXPECT_NEAR(static_cast<double>(file.GetSize()), expected, expected * 0.03);
  std::vector<uint8_t> mp3(static_cast<size_t>(file.GetSize()));
  file.SetPosition(0);
  ASSERT_EQ(file.Read(mp3.data(), static_cast<int64_t>(mp3.size())), file.GetSize());
  // A frame at this rate covers 1,152 samples, or 24 ms, so ten seconds need about 417 frames.
  EXPECT_GT(CountMpegFrames(mp3), 400);

  if (!testing::HaveProgram("lame")) GTEST_SKIP() << "no lame program to decode with";
  ASSERT_EQ(testing::RunProgram({"lame", "--quiet", "--decode", dir.File("ten.mp3"), dir.File("ten.wav")}), 0);
  std::string wav = testing::ReadFile(dir.File("ten.wav"));
  // 44 bytes are taken as the WAV header. The size is unsigned, so without this check the
  // subtraction below could wrap round to a huge number.
  ASSERT_GT(wav.size(), 44u);
  // 16-bit stereo at 48 kHz: 192,000 bytes a second, give or take the
  // encoder's delay and padding.
  double seconds = static_cast<double>(wav.size() - 44) / 192000.0;
  EXPECT_NEAR(seconds, 10.0, 0.1);
}

// Moving the encoder to a new destination leaves no gap: the two parts put
// together are exactly the stream that one destination would have received.
TEST_F(Mp3StreamLameTest, DestinationSwapKeepsOneStream) {
  auto pcm = TonePcm(48000, 2, 3.0);
  TWAVEFORMATEX f = MakePcmFormat(48000, 2);
  auto encode = [&](bool swap) {
    TMemoryDataStream a, b;
    TPcmToLameMp3Stream s(&a, &f, br_96, em_JointStrereo, false);
    s.SetAudioQuality(wlq_Worst);
    // Half is 288,000 bytes: four full blocks and 25,856 bytes. The swap thus happens with a
    // partly filled block, whose audio has to come out in the second destination.
    size_t half = pcm.size() / 2;
    s.Write(pcm.data(), static_cast<int64_t>(half));
    if (swap) s.SetDestStream(&b);
    s.Write(pcm.data() + half, static_cast<int64_t>(pcm.size() - half));
    s.Flush();
    std::vector<uint8_t> all = a.Data();
    // Without the swap the second destination is empty and this adds nothing.
    all.insert(all.end(), b.Data().begin(), b.Data().end());
    if (swap) {
      EXPECT_GT(b.GetSize(), 0);
    }
    return all;
  };
  std::vector<uint8_t> whole = encode(false), parts = encode(true);
  EXPECT_EQ(parts, whole);
  // The count is -1 if a frame is broken or incomplete, so this also checks that the flushed
  // stream consists of whole frames.
  EXPECT_GT(CountMpegFrames(whole), 0);
}

}  // namespace
}  // namespace tw
