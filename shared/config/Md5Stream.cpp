/*
 * Cuts a byte stream into 64-byte blocks and folds each into four running words, so input of any
 * length needs only one block of memory. Both Write forms feed AddByte, which runs ProcessBlock as
 * soon as 64 bytes are collected. FinishDigest sends its padding down the same path, copies the
 * four words out and resets the stream. AddByte only ORs bytes in, so the block buffer has to be
 * zero wherever it starts to fill.
 */
#include "shared/config/Md5Stream.h"

namespace tw {

namespace {
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

inline uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
}  // namespace

TMd5Stream::TMd5Stream() { ResetDigest(); }

int32_t TMd5Stream::Write(const void* buffer, int32_t count) {
  if (count <= 0 || buffer == nullptr) return count < 0 ? 0 : count;
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  for (int32_t i = 0; i < count; ++i) AddByte(p[i]);
  return count;
}

int32_t TMd5Stream::Write(std::string_view bytes) {
  for (char c : bytes) AddByte(static_cast<uint8_t>(c));
  return static_cast<int32_t>(bytes.size());
}

int32_t TMd5Stream::Read(void*, int32_t) { return 0; }

int64_t TMd5Stream::Seek(int32_t, uint16_t) { return BlockCount * 64 + BufCount; }

void TMd5Stream::AddByte(uint8_t b) {
  // The first byte lands in the lowest bits of its word: byte 5 goes into word 1, shifted left by
  // 8.
  Buffer[BufCount / 4] |= uint32_t(b) << (8 * (BufCount % 4));
  ++BufCount;
  if (BufCount == 64) ProcessBlock();
}

void TMd5Stream::ResetDigest() {
  BlockCount = 0;
  BufCount = 0;
  for (uint32_t& w : Buffer) w = 0;
  A = 0x67452301;
  B = 0xefcdab89;
  C = 0x98badcfe;
  D = 0x10325476;
}

void TMd5Stream::ProcessBlock() {
  ++BlockCount;
  uint32_t a = A, b = B, c = C, d = D;
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Step 16 takes word 1 and step 17 word 6; within these 16 steps each word is used once.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t t = d;
    d = c;
    c = b;
    // Here a still holds its old value and b is read before it is replaced; t has kept the old d,
    // which becomes the next a.
    b = b + Rotl(a + f + kT[i] + Buffer[g], kShift[i]);
    a = t;
  }
  A += a;
  B += b;
  C += c;
  D += d;
  BufCount = 0;
  for (uint32_t& w : Buffer) w = 0;
}

TMd5Digest TMd5Stream::FinishDigest() {
  // Taken before the padding, whose bytes go through AddByte and move both counters.
  const uint64_t bits = static_cast<uint64_t>(BlockCount) * 512u + uint64_t(BufCount) * 8u;
  AddByte(0x80);
  // Eight bytes must stay free for the length. After a 56-byte message the marker makes 57, so
  // zeros fill that block and the length goes into a second one; a 55-byte message still fits in
  // one.
  if (BufCount > 56)
    for (int i = 0; i < 8; ++i) AddByte(0);
  while (BufCount < 56) AddByte(0);
  for (int i = 0; i < 8; ++i) AddByte(static_cast<uint8_t>(bits >> (8 * i)));
  TMd5Digest d{A, B, C, D};
  // The words were copied into d first, because the reset puts the starting values back into A to
  // D.
  ResetDigest();
  return d;
}

TMd5DigestBytes TMd5Stream::FinishDigestBytes() {
  TMd5Digest d = FinishDigest();
  TMd5DigestBytes out{};
  for (size_t w = 0; w < 4; ++w)
    for (size_t i = 0; i < 4; ++i) out[w * 4 + i] = static_cast<uint8_t>(d[w] >> (8 * i));
  return out;
}

std::string DigestBytesToHex(const uint8_t* bytes, size_t count) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

std::string Md5Hex(std::string_view bytes) {
  TMd5Stream s;
  s.Write(bytes);
  return DigestBytesToHex(s.DigestBytes());
}

}  // namespace tw
