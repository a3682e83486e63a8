/*
 * Checks the streams that turn compressed wave audio into PCM and back. Wave bytes go through a
 * memory source and a wave reader into a decoder, and the result is compared with the decode of an
 * independent tool or of another of the project's own streams. Further tests cover the refusal of
 * unusable formats, the buffering of the PCM encoder in front of a recording codec, and the round
 * trip through the encoders. The fixture makes one tone per test in a temporary folder, and the
 * tests that use it share that tone as their input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "reelhouse/audio/AcmCodecs.h"
#include "reelhouse/audio/AcmToPcm.h"
#include "reelhouse/audio/AudioToPcmStream.h"
#include "reelhouse/audio/FrMp3DecodeStream.h"
#include "reelhouse/audio/PcmToAcm.h"
#include "reelhouse/audio/tests/ClassicAudioTestSupport.h"
#include "core/Numbers.h"
#include "core/testing/Tones.h"
#include "client/audio/WaveReaderStream.h"
#include "shared/mp3/LameEncoder.h"

namespace tw {
namespace {

using namespace tw::testing;

// A RIFF WAVE of one format and its data.
std::string WaveOf(const TAcmFormat& format, const std::string& data) {
  // Takes the complete format bytes, codec-specific extra fields included, because a compressed
  // format cannot be decoded from the common fields alone.
  const std::vector<uint8_t> fmt = format.ToBytes();
  return Riff(Chunk("fmt ", std::string(fmt.begin(), fmt.end())) + Chunk("data", data));
}

std::string PcmOf(const std::string& wave) {
  TMemoryDataStream source(wave);
  TWaveReaderStream reader(&source, true, false);
  return ReadAll(reader);
}

// sox encodes a 2.5-second stereo tone; our decoders must give what sox
// decodes, byte for byte.
class AcmDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_TOOLS("sox");
    ASSERT_TRUE(SoxSynth(fDir.File("tone.wav"), 44100, 2, 16, 2.5, {"sine", "1000", "sine", "1500", "vol", "0.5"}));
  }
  // The file sox encodes, and sox's own decode of it.
  void SoxEncode(const std::string& encoding, std::string* file, std::string* decoded) {
    // Both files are named after the encoding, so one test can call this for several encodings
    // without overwriting an earlier result. The raw file has no header: its size is the exact PCM
    // size to expect.
    const std::string out = fDir.File(encoding + ".wav"), raw = fDir.File(encoding + ".raw");
    ASSERT_TRUE(Tool({"sox", "-V1", fDir.File("tone.wav"), "-e", encoding, out}));
    ASSERT_TRUE(Tool({"sox", "-V1", out, "-e", "signed", "-b", "16", "-L", raw}));
    *file = ReadFile(out);
    *decoded = ReadFile(raw);
  }
  TempDir fDir;
};

TEST_F(AcmDecoderTest, DecodesWhatSoxEncodesAsSoxDoes) {
  struct Row {
    const char* encoding;
    uint16_t tag;
  } rows[] = {{"ima-adpcm", kWaveFormatImaAdpcm}, {"ms-adpcm", kWaveFormatMsAdpcm}, {"a-law", kWaveFormatALaw},
              {"u-law", kWaveFormatMuLaw}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.encoding);
    std::string file, expected;
    SoxEncode(row.encoding, &file, &expected);
    TMemoryDataStream source(file);
    TWaveReaderStream reader(&source, true, false);
    ASSERT_EQ(reader.FormatTag(), row.tag);
    const TAcmFormat format = TAcmFormat::FromBytes(reader.WaveFormat(), reader.WaveFormatSize());
    TAcmDecoderStream d(&format, &reader, reader.GetSize());
    EXPECT_EQ(d.PcmFormat().nChannels, 2);
    EXPECT_EQ(d.PcmFormat().nSamplesPerSec, 44100u);
    EXPECT_EQ(d.PcmFormat().wBitsPerSample, 16);
    // Before the end: the estimate from the byte rates, in whole frames.
    const int64_t estimate =
        (RoundHalfEven(static_cast<double>(reader.GetSize()) * 176400 / format.Header().nAvgBytesPerSec) + 3) / 4 * 4;
    // Stereo 16-bit PCM at 44,100 Hz is 176,400 bytes a second. At the 44,711 bytes a second of
    // the IMA file each source byte stands for about 3.95 PCM bytes, and adding 3 before dividing
    // by 4 rounds the product up to a whole 4-byte frame.
    EXPECT_EQ(d.GetSize(), estimate);
    const std::string pcm = ReadAll(d, 7000);
    EXPECT_TRUE(SameBytes(pcm, expected));
    EXPECT_EQ(d.GetSize(), static_cast<int64_t>(expected.size()));
    if (row.tag == kWaveFormatImaAdpcm) {
      // Proves that the size really is corrected at the end: if estimate and true length agreed
      // here, the check before it would pass without any correction.
      EXPECT_NE(estimate, d.GetSize());
    }
  }
}

TEST_F(AcmDecoderTest, TheDecoderChoiceReadsWaveFilesAndMpegAudio) {
  TW_REQUIRE_TOOLS("lame");
  std::string ima, imaPcm;
  SoxEncode("ima-adpcm", &ima, &imaPcm);
  TMp3Fixture mp3;
  ASSERT_TRUE(MakeMp3Fixture(fDir, "mp3", 44100, 2, 1.0, 128, &mp3));
  std::string mp3Pcm;
  {
    // The MP3 stream decoder supplies the reference for both MPEG rows below, so the same frames
    // must give the same PCM whether they come inside a wave file or behind a tag.
    TMemoryDataStream s(mp3.Mp3);
    TFRMP3DecodeStream d(&s, false, true, static_cast<int64_t>(mp3.Mp3.size()));
    mp3Pcm = ReadAll(d);
  }
  // The same MP3 frames as the data of a WAVE file.
  const std::string mpegWave = WaveOf(MpegLayer3Format(44100, 2, 128000), mp3.Mp3);
  // The bit rates are in bits per second: the PCM row is 44,100 frames of 4 bytes of 8 bits,
  // 1,411,200. MPEG data inside a wave keeps isMpeg false, because the wave header names the
  // codec.
  struct Row {
    const char* what;
    std::string bytes;
    bool isMpeg;
    std::string pcm;
    int bitRate;
  } rows[] = {
      {"PCM wave", mp3.Wave, false, PcmOf(mp3.Wave), 44100 * 4 * 8},
      {"IMA ADPCM wave", ima, false, imaPcm, 44711 * 8},
      {"MPEG in a wave", mpegWave, false, mp3Pcm, 128000},
      {"MP3 behind a tag", Id3Tag(4086) + mp3.Mp3, true, mp3Pcm, 128000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (bool canSeek : {true, false}) {
      std::unique_ptr<TDataStream> source;
      // The same bytes run once with seeking and once strictly forward, and the PCM may not depend
      // on which.
      if (canSeek) source = std::make_unique<TMemoryDataStream>(row.bytes);
      else source = std::make_unique<TForwardOnlyStream>(row.bytes);
      TAudioToPcmStream s(source.get(), nullptr, canSeek, row.isMpeg);
      EXPECT_EQ(s.Format().wFormatTag, 1);
      EXPECT_EQ(s.Format().nChannels, 2);
      EXPECT_EQ(s.Format().nSamplesPerSec, 44100u);
      EXPECT_EQ(s.BitRate(), row.bitRate);
      EXPECT_TRUE(SameBytes(ReadAll(s, 3333), row.pcm));
    }
  }
}

TEST(AcmCodecTest, FormatsWithoutACodecOrWithoutChannelsAreRefused) {
  TWAVEFORMATEX gsm{0x31, 1, 8000, 1625, 65, 0, 0};  // GSM 6.10: no codec here
  // The two extra bytes are the samples per block, low byte first: 65 bytes at 1,625 bytes a
  // second last 40 ms, which is 320 samples at 8,000 Hz, or 0x0140.
  const TAcmFormat noCodec = TAcmFormat::FromWaveFormat(gsm, {0x40, 0x01});
  TMemoryDataStream empty;
  try {
    TAcmDecoderStream d(&noCodec, &empty, 6500);
    ADD_FAILURE() << "opened";
  } catch (const EAcmToPCM& e) {
    EXPECT_STREQ(e.what(), "Unable to convert specified wave file no decoder is installed for this format!");
  }
  // Differs from the format above in the channel count alone, and the shorter message shows that
  // it is refused for that and not for the lack of a codec.
  TWAVEFORMATEX silent = gsm;
  silent.nChannels = 0;
  const TAcmFormat noChannels = TAcmFormat::FromWaveFormat(silent);
  try {
    TAcmDecoderStream d(&noChannels, &empty, 6500);
    ADD_FAILURE() << "opened";
  } catch (const EAcmToPCM& e) {
    EXPECT_STREQ(e.what(), "Unable to convert specified wave file!");
  }
  try {
    // A null format raises the decoder stream's own exception class, while the two cases above
    // come out of the conversion layer as EAcmToPCM.
    TAcmDecoderStream d(nullptr, &empty, 0);
    ADD_FAILURE() << "opened";
  } catch (const EAcmDecoderStream& e) {
    EXPECT_STREQ(e.what(), "Invalid compressed wave format!");
  }
  // The same format was refused above when it had a source, so without one the codec is not even
  // looked up.
  TAcmDecoderStream none(&noCodec, nullptr, 0);  // no source: nothing set up, at the end
  EXPECT_EQ(none.GetSize(), 0);
  EXPECT_EQ(none.Read(nullptr, 10), 0);

  // The encoders: a PCM source only, a target with a codec only.
  const TAcmFormat pcm = TAcmFormat::Pcm(8000, 1);
  try {
    TAcmEncoderStream e(noCodec, 0, &empty, pcm);
    ADD_FAILURE() << "opened";
  } catch (const EAcmEncoderStream& e) {
    EXPECT_STREQ(e.what(), "Audio encoder source format must be PCM audio!");
  }
  try {
    TAcmEncoderStream e(pcm, 0, &empty, noCodec);
    ADD_FAILURE() << "opened";
  } catch (const EAcmEncoderStream& e) {
    EXPECT_STREQ(e.what(), "Unable to encode the audio to the requested format! Compressor error - unable to open acm stream");
  }
  TPcmToAcm encoder(pcm, 4096, ImaAdpcmFormat(8000, 1, 256));
  EXPECT_TRUE(encoder.Open());
  EXPECT_TRUE(encoder.Open());  // open already: still open, but noted
  EXPECT_EQ(encoder.LastError(), "Compressor error - Invalid Format");
  EXPECT_TRUE(encoder.Close());
  // The second Close has nothing left to close and reports that by its result instead of raising.
  EXPECT_FALSE(encoder.Close());
}

// Records what the codec layer is given for MPEG layer 3.
struct TRecordingCodec : TAcmCodecStream {
  // Belongs to the test, so the record can still be read when the encoder has dropped this codec.
  std::vector<std::string>* Calls;
  explicit TRecordingCodec(std::vector<std::string>* calls) : Calls(calls) {}
  uint32_t DestSizeFor(uint32_t sourceBytes) const override { return sourceBytes; }
  // One MPEG-1 layer III frame of stereo 16-bit PCM: 1,152 samples * 2 channels * 2 bytes.
  uint32_t SourceSizeFor(uint32_t destBytes) const override { return 4608; }
  bool Convert(const uint8_t* source, uint32_t sourceLength, uint32_t* sourceUsed, uint8_t* dest, uint32_t destLength,
               uint32_t* destUsed, TAcmConvertMode mode) override {
    // Mid-stream the codec takes whole 4,608-byte blocks and leaves the rest to the caller; the
    // End call takes whatever is there. The encoder under test must therefore carry the rest over
    // itself.
    const uint32_t take = mode == TAcmConvertMode::End ? sourceLength : sourceLength / 4608 * 4608;
    Calls->push_back(std::string(reinterpret_cast<const char*>(source), take));
    *sourceUsed = take;
    *destUsed = std::min<uint32_t>(destLength, take / 100);
    std::memset(dest, 'M', *destUsed);
    return true;
  }
};

TEST(AcmCodecTest, TheMpegTargetPadsTheFinalBlock) {
  std::vector<std::string> calls;
  TAcmCodec recording;
  recording.Encoder = [&](const TAcmFormat&, const TAcmFormat&) { return std::make_unique<TRecordingCodec>(&calls); };
  // The call returns the codec it replaces, which is kept so that the real one can be put back
  // below.
  const TAcmCodec old = SetAcmCodec(kWaveFormatMpegLayer3, recording);
  {
    TPcmToAcm encoder(TAcmFormat::Pcm(44100, 2), 1000, MpegLayer3Format(44100, 2, 128000));
    EXPECT_EQ(encoder.DestBlock(), 4608u);  // at least 4,608 for two channels
    ASSERT_TRUE(encoder.Open());
    // 4,608 + 1,000 bytes: more than a source block, so two conversions;
    // the block converts, 1,000 bytes stay pending.
    const std::string pcm(5608, '\x01');
    EXPECT_EQ(encoder.Encode(reinterpret_cast<const uint8_t*>(pcm.data()), 5608), 46u);
    EXPECT_EQ(encoder.Output(), std::vector<uint8_t>(46, 'M'));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].size(), 4608u);
    // The second conversion is offered the 1,000 bytes left over, takes none of them, and so is
    // recorded as an empty call.
    EXPECT_EQ(calls[1].size(), 0u);
    EXPECT_EQ(encoder.Encode(nullptr, 0), 23u);
    ASSERT_EQ(calls.size(), 3u);
    // The 1,000 pending bytes come first, then 1,304 zeros that fill them up to 2,304 bytes, half
    // of a 4,608-byte block.
    EXPECT_EQ(calls[2], std::string(1000, '\x01') + std::string(1304, '\0'));
  }
  SetAcmCodec(kWaveFormatMpegLayer3, old);
}

// Ten times the logarithm of signal energy over error energy, across the length both inputs have.
// The floor of 1 under the noise avoids a division by zero for identical inputs. A result of 25 dB
// means the signal has about 316 times the energy of the error.
double SignalToNoiseDb(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  double signal = 0, noise = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    signal += double(a[i]) * a[i];
    noise += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  }
  return 10 * std::log10(signal / std::max(noise, 1.0));
}

// Our encoders: sox reads the IMA ADPCM we write as we do; the MP3 we write
// decodes to the tone.
TEST_F(AcmDecoderTest, EncodesToImaAdpcmAndMpegLayer3) {
  const std::string wave = ReadFile(fDir.File("tone.wav"));
  const std::string original = PcmOf(wave);
  const TAcmFormat pcm = TAcmFormat::Pcm(44100, 2);
  {
    SCOPED_TRACE("IMA ADPCM");
    const TAcmFormat target = ImaAdpcmFormat(44100, 2, 2048);
    TMemoryDataStream source(wave);
    TAudioToPcmStream s(&source, &target, true, false);
    EXPECT_EQ(s.Format().wFormatTag, kWaveFormatImaAdpcm);
    const std::string ima = ReadAll(s, 5000);
    EXPECT_EQ(ima.size() % 2048, 0u);
    EXPECT_EQ(s.GetSize(), static_cast<int64_t>(ima.size()));
    WriteFile(fDir.File("ours.wav"), WaveOf(target, ima));
    ASSERT_TRUE(Tool({"sox", "-V1", fDir.File("ours.wav"), "-e", "signed", "-b", "16", "-L", fDir.File("ours.raw")}));
    TMemoryDataStream back(WaveOf(target, ima));
    TAudioToPcmStream decoded(&back, nullptr, true, false);
    const std::string ours = ReadAll(decoded);
    EXPECT_TRUE(SameBytes(ours, ReadFile(fDir.File("ours.raw"))));
    // ADPCM is written in whole blocks, so the decoded audio may run past the original but must
    // not fall short of it.
    ASSERT_GE(ours.size(), original.size());
    EXPECT_GT(SignalToNoiseDb(Channel16(original, 2, 0), Channel16(ours, 2, 0)), 25);
  }
  // The IMA half above has already run by now, so a missing LAME skips the MP3 half alone.
  if (!LameEncoderLibLoaded()) GTEST_SKIP() << "no LAME";
  {
    SCOPED_TRACE("MPEG layer 3");
    TMemoryDataStream source(wave);
    const TAcmFormat target = MpegLayer3Format(44100, 2, 128000);
    TAudioToPcmStream s(&source, &target, true, false);
    const std::string mp3 = ReadAll(s, 5000);
    EXPECT_GT(mp3.size(), 35000u);  // about 2.5 s at 16,000 bytes a second
    TMemoryDataStream back(mp3);
    TFRMP3DecodeStream d(&back, false, true, static_cast<int64_t>(mp3.size()));
    EXPECT_EQ(d.BitRate(), 128000);
    const std::string decoded = ReadAll(d);
    EXPECT_NEAR(static_cast<double>(decoded.size()), static_cast<double>(original.size()), 3 * 4608.0);
    // Skipping 40,000 bytes passes about 0.23 s of encoder start-up; being a multiple of 4, it
    // also keeps the channels in place. Channel 1 carries the 1,500 Hz tone.
    EXPECT_NEAR(ToneFrequency(Channel16(decoded.substr(40000, 200000), 2, 1), 44100), 1500, 3);
  }
}

}  // namespace
}  // namespace tw
