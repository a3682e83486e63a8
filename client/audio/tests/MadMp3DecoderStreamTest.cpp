#include "client/audio/MadMp3DecoderStream.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/testing/Tones.h"
#include "platform/dynlib/RuntimeLibrary.h"
#include "client/audio/tests/AudioTestSupport.h"
#include "shared/mp3/tests/Mp3TestSupport.h"

namespace tw {
namespace {

using namespace tw::testing;

constexpr int64_t kFrameBytes = 1152 * 4;  // one stereo frame of 16-bit PCM

TEST(MadMp3DecoderTest, FixedPointToSixteenBits) {
  struct Case {
    mad_fixed_t in;
    int16_t out;
  } cases[] = {
      {0x10000000, 32767},  {0x7FFFFFFF, 32767},  {0x0FFFFFFF, 32767},  {-0x10000000, -32768},
      {-0x7FFFFFFF, -32768}, {-1, -1},            {8191, 0},            {8192, 1},
      {-8192, -1},          {-8193, -2},          {0, 0},               {0x08000000, 16384},
  };
  for (const auto& c : cases) EXPECT_EQ(TMadMp3Decoder::FixedToPcm16(c.in), c.out) << c.in;
}

// A 2-second 44.1 kHz stereo tone (1,000 Hz left, 1,500 Hz right) as CBR
// 128 kbit/s MP3 without a tag frame, so that every frame holds audio.
class MadMp3FixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_TOOLS("sox", "lame");
    ASSERT_TRUE(MadLibrary().Loaded()) << MadLibrary().LoadError();
    ASSERT_TRUE(SoxSynth(fDir.File("tone.wav"), 44100, 2, 16, 2.0, {"sine", "1000", "sine", "1500", "vol", "0.5"}));
    ASSERT_TRUE(Tool({"lame", "--quiet", "-t", "--cbr", "-b", "128", fDir.File("tone.wav"), fDir.File("tone.mp3")}));
    fMp3 = ReadFile(fDir.File("tone.mp3"));
    fFrames = CountMpegFrames(std::vector<uint8_t>(fMp3.begin(), fMp3.end()));
    ASSERT_GT(fFrames, 50);
  }

  std::unique_ptr<TMadMp3Decoder> Open(const std::string& bytes, bool seekable, int64_t estimate = -1) {
    return std::make_unique<TMadMp3Decoder>(new TMemoryDataStream(bytes),
                                            estimate >= 0 ? estimate : static_cast<int64_t>(bytes.size()), seekable,
                                            true, true);
  }

  // The whole straight decode of the fixture.
  std::string Whole() {
    auto d = Open(fMp3, true);
    return ReadAll(*d, 3000);
  }

  TempDir fDir;
  std::string fMp3;
  int fFrames = 0;
};

TEST_F(MadMp3FixtureTest, DecodesEveryFrameAtTheTonesFrequency) {
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "seekable" : "forward-only");
    auto d = Open(fMp3, seekable);
    EXPECT_EQ(d->Channels(), 2);
    EXPECT_EQ(d->SampleRate(), 44100);
    EXPECT_EQ(d->BitRate(), 128000);
    const TWaveFormatEXT* f = d->PcmWaveFormat();
    EXPECT_EQ(f->Format.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(f->Format.nBlockAlign, 4);
    EXPECT_EQ(f->Format.nAvgBytesPerSec, 176400u);
    const std::string pcm = ReadAll(*d, 1000);
    // The last frame too: it is decoded with guard bytes behind it.
    EXPECT_EQ(static_cast<int64_t>(pcm.size()), fFrames * kFrameBytes);
    EXPECT_EQ(d->Read(nullptr, 100), 0);
    for (int c = 0; c < 2; ++c) {
      std::vector<int16_t> s = Channel16(pcm, 2, c);
      std::vector<int16_t> middle(s.begin() + 10000, s.end() - 10000);
      EXPECT_NEAR(ToneFrequency(middle, 44100), c == 0 ? 1000 : 1500, 2);
    }
  }
}

TEST_F(MadMp3FixtureTest, SourceEndingInsideAFrameLosesOnlyThatFrame) {
  auto d = Open(fMp3.substr(0, fMp3.size() - 200), true);
  EXPECT_EQ(static_cast<int64_t>(ReadAll(*d).size()), (fFrames - 1) * kFrameBytes);
}

TEST_F(MadMp3FixtureTest, RatioAndEstimate) {
  // 176,400 PCM bytes a second over 16,000 source bytes a second.
  auto d = Open(fMp3, true, 1000000);
  EXPECT_DOUBLE_EQ(d->DecodeRatio(), 11.025);
  EXPECT_EQ(d->GetSize(), 11025000);
  // Bytes ahead of the first frame count out of the estimate.
  auto tagged = Open(std::string(1000, '\0') + fMp3, true, 1001000);
  EXPECT_EQ(tagged->GetSize(), 11025000);
  EXPECT_EQ(ReadAll(*tagged).size(), ReadAll(*d).size());

  // An estimate short of the truth: seeks are clamped to it, and the
  // position read past it raises it.
  auto s = Open(fMp3, true, static_cast<int64_t>(fMp3.size() / 2));
  const int64_t estimate = s->GetSize();
  EXPECT_EQ(estimate, static_cast<int64_t>(11.025 * static_cast<double>(fMp3.size() / 2)));
  EXPECT_EQ(s->Seek(estimate * 3, TDataStream::soBeginning), estimate);
  EXPECT_EQ(s->Seek(-estimate, TDataStream::soEnd), estimate);
  EXPECT_EQ(s->Seek(0, TDataStream::soBeginning), 0);
  EXPECT_EQ(s->Seek(1, TDataStream::soBeginning), 1);
  ReadAll(*s);
  const int64_t end = s->GetPosition();
  EXPECT_EQ(end, static_cast<int64_t>(11.025 * static_cast<double>(fMp3.size())));
  EXPECT_EQ(s->GetSize(), end);
}

// Where a piece of decoded PCM lies in the straight decode: the frame-aligned
// offset within [from, to] at which it matches exactly, or -1.
int64_t FindFrameAligned(const std::string& whole, const std::string& piece, int64_t from, int64_t to) {
  for (int64_t at = std::max<int64_t>(0, from / kFrameBytes * kFrameBytes); at <= to; at += kFrameBytes)
    if (whole.compare(static_cast<size_t>(at), piece.size(), piece) == 0) return at;
  return -1;
}

TEST_F(MadMp3FixtureTest, SeeksResumeNearTheirTarget) {
  const std::string whole = Whole();
  ASSERT_EQ(static_cast<int64_t>(whole.size()), fFrames * kFrameBytes);
  auto d = Open(fMp3, true);

  // A seek to 0 from the beginning answers 0 and leaves decoding as it was.
  const std::string head = ReadN(*d, 10 * kFrameBytes + 100);
  EXPECT_TRUE(SameBytes(head, whole.substr(0, head.size())));
  EXPECT_EQ(d->Seek(0, TDataStream::soBeginning), 0);
  EXPECT_TRUE(SameBytes(ReadN(*d, 5000), whole.substr(head.size(), 5000)));

  // Forward to the middle, back near the start, and again after the end.
  const int64_t targets[] = {d->GetSize() / 2 / 4 * 4, 3 * kFrameBytes, d->GetSize() * 2 / 3 / 4 * 4};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    if (i == 2) {
      ReadAll(*d);
      ASSERT_EQ(d->Read(nullptr, 10), 0);
    }
    const int64_t target = targets[i];
    EXPECT_EQ(d->Seek(target, TDataStream::soBeginning), target);
    const std::string after = ReadN(*d, 8 * kFrameBytes);
    ASSERT_EQ(static_cast<int64_t>(after.size()), 8 * kFrameBytes);
    // The first frames after a resync may differ (reservoir, filter
    // state); from the third frame on the audio is the straight decode's.
    const std::string steady = after.substr(2 * kFrameBytes);
    const int64_t at = FindFrameAligned(whole, steady, target - 2 * kFrameBytes, target + 6 * kFrameBytes);
    EXPECT_GE(at, 0) << "no match near " << target;
  }

  // From the end, counting back.
  const int64_t back = 20 * kFrameBytes;
  EXPECT_EQ(d->Seek(back, TDataStream::soEnd), d->GetSize() - back);
  const std::string tail = ReadAll(*d);
  EXPECT_NEAR(static_cast<double>(tail.size()), static_cast<double>(back), 3.0 * kFrameBytes);
  EXPECT_TRUE(SameBytes(whole.substr(whole.size() - 10 * kFrameBytes), tail.substr(tail.size() - 10 * kFrameBytes)));
}

TEST_F(MadMp3FixtureTest, ForwardOnlyDecoderNeverMoves) {
  const std::string whole = Whole();
  auto* source = new TForwardOnlyStream(fMp3);
  TMadMp3Decoder d(source, static_cast<int64_t>(fMp3.size()), false, true, true);
  const std::string head = ReadN(d, 3 * kFrameBytes);
  const int64_t position = d.GetPosition();
  EXPECT_GT(position, 0);
  EXPECT_EQ(d.Seek(kFrameBytes * 40, TDataStream::soBeginning), position);
  EXPECT_EQ(d.Seek(0, TDataStream::soBeginning), 0);
  EXPECT_EQ(d.Seek(0, TDataStream::soEnd), d.GetSize());
  EXPECT_EQ(source->fMoveRequests, 0);
  EXPECT_TRUE(SameBytes(head + ReadAll(d), whole));
}

// libmad's own decoder loop over the same fixture: the structures declared
// for the binding match the library's.
TEST_F(MadMp3FixtureTest, HighLevelDecoderSeesEveryFrame) {
  const TMadEntryPoints mad = MadEntryPoints();
  ASSERT_TRUE(mad.mad_decoder_init && mad.mad_decoder_run && mad.mad_decoder_finish);
  struct Run {
    const TMadEntryPoints* mad;
    std::string input;
    bool fed = false;
    int frames = 0;
    int64_t samples = 0;
    unsigned rate = 0;
  } run{&mad, fMp3 + std::string(MAD_BUFFER_GUARD, '\0')};
  auto input = [](void* data, mad_stream* stream) {
    auto* r = static_cast<Run*>(data);
    if (r->fed) return MAD_FLOW_STOP;
    r->fed = true;
    r->mad->mad_stream_buffer(stream, reinterpret_cast<const unsigned char*>(r->input.data()), r->input.size());
    return MAD_FLOW_CONTINUE;
  };
  auto output = [](void* data, const mad_header* header, mad_pcm* pcm) {
    auto* r = static_cast<Run*>(data);
    ++r->frames;
    r->samples += pcm->length;
    r->rate = header->samplerate;
    return pcm->channels == 2 ? MAD_FLOW_CONTINUE : MAD_FLOW_BREAK;
  };
  mad_decoder decoder{};
  mad.mad_decoder_init(&decoder, &run, input, nullptr, nullptr, output, nullptr, nullptr);
  EXPECT_EQ(mad.mad_decoder_run(&decoder, MAD_DECODER_MODE_SYNC), 0);
  mad.mad_decoder_finish(&decoder);
  EXPECT_EQ(run.frames, fFrames);
  EXPECT_EQ(run.samples, int64_t{fFrames} * 1152);
  EXPECT_EQ(run.rate, 44100u);
}

TEST(MadMp3DecoderTest, SourceWithoutFramesGivesAnEmptyDecoder) {
  if (!MadLibrary().Loaded()) GTEST_SKIP() << MadLibrary().LoadError();
  std::string noise(30000, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919) % 251 & 0x7F);
  for (const std::string& bytes : {std::string(), noise}) {
    TMadMp3Decoder d(new TMemoryDataStream(bytes), static_cast<int64_t>(bytes.size()), true, true, true);
    EXPECT_EQ(d.Channels(), 0);
    EXPECT_EQ(d.SampleRate(), 0);
    EXPECT_EQ(d.GetSize(), 0);
    EXPECT_EQ(d.DecodeRatio(), 0);
    // Without a ratio a seek has no source byte to go to.
    EXPECT_EQ(d.Seek(1000, TDataStream::soBeginning), 0);
    EXPECT_EQ(d.Seek(0, TDataStream::soCurrent), 0);
    EXPECT_EQ(d.Read(nullptr, 0), 0);
    char buf[64];
    EXPECT_EQ(d.Read(buf, sizeof buf), 0);
  }
}

TEST(MadMp3DecoderTest, RefusesToBeMadeUnready) {
  if (!MadLibrary().Loaded()) GTEST_SKIP() << MadLibrary().LoadError();
  try {
    TMadMp3Decoder d(new TMemoryDataStream("abc"), 3, true, false, true);  // the owned source is freed
    FAIL() << "made without decoding";
  } catch (const EMADMP3Stream& e) {
    EXPECT_STREQ(e.what(), "Unable to decode mp3 audio: 0");
  }
}

TEST(MadMp3DecoderTest, MissingLibraryOrEntryPointRaises) {
  TempDir dir;
  for (const std::string& lib : {std::string(TW_MAD_STUB_PARTIAL), dir.File("libmad.so.0")}) {
    SCOPED_TRACE(lib);
    TLibraryScope scope(MadLibrary(), {lib});
    ASSERT_FALSE(MadLibrary().Loaded());
    TMemoryDataStream source("anything");
    try {
      TMadMp3Decoder d(&source, 8, true, true, false);
      FAIL() << "made without a library";
    } catch (const EMADMP3Stream& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("Unable to decode mp3 audio: ", 0), 0u) << what;
      EXPECT_NE(what.find(lib), std::string::npos) << what;
    }
  }
  EXPECT_TRUE(MadLibrary().Loaded()) << MadLibrary().LoadError();  // the default binding is back
}

}  // namespace
}  // namespace tw
