/*
 * Builds WAVE images in memory, parses them with TWaveReaderStream and checks the header fields,
 * the data offset and the bytes delivered; the format record TWaveFormatEXT is tested by itself
 * first. Most header cases are one table run over a seekable and a forward-only source, which have
 * to give the same result. Positions and sizes of the reader count from the start of the audio
 * data, not of the file. Errors are compared both as text and through their code.
 */
#include "client/audio/WaveReaderStream.h"

#include <gtest/gtest.h>

#include <memory>

#include "client/audio/WaveFormatExt.h"
#include "client/audio/tests/AudioTestSupport.h"

namespace tw {
namespace {

using namespace tw::testing;

// Even a plain record gets its valid bits, channel mask and SubFormat filled in; cbSize alone
// tells whether they count, 0 for plain and 22 for extensible. The block align is channels x bytes
// per sample, so float stereo has 2 x 4 = 8.
TEST(WaveFormatExtTest, FillersWriteTheWholeRecord) {
  struct Case {
    const char* what;
    void (TWaveFormatEXT::*set)(bool, bool, uint32_t);
    bool extensible, stereo;
    uint16_t tag, align, bits;
    uint32_t subFormat;
  } cases[] = {
      // The plain 16-bit stereo format the player plays.
      {"PCM16 plain stereo", &TWaveFormatEXT::SetFormatPCM16Ex, false, true, 1, 4, 16, 1},
      {"PCM16 extensible mono", &TWaveFormatEXT::SetFormatPCM16Ex, true, false, 0xFFFE, 2, 16, 1},
      {"PCM8 plain mono", &TWaveFormatEXT::SetFormatPCM8Ex, false, false, 1, 1, 8, 1},
      {"PCM8 extensible stereo", &TWaveFormatEXT::SetFormatPCM8Ex, true, true, 0xFFFE, 2, 8, 1},
      {"float plain stereo", &TWaveFormatEXT::SetFormatPCMFloatEx, false, true, 3, 8, 32, 3},
      {"float extensible mono", &TWaveFormatEXT::SetFormatPCMFloatEx, true, false, 0xFFFE, 4, 32, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from 0xCC bytes instead of zeros exposes a setter that leaves a field untouched,
    // since the leftover would not match.
    const std::vector<uint8_t> garbage(TWaveFormatEXT::kSize, 0xCC);
    TWaveFormatEXT f = TWaveFormatEXT::FromBytes(garbage.data(), garbage.size());  // every field is written
    (f.*c.set)(c.extensible, c.stereo, 44100);
    EXPECT_EQ(f.Format.wFormatTag, c.tag);
    EXPECT_EQ(f.Format.nChannels, c.stereo ? 2 : 1);
    EXPECT_EQ(f.Format.nSamplesPerSec, 44100u);
    EXPECT_EQ(f.Format.nAvgBytesPerSec, 44100u * c.align);
    EXPECT_EQ(f.Format.nBlockAlign, c.align);
    EXPECT_EQ(f.Format.wBitsPerSample, c.bits);
    EXPECT_EQ(f.Format.cbSize, c.extensible ? 22 : 0);
    EXPECT_EQ(f.wValidBitsPerSample, c.bits);
    EXPECT_EQ(f.dwChannelMask, c.stereo ? 3u : 1u);
    EXPECT_EQ(f.SubFormat, WaveSubFormatGuid(static_cast<uint16_t>(c.subFormat)));
  }
}

TEST(WaveFormatExtTest, RecordImageAndSubFormatText) {
  TWaveFormatEXT f;
  // The caller gives the block align and the valid bits, and the container size is derived from
  // them: 18 / 6 x 8 = 24 bits, of which 20 are valid. The tag is stored as given, so it stays 1
  // although the extension is filled in.
  f.SetFormatExt(WAVE_FORMAT_PCM, 6, 18, 48000, 20, {cmFL, cmFR, cmFC, cmLFE, cmBL, cmBR});
  EXPECT_EQ(f.Format.wBitsPerSample, 24);  // block align / channels x 8
  EXPECT_EQ(f.Format.nAvgBytesPerSec, 18u * 48000);
  EXPECT_EQ(f.wValidBitsPerSample, 20);
  // Six speakers from front left to back right take the six lowest bits, 0x3F. cmSL lies outside
  // them.
  EXPECT_EQ(f.dwChannelMask, 0x3Fu);
  EXPECT_TRUE(f.Channels().Contains(cmLFE));
  EXPECT_FALSE(f.Channels().Contains(cmSL));
  EXPECT_EQ(f.GetSubFormatAsStr(), "{00000001-0000-0010-8000-00AA00389B71}");

  // The 40 bytes at their offsets, little-endian.
  const auto b = f.ToBytes();
  // 18 bytes of basic format, then 2 for the valid bits, 4 for the mask and 16 for the SubFormat
  // make 40. Within the SubFormat the first three fields are little-endian numbers and the last
  // eight bytes stand in plain order. Reordering struct members would break this image.
  const std::string expected = Le16(1) + Le16(6) + Le32(48000) + Le32(864000) + Le16(18) + Le16(24) + Le16(22) +
                               Le16(20) + Le32(0x3F) + Le32(1) + Le16(0) + Le16(0x10) +
                               std::string("\x80\x00\x00\xAA\x00\x38\x9B\x71", 8);
  EXPECT_EQ(std::string(b.begin(), b.end()), expected);
  const TWaveFormatEXT back = TWaveFormatEXT::FromBytes(b.data(), b.size());
  EXPECT_EQ(back.ToBytes(), b);
  // A plain 16-byte image leaves the rest 0.
  const TWaveFormatEXT plain = TWaveFormatEXT::FromBytes(b.data(), 16);
  EXPECT_EQ(plain.Format.nChannels, 6);
  EXPECT_EQ(plain.Format.cbSize, 0);
  EXPECT_EQ(plain.dwChannelMask, 0u);
}

std::unique_ptr<TWaveReaderStream> OpenReader(const std::string& bytes, bool seekable) {
  // The casts give both branches of the conditional one common type; two different derived
  // pointers would not compile. The reader owns the source from here on.
  TDataStream* source = seekable ? static_cast<TDataStream*>(new TMemoryDataStream(bytes))
                                 : static_cast<TDataStream*>(new TForwardOnlyStream(bytes));
  return std::make_unique<TWaveReaderStream>(source, seekable, true);
}

// The canonical offset is 12 for the RIFF header, 8 + 16 for the format chunk and 8 for the data
// header, 44 in all. A LIST chunk with 8 bytes adds 16, and the odd chunk adds 8 + 3 + 1 = 12,
// because chunks are padded to an even length.
TEST(WaveReaderStreamTest, HeaderTable) {
  const std::string fmt = Chunk("fmt ", FmtBody(1, 2, 44100, 16));
  std::string audio;
  for (int i = 0; i < 100; ++i) audio += static_cast<char>(i);
  const std::string data = Chunk("data", audio);
  // 16 bytes of format, 2 of cbSize and the 4,982 bytes it announces make a chunk of 5,000, more
  // than 4,096. The reader still has to land exactly on the data chunk behind it.
  std::string bigFormat = FmtBody(1, 2, 44100, 16) + Le16(4982);
  bigFormat += std::string(5000 - bigFormat.size(), '\xFF');  // no chunk header in there
  // With a RIFF size of 0 the search for the data chunk has a limit: 70,000 bytes push it past 64
  // KiB and the file is refused, while a short LIST in its place is accepted.
  const std::string list70k = Chunk("LIST", std::string(70000, 'x'));

  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // empty: opens
    int64_t dataStart;
    // The size the data header claims, even if the file is shorter. The 3 GiB case reports
    // 3,221,225,472 bytes but delivers the 100 that exist; the value also needs more than 32
    // signed bits.
    int64_t size;
    std::string audio;  // what reads deliver
  } cases[] = {
      {"canonical with a trailing chunk", Riff(fmt + data + Chunk("LIST", "INFOtrailing")), "", 44, 100, audio},
      {"LIST and an odd chunk before the data", Riff(fmt + Chunk("LIST", "INFOabcd") + Chunk("odd ", "abc") + data), "",
       44 + 16 + 12, 100, audio},
      {"chunk before the format", Riff(Chunk("JUNK", std::string(28, '\0')) + fmt + data), "", 44 + 36, 100, audio},
      {"format over 4,096 bytes", Riff(Chunk("fmt ", bigFormat) + data), "", 12 + 8 + 5000 + 8, 100, audio},
      {"RIFF size 0", Riff(fmt + Chunk("LIST", "INFOabcd") + data, 0), "", 44 + 16, 100, audio},
      {"RIFF size 0, data beyond 64 KiB", Riff(fmt + list70k + data, 0), "Invalid wave format in stream!", 0, 0, ""},
      {"3 GiB data header over a short file", Riff(fmt + Chunk("data", audio, 3221225472LL)), "", 44, 3221225472LL,
       audio},
      {"format chunk of 14 bytes", Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 16).substr(0, 14)) + data),
       "Incomplete wave format information in stream!", 0, 0, ""},
      {"file ends inside the format", Riff(fmt).substr(0, 30), "Unable to read from wave stream", 0, 0, ""},
      {"no data chunk", Riff(fmt + Chunk("LIST", "INFOabcd")), "Invalid wave format in stream!", 0, 0, ""},
      {"no format chunk", Riff(data), "Invalid wave format in stream!", 0, 0, ""},
      {"not RIFF", "RIFX" + Riff(fmt + data).substr(4), "Invalid wave format in stream!", 0, 0, ""},
      {"not WAVE", Riff(fmt + data).replace(8, 4, "AVI "), "Invalid wave format in stream!", 0, 0, ""},
      {"empty", "", "Invalid wave format in stream!", 0, 0, ""},
  };
  for (const auto& c : cases) {
    // A forward-only source cannot go back, so the header has to be parsed in one pass, and that
    // has to lead to the same offsets and errors as with seeking.
    for (bool seekable : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (seekable ? ", seekable" : ", forward-only"));
      std::unique_ptr<TWaveReaderStream> r;
      try {
        r = OpenReader(c.bytes, seekable);
      } catch (const EWaveReaderError& e) {
        // For a case that should open, the expected text is empty, so an unexpected exception
        // fails here and shows its message.
        EXPECT_EQ(e.what(), c.error);
        EXPECT_EQ(TWaveReaderStream::MessageOfCode(e.Code()), c.error);
        continue;
      }
      // Reached when the reader opened; a case that should have been refused stops here.
      ASSERT_EQ(c.error, "") << "opened";
      EXPECT_EQ(r->StreamDataOffset(), c.dataStart);
      EXPECT_EQ(r->GetSize(), c.size);
      EXPECT_EQ(r->FormatTag(), 1);
      EXPECT_EQ(r->SampleChannels(), 2);
      EXPECT_EQ(r->SampleRate(), 44100u);
      EXPECT_EQ(r->SampleBits(), 16);
      EXPECT_EQ(r->SampleBytes(), 4);
      EXPECT_EQ(r->AverageBytesPerSec(), 176400u);
      // Pieces of 7 bytes do not line up with the 4-byte frames, so reads may begin and end inside
      // a sample. In the first case the result also shows that the trailing chunk is not delivered
      // as audio.
      EXPECT_EQ(ReadAll(*r, 7), c.audio);
      // At the end of the data Read returns 0 without touching the buffer, so even a null pointer
      // will do.
      EXPECT_EQ(r->Read(nullptr, 10), 0);
    }
  }
}

TEST(WaveReaderStreamTest, FormatBlockIsZeroFilledBehindAShortChunk) {
  // A 16-byte format: the bytes behind it read as 0, cbSize + 18 = 18.
  auto r = OpenReader(Riff(Chunk("fmt ", FmtBody(1, 1, 8000, 16)) + Chunk("data", "ab")), true);
  ASSERT_NE(r->WaveFormat(), nullptr);
  EXPECT_EQ(r->WaveFormatSize(), 18u);
  // The format block can be read up to the full 40 bytes of an extensible record, whatever the
  // chunk held, so callers may look at the extension fields without checking the length first.
  for (int i = 16; i < 40; ++i) EXPECT_EQ(r->WaveFormat()[i], 0) << i;
  EXPECT_EQ(r->WaveFormatEXT().Format.cbSize, 0);
  // A cbSize claiming more than the chunk holds is cut to the bytes held.
  auto big = OpenReader(Riff(Chunk("fmt ", FmtBody(1, 1, 8000, 16) + Le16(60000)) + Chunk("data", "ab")), true);
  // Taken at its word, the chunk would give 18 + 60,000 bytes. The reported size ends at 274,
  // which bounds what a caller copies from the block.
  EXPECT_EQ(big->WaveFormatSize(), 18u + 256);
}

TEST(WaveReaderStreamTest, SeeksOnlyASeekableSource) {
  std::string audio;
  for (int i = 0; i < 64; ++i) audio += static_cast<char>('A' + i % 26);
  const std::string file = Riff(Chunk("fmt ", FmtBody(1, 2, 44100, 16)) + Chunk("data", audio) + Chunk("LIST", "tail"));

  auto r = OpenReader(file, true);
  EXPECT_EQ(r->Seek(0, TDataStream::soEnd), 64);  // counts back from the end
  EXPECT_EQ(r->Read(nullptr, 4), 0);
  // An offset from the end is positive and is subtracted: 64 - 8 = 56. The usual convention, with
  // negative offsets for positions before the end, does not apply here. The LIST chunk behind the
  // audio does not count as part of the stream.
  EXPECT_EQ(r->Seek(8, TDataStream::soEnd), 56);
  EXPECT_EQ(ReadAll(*r), audio.substr(56));
  EXPECT_EQ(r->Seek(10, TDataStream::soBeginning), 10);
  // Relative to the 10 just set, in the forward direction: 10 + 6 = 16.
  EXPECT_EQ(r->Seek(6, TDataStream::soCurrent), 16);
  EXPECT_EQ(ReadN(*r, 4), audio.substr(16, 4));
  EXPECT_EQ(r->GetPosition(), 20);

  // The raw pointer is kept to look at the request counter later; the reader owns the object, so
  // it stays valid as long as f lives.
  auto* source = new TForwardOnlyStream(file);
  TWaveReaderStream f(source, false, true);
  EXPECT_EQ(ReadN(f, 5), audio.substr(0, 5));
  for (auto origin : {TDataStream::soBeginning, TDataStream::soCurrent, TDataStream::soEnd})
    EXPECT_EQ(f.Seek(0, origin), 5);
  // Without a seekable source a Seek does not fail or throw: it returns the unchanged position, 5.
  // Callers have to compare the result with what they asked for.
  EXPECT_EQ(f.Seek(30, TDataStream::soBeginning), 5);
  // The reader refuses by itself and passes no move on to the source, not even while it parsed the
  // header.
  EXPECT_EQ(source->fMoveRequests, 0);
  EXPECT_EQ(ReadAll(f), audio.substr(5));
}

TEST(WaveReaderStreamTest, OpensFilesByName) {
  TempDir dir;
  const std::string audio(400, 'z');
  WriteFile(dir.File("a.wav"), Riff(Chunk("fmt ", FmtBody(1, 1, 22050, 16)) + Chunk("data", audio)));
  TWaveReaderStream r(dir.File("a.wav"));
  EXPECT_EQ(r.SampleRate(), 22050u);
  // 400 bytes of audio less 100 gives 300, and the remaining 100 are read below.
  EXPECT_EQ(r.Seek(100, TDataStream::soEnd), 300);
  EXPECT_EQ(ReadAll(r).size(), 100u);
  // A file that cannot be opened and a file that is no valid wave raise different exception types,
  // so callers can tell them apart.
  EXPECT_THROW(TWaveReaderStream(dir.File("missing.wav")), EStreamError);
  // Just the first four bytes of a header: the start is right but the file ends before the format,
  // and that counts as a wave error, not a stream error.
  WriteFile(dir.File("bad.wav"), "RIFF");
  EXPECT_THROW(TWaveReaderStream(dir.File("bad.wav")), EWaveReaderError);
}

}  // namespace
}  // namespace tw
