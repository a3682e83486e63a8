/*
 * Checks TWindowsAudioDecoder from the outside: a path goes in, and the result code, source
 * format, PCM size, duration and decoded bytes are compared with known values. The fixture makes
 * its audio files afresh in a temporary folder before each test, some with command-line encoders
 * and some byte by byte. One test walks a table of accepted and refused inputs; the others compare
 * decoded bytes with their source, check the duration arithmetic, and swap the codec libraries for
 * incomplete ones. Each decoder object is initialised before it is read or queried.
 */
#include "client/audio/WindowsAudioDecoder.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/audio/FlacLibrary.h"
#include "client/audio/MadLibrary.h"
#include "client/audio/tests/AudioTestSupport.h"

namespace tw {
namespace {

using namespace tw::testing;

class WindowsAudioDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_TOOLS("sox", "lame", "flac");
    // One second of 16-bit stereo at 44.1 kHz, and its MP3 and FLAC forms.
    ASSERT_TRUE(SoxSynth(fDir.File("tone.wav"), 44100, 2, 16, 1.0, {"sine", "440"}));
    ASSERT_TRUE(Tool({"lame", "--quiet", "-t", "-b", "128", fDir.File("tone.wav"), fDir.File("tone.mp3")}));
    ASSERT_TRUE(Tool({"flac", "--silent", "-f", "-o", fDir.File("tone.flac"), fDir.File("tone.wav")}));
    ASSERT_TRUE(FlacFixture(fDir.File("six.flac"), 44100, 6, 16, 0.2, {"sine", "440"}, {}, nullptr));
    ASSERT_TRUE(FlacFixture(fDir.File("t24.flac"), 48000, 2, 24, 0.5, {"sine", "440"}, {}, nullptr));
  }

  // A plain-PCM WAVE file written byte by byte.
  std::string Wave(const std::string& name, uint16_t tag, uint16_t channels, uint16_t bits, uint32_t rate,
                   int64_t dataSizeField = -1) {
    // 441 frames of 16-bit stereo, 1764 bytes. Taken as mono at 22050 Hz the same bytes last 1764
    // / 44100 = 0.04 s, the 40000 in the table.
    const std::string audio(4 * 441, '\x11');
    // A given dataSizeField is written in place of the real length: long.wav claims 17640000
    // bytes, 100 s at 176400 bytes a second, but holds only 1764.
    WriteFile(fDir.File(name), Riff(Chunk("fmt ", FmtBody(tag, channels, rate, bits)) + Chunk("data", audio, dataSizeField)));
    return fDir.File(name);
  }

  std::string Copy(const std::string& from, const std::string& to) {
    WriteFile(fDir.File(to), ReadFile(fDir.File(from)));
    return fDir.File(to);
  }

  TempDir fDir;
};

TEST_F(WindowsAudioDecoderTest, ResultTable) {
  // Without a 0xFF byte there is no MPEG frame sync to find. The table still expects code 0 here,
  // with zero channels, rate and size.
  WriteFile(fDir.File("noframes.mp3"), std::string(5000, '\x55'));
  WriteFile(fDir.File("notes.txt"), "nothing to hear");
  // bad.wav gets the first 30 bytes of this, so it ends inside the fmt chunk, whose body starts at
  // offset 20 and needs 16 bytes.
  const std::string toneWav = ReadFile(fDir.File("tone.wav"));
  struct Case {
    const char* what;
    std::string path;
    int code;
    std::string mime;
    int channels, rate;
    int64_t size;  // -1: not checked
    int64_t durationUS;
  } cases[] = {
      {"16-bit stereo WAVE", fDir.File("tone.wav"), 0, "audio/wav", 2, 44100, 176400, 1000000},
      {"upper-case extension", Copy("tone.wav", "TONE.WAV"), 0, "audio/wav", 2, 44100, 176400, 1000000},
      {"100 s of WAVE (by its data size field)", Wave("long.wav", 1, 2, 16, 44100, 17640000), 0, "audio/wav", 2, 44100,
       17640000, 100000000},
      {"mono WAVE", Wave("mono.wav", 1, 1, 16, 22050), 0, "audio/wav", 1, 22050, 1764, 40000},
      {".wave is not a known extension", Copy("tone.wav", "tone.wave"), -2, "", 0, 0, 0, 0},
      {"24-bit WAVE", Wave("b24.wav", 1, 2, 24, 44100), -2, "", 0, 0, 0, 0},
      {"8-bit WAVE", Wave("b8.wav", 1, 2, 8, 44100), -2, "", 0, 0, 0, 0},
      {"6-channel WAVE", Wave("six6.wav", 1, 6, 16, 44100), -2, "", 0, 0, 0, 0},
      {"float WAVE", Wave("float.wav", 3, 2, 16, 44100), -2, "", 0, 0, 0, 0},
      {"damaged WAVE", [&] { WriteFile(fDir.File("bad.wav"), toneWav.substr(0, 30)); return fDir.File("bad.wav"); }(),
       -2, "", 0, 0, 0, 0},
      {"MP3", fDir.File("tone.mp3"), 0, "audio/mpeg", 2, 44100, -1, 0},
      {"MP3 without a decodable frame", fDir.File("noframes.mp3"), 0, "audio/mpeg", 0, 0, 0, 0},
      {"FLAC", fDir.File("tone.flac"), 0, "audio/flac", 2, 44100, 176400, 1000000},
      {".flc", Copy("tone.flac", "tone.flc"), 0, "audio/flac", 2, 44100, 176400, 1000000},
      {"24-bit FLAC plays as 16-bit", fDir.File("t24.flac"), 0, "audio/flac", 2, 48000, 96000, 500000},
      {"6-channel FLAC", fDir.File("six.flac"), -2, "", 0, 0, 0, 0},
      {"FLAC that is not FLAC", Copy("tone.wav", "wav.flac"), 0, "audio/flac", 0, 0, 0, 0},
      {"other extension", fDir.File("notes.txt"), -2, "", 0, 0, 0, 0},
      {"no such file", fDir.File("missing.wav"), -1, "", 0, 0, 0, 0},
      {"a folder", fDir.Path() + "/", -1, "", 0, 0, 0, 0},
      {"empty name", "", -1, "", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TWindowsAudioDecoder d(c.path);
    EXPECT_EQ(d.InitDecoder(), c.code);
    EXPECT_EQ(d.LastErrorCode(), c.code);
    EXPECT_EQ(d.SourceUri(), c.path);
    char buf[64];
    // A refused source can still be asked: reads and size answer 0.
    if (c.code != 0) {
      EXPECT_EQ(d.Read(buf, sizeof buf), 0);
      EXPECT_EQ(d.GetSize(), 0);
      // Once failed, always -1.
      EXPECT_EQ(d.InitDecoder(), -1);
      continue;
    }
    EXPECT_EQ(d.SourceMimeType(), c.mime);
    EXPECT_EQ(d.SourceChannelCount(), c.channels);
    EXPECT_EQ(d.SourceSampleRate(), c.rate);
    // The size of an MP3 is an estimate that depends on what the encoder wrote, so it is left to
    // the next test, which works it out from the file.
    if (c.size >= 0) {
      EXPECT_EQ(d.GetSize(), c.size);
      EXPECT_EQ(d.SourceDurationUS(), c.durationUS);
    }
  }
}

TEST_F(WindowsAudioDecoderTest, PlaysSixteenBitPcmAndStops) {
  // The samples follow the 44-byte header of a plain PCM WAVE file. FLAC is lossless, so both
  // files must decode to exactly these bytes.
  const std::string pcm = ReadFile(fDir.File("tone.wav")).substr(44);
  for (const char* name : {"tone.wav", "tone.flac"}) {
    SCOPED_TRACE(name);
    TWindowsAudioDecoder d(fDir.File(name));
    ASSERT_EQ(d.InitDecoder(), 0);
    EXPECT_TRUE(SameBytes(ReadAll(d, 3000), pcm));
    EXPECT_EQ(d.Seek(4000, TDataStream::soBeginning), 4000);
    EXPECT_TRUE(SameBytes(ReadN(d, 400), pcm.substr(4000, 400)));
    // The last read ended at byte 4400 of 176400, so data is still left and the 0 below can only
    // come from the abort.
    d.AbortEncoding();
    char buf[16];
    EXPECT_EQ(d.Read(buf, sizeof buf), 0);
  }
  // MP3: the estimate from the file's size (128 kbit/s) and a duration to match.
  TWindowsAudioDecoder m(fDir.File("tone.mp3"));
  ASSERT_EQ(m.InitDecoder(), 0);
  const int64_t fileSize = static_cast<int64_t>(ReadFile(fDir.File("tone.mp3")).size());
  // A second of PCM is 176400 bytes and a second of 128 kbit/s MP3 is 16000, so each file byte
  // stands for 11.025 PCM bytes. The product is truncated, not rounded.
  EXPECT_EQ(m.GetSize(), static_cast<int64_t>(11.025 * static_cast<double>(fileSize)));
  EXPECT_EQ(m.SourceDurationUS(), TWindowsAudioDecoder::PcmDurationUS(44100, 2, m.GetSize()));
  // An MP3 frame decodes to 1152 stereo samples, 4608 bytes. Encoder delay and padding change the
  // length, so two frames either way are allowed.
  EXPECT_NEAR(static_cast<double>(ReadAll(m).size()), 176400.0, 2.0 * 4608);
}

TEST(WindowsAudioDecoderDurationTest, Microseconds) {
  EXPECT_EQ(TWindowsAudioDecoder::PcmDurationUS(44100, 2, 17640000), 100000000);
  // 1 byte at 176400 bytes a second is 5.67 microseconds.
  EXPECT_EQ(TWindowsAudioDecoder::PcmDurationUS(44100, 2, 1), 5);  // truncated
  // 25 Hz stereo is exactly 100 bytes a second and still gives 0; 26 Hz is 104, so the 104 bytes
  // of the next check last one second.
  EXPECT_EQ(TWindowsAudioDecoder::PcmDurationUS(25, 2, 1000), 0);  // 100 bytes a second or less
  EXPECT_EQ(TWindowsAudioDecoder::PcmDurationUS(26, 2, 104), 1000000);
  // 2^40 bytes times a million is about 1.1e18, which still fits a signed 64-bit integer before
  // the division by 192000.
  EXPECT_EQ(TWindowsAudioDecoder::PcmDurationUS(48000, 2, int64_t{1} << 40), 5726623061333);
}

// The decoder libraries replaced by stand-ins that lack an entry point: the
// decoders raise, the file decoder answers -2.
TEST_F(WindowsAudioDecoderTest, StubLibrariesGiveMinusTwo) {
  {
    TLibraryScope scope(MadLibrary(), {TW_MAD_STUB_PARTIAL});
    TWindowsAudioDecoder d(fDir.File("tone.mp3"));
    EXPECT_EQ(d.InitDecoder(), -2);
  }
  {
    TLibraryScope scope(FlacLibrary(), {TW_FLAC_STUB_PARTIAL});
    TWindowsAudioDecoder d(fDir.File("tone.flac"));
    EXPECT_EQ(d.InitDecoder(), -2);
  }
  // Both scopes have ended, so the real library must be back in use.
  TWindowsAudioDecoder again(fDir.File("tone.mp3"));
  EXPECT_EQ(again.InitDecoder(), 0);
}

}  // namespace
}  // namespace tw
