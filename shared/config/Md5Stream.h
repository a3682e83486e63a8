#pragma once
// A write-only stream that computes the MD5 digest (RFC 1321) of every byte
// written to it. Digests travel as lower-case hexadecimal text.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

// The four chaining words A, B, C, D; as bytes (each word little-endian, A
// first) they are the standard 16-byte digest.
using TMd5Digest = std::array<uint32_t, 4>;
using TMd5DigestBytes = std::array<uint8_t, 16>;

class TMd5Stream {
 public:
  TMd5Stream();
  virtual ~TMd5Stream() = default;

  // Adds count bytes in order and returns count.
  int32_t Write(const void* buffer, int32_t count);
  int32_t Write(std::string_view bytes);
  // Reads nothing: returns 0 and leaves buffer untouched.
  int32_t Read(void* buffer, int32_t count);
  // Changes nothing; returns the number of bytes written since the last reset.
  int64_t Seek(int32_t offset, uint16_t origin);

  // The digest of everything written since the last reset; the stream is reset afterwards.
  TMd5Digest Digest() { return FinishDigest(); }
  TMd5DigestBytes DigestBytes() { return FinishDigestBytes(); }

 protected:
  virtual void AddByte(uint8_t b);
  virtual TMd5Digest FinishDigest();
  virtual TMd5DigestBytes FinishDigestBytes();
  virtual void ResetDigest();
  virtual void ProcessBlock();

 private:
  int64_t BlockCount = 0;
  uint32_t BufCount = 0;
  uint32_t Buffer[16] = {};
  uint32_t A = 0, B = 0, C = 0, D = 0;
};

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string DigestBytesToHex(const uint8_t* bytes, size_t count);
inline std::string DigestBytesToHex(const TMd5DigestBytes& bytes) { return DigestBytesToHex(bytes.data(), bytes.size()); }

// Lower-case hexadecimal MD5 of bytes.
std::string Md5Hex(std::string_view bytes);

}  // namespace tw
