/*
 * Converts bytes to and from Base64 and breaks an authentication header into "name=value" strings.
 * SplitAuthChallenge drives NextAuthToken with one shared position, so each call goes on where the
 * last one stopped. Decoding and splitting report no errors: a stray character decodes as zero
 * bits, and a malformed pair ends the list with the earlier pairs kept.
 */
#include "shared/web/HttpAuth.h"

#include <cstdint>

namespace tw {

std::string EncodeBase64(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter: a negative char would be sign-extended, fill the upper bits and
    // index past the alphabet.
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", two give three and "=". The byte 0x41 becomes
  // 0x410000, whose top two groups are both 16: "QQ==".
  if (size_t left = bytes.size() - i; left > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string DecodeBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = 0;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // A byte is ready once eight bits are held. "QQ" brings 12 bits: the upper eight give 0x41,
    // and the last four are padding that is never written. Bits already used stay in acc until
    // they shift out at the top; the mask hides them.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

bool NextAuthToken(std::string_view s, size_t& i, std::string& token) {
  token.clear();
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= 32) ++i;
  if (i >= s.size()) return false;
  if (s[i] == ',' || s[i] == '=') {
    token = s[i++];
    return true;
  }
  bool quoting = false;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ',' || c == '=') break;
    if (c == '"') {
      ++i;
      // The closing quote is consumed and ends the token. The result is still true for "" in the
      // header, so an empty token does not mean the end.
      if (quoting) break;
      quoting = true;
      continue;
    }
    if (quoting) {
      if (c == ' ' || c == '\t') token += ' ';
      else if (c >= 32) token += static_cast<char>(c);
    } else {
      if (c <= 32) break;
      token += static_cast<char>(c);
    }
    ++i;
  }
  return true;
}

std::vector<std::string> SplitAuthChallenge(std::string_view value) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string scheme, name, mark, pairValue;
  // A blank header gives an empty list, without the scheme entry.
  if (!NextAuthToken(value, i, scheme)) return out;
  out.push_back("_authorization=" + scheme);
  while (NextAuthToken(value, i, name)) {
    // A name without "=" after it is dropped and ends the list. Digest realm="R", qop="auth" gives
    // "_authorization=Digest", "realm=R" and "qop=auth".
    if (!NextAuthToken(value, i, mark) || mark != "=") break;
    // A header that stops after "=" still yields its last name, with an empty value.
    if (!NextAuthToken(value, i, pairValue)) pairValue.clear();
    out.push_back(name + "=" + pairValue);
    if (!NextAuthToken(value, i, mark) || mark != ",") break;
  }
  return out;
}

}  // namespace tw
