// The tag writers on their own: which ID3v2 frames a tag holds and how its
// sizes are written, a failed save, and the ID3v1.1 fields.
#include "client/extract/Mp3Id3Tags.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/extract/tests/TagReading.h"

namespace tw {
namespace {

using namespace tw::testing;

// Any write of one byte or more comes back short: 10 bytes report 5, and a single byte reports 0.
// A writer that checks the returned count has to notice.
class TRefusingStream : public TDataStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override { return count / 2; }
  int64_t Seek(int64_t, Origin) override { return 0; }
};

TEST(Mp3Id3TagsTest, FramesFollowWhatTheTagInfoHolds) {
  // The APIC body comes to 200049 bytes, which takes more than two 7-bit groups. Written as plain
  // big-endian, 00 03 0D 71, the size would read back as 50929 and the frame walk would go on
  // inside the picture. The stream is declared outside the cases because one of them stores its
  // address.
  TMemoryDataStream bigPicture(std::string(200000, '\x7F'));
  using Fill = std::function<void(TID3V2TagInfo&)>;
  struct Case {
    const char* name;
    Fill fill;
    std::vector<std::string> ids;
    std::string track;  // TRCK text, "" for none
  } cases[] = {
      {"only the encoder", [](TID3V2TagInfo&) {}, {"TENC"}, ""},
      {"a track without a total", [](TID3V2TagInfo& i) { i.TrackNumber = 3; }, {"TENC", "TRCK"}, "3"},
      {"a track of a total", [](TID3V2TagInfo& i) { i.TrackNumber = 3, i.TotalTracks = 7; }, {"TENC", "TRCK"}, "3/7"},
      {"a total without a track", [](TID3V2TagInfo& i) { i.TotalTracks = 7; }, {"TENC"}, ""},
      {"day 1 has no date", [](TID3V2TagInfo& i) { i.UTCRecordDate = 1.0; }, {"TENC"}, ""},
      {"after day 1", [](TID3V2TagInfo& i) { i.UTCRecordDate = 1.5; }, {"TYER", "TDAT", "TIME", "TDRC", "TENC"}, ""},
      {"a large picture",
       [&](TID3V2TagInfo& i) {
         i.aTitle = "t";
         i.ImageStream = &bigPicture;
         i.ImageMimeType = "image/jpeg";
       },
       {"APIC", "TIT2", "TENC"},
       ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryDataStream out;
    out.Write("xy", 2);  // the tag goes at the position
    TID3V2TagInfo info;
    c.fill(info);
    WriteID3V2Tag(out, info);
    // Dropping "xy" must leave the tag at the front. Had the writer started at offset 0, "ID3"
    // would not be found here and Valid would stay false.
    const std::string bytes = out.Bytes().substr(2);
    const TId3v2Read tag = ReadId3v2(bytes);
    ASSERT_TRUE(tag.Valid);
    EXPECT_EQ(tag.Version, 4);
    EXPECT_EQ(tag.Size, bytes.size());
    // Sizes are sync-safe: no byte of the tag's size has its top bit set.
    for (int i = 6; i < 10; ++i) EXPECT_EQ(static_cast<uint8_t>(bytes[i]) & 0x80, 0);
    // Compares the whole list, so an extra frame or a changed order fails as well as a missing
    // one.
    EXPECT_EQ(FrameIds(tag), c.ids);
    for (const auto& f : tag.Frames) {
      if (f.first == "TRCK") {
        // Encoding byte 1, then the byte order mark of little-endian UTF-16.
        EXPECT_EQ(f.second.substr(0, 3), "\x01\xFF\xFE");
        EXPECT_EQ(DecodeAs(f.second.substr(3), TextEncoding::Utf16LE), c.track);
      }
      if (f.first == "APIC") {
        // Encoding byte, "image/jpeg" with its zero, picture type, byte order mark, 32 bytes of
        // description, its two-byte zero, then the picture.
        EXPECT_EQ(f.second.size(), 1 + 11 + 1 + 2 + 32 + 2 + 200000u);
      }
    }
  }
}

TEST(Mp3Id3TagsTest, AFailedSaveRaises) {
  TRefusingStream refusing;
  try {
    TID3V2TagInfo info;
    info.aTitle = "x";
    WriteID3V2Tag(refusing, info);
    FAIL() << "no exception";
  } catch (const EID3TagError& e) {
    EXPECT_STREQ(e.what(), "Failed ID3 tag creation, code: 2");
  }
  EXPECT_THROW(WriteID3V1Tag(refusing, "t", "a", "b", 2018, "c"), EID3TagError);
}

TEST(Mp3Id3TagsTest, Id3v1FieldsAreCutAndZeroFilled) {
  const std::string tag = BuildID3V1Tag(std::string(29, 'T') + "\xC3\xA9", "Studio \xC3\xA9", "", 12345, "c");
  ASSERT_EQ(tag.size(), 128u);
  EXPECT_EQ(tag.substr(0, 3), "TAG");
  // The two-byte character does not fit behind 29 bytes: cut before it.
  EXPECT_EQ(tag.substr(3, 30), std::string(29, 'T') + '\0');
  // "Studio " is 7 bytes and the accented letter 2, so 21 zeros fill the 30.
  EXPECT_EQ(tag.substr(33, 30), "Studio \xC3\xA9" + std::string(21, '\0'));
  EXPECT_EQ(tag.substr(63, 30), std::string(30, '\0'));
  EXPECT_EQ(tag.substr(93, 4), "   0");  // from the year 10000 on
  EXPECT_EQ(tag.substr(97, 28), "c" + std::string(27, '\0'));
  // The zero before the track byte is what marks ID3v1.1; the track and genre bytes are the
  // builder's own, since the call passes neither.
  EXPECT_EQ(tag.substr(125), std::string("\0\x01\x0C", 3));
  EXPECT_EQ(BuildID3V1Tag("", "", "", 987, "").substr(93, 4), " 987");
}

}  // namespace
}  // namespace tw
