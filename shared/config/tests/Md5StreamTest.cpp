/*
 * Checks TMd5Stream, Md5Hex and DigestBytesToHex against fixed digests and against the md5sum
 * program. Bytes go in through Write and come out as hex text through Hex. Taking the digest ends
 * the message and resets the stream, so a test has to write the whole message before it calls Hex,
 * and can then use the same stream for another one.
 */
#include "shared/config/Md5Stream.h"

#include <gtest/gtest.h>

#include <string>

#include "core/testing/TempDir.h"

namespace tw {
namespace {

std::string Hex(TMd5Stream& s) { return DigestBytesToHex(s.DigestBytes()); }

struct Md5Case {
  std::string input;
  std::string digest;  // from md5sum
};

TEST(Md5StreamTest, MatchesMd5sumAcrossBlockBoundaries) {
  // MD5 pads a message with one 0x80 byte and an 8-byte length to fill 64-byte blocks. 55 bytes
  // still fit one block (55 + 1 + 8 = 64) and 56 need a second; the lengths around 64 and 128
  // cross the block edges themselves.
  const Md5Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {std::string(1, 'a'), "0cc175b9c0f1b6a831c399e269772661"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(57, 'a'), "652b906d60af96844ebd21b674f35e93"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
      {std::string(127, 'a'), "020406e1d05cdc2aa287641f7ae2cc39"},
      {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
      {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    TMd5Stream s;
    // Written in uneven pieces, so the digest does not depend on how the bytes arrive.
    size_t pos = 0, piece = 1;
    while (pos < c.input.size()) {
      size_t n = std::min(piece, c.input.size() - pos);
      EXPECT_EQ(s.Write(c.input.data() + pos, static_cast<int32_t>(n)), static_cast<int32_t>(n));
      pos += n;
      // Gives pieces of 1, 4, 13, 40, 50, 9, 28 and so on, within 1 to 71, so they end inside a
      // block or span two.
      piece = piece * 3 % 71 + 1;
    }
    EXPECT_EQ(Hex(s), c.digest);
    EXPECT_EQ(Md5Hex(c.input), c.digest);
  }
}

TEST(Md5StreamTest, AgreesWithMd5sumOnBinaryData) {
  if (!testing::HaveProgram("md5sum")) GTEST_SKIP() << "md5sum not installed";
  testing::TempDir dir;
  // 119 and 120 are the 55 and 56 case one block later.
  for (size_t len : {0u, 3u, 119u, 120u, 4097u}) {
    std::string data;
    uint32_t x = static_cast<uint32_t>(len) + 7;
    for (size_t i = 0; i < len; ++i) {
      // Unsigned arithmetic wraps, so a given length produces the same bytes in each run.
      x = x * 1103515245u + 12345u;
      data += static_cast<char>(x >> 24);
    }
    std::string path = dir.File("data" + std::to_string(len));
    testing::WriteFile(path, data);
    std::string out;
    ASSERT_EQ(testing::RunProgram({"md5sum", path}, &out), 0);
    EXPECT_EQ(Md5Hex(data), out.substr(0, 32)) << len;
  }
}

TEST(Md5StreamTest, StreamBehaviour) {
  TMd5Stream s;
  s.Write("abc", 3);
  EXPECT_EQ(s.Write("zzz", 0), 0);
  char buf[4] = {'q', 'q', 'q', 'q'};
  EXPECT_EQ(s.Read(buf, 4), 0);
  EXPECT_EQ(buf[0], 'q');
  EXPECT_EQ(s.Seek(0, 0), 3);
  EXPECT_EQ(Hex(s), "900150983cd24fb0d6963f7d28e17f72");
  // Reading the digest reset the stream.
  EXPECT_EQ(s.Seek(0, 0), 0);
  EXPECT_EQ(Hex(s), "d41d8cd98f00b204e9800998ecf8427e");

  std::string hundred(100, 'x');
  s.Write(hundred.data(), 100);
  // Seek ignores both arguments and reports the bytes written since the last reset.
  EXPECT_EQ(s.Seek(12345, 2), 100);
}

TEST(Md5StreamTest, DigestWordsAreLittleEndianBytes) {
  TMd5Stream s;
  s.Write("abc", 3);
  TMd5Digest d = s.Digest();
  EXPECT_EQ(d[0], 0x98500190u);  // bytes 90 01 50 98
  EXPECT_EQ(d[3], 0x727fe128u);  // bytes 28 e1 7f 72
  const uint8_t bytes[] = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(DigestBytesToHex(bytes, 3), "00abff");
  EXPECT_EQ(DigestBytesToHex(bytes, 0), "");
}

}  // namespace
}  // namespace tw
