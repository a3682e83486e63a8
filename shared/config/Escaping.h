#pragma once
// Text escaping for single-line values, and the keyed scrambler of protected
// configuration values. Text is UTF-8; positions and counts are characters
// (code points).
#include <string>
#include <string_view>

namespace tw {

// Makes a single line without control characters, quotes or bare backslashes.
// The empty text becomes "."; a leading "." is doubled.
std::string EncodeCGIString(std::string_view value);
// Reverses EncodeCGIString. Characters below U+0020 and from U+20AC up are
// dropped unless they come from a "%XX" escape, which gives the code XX.
std::string DecodeCGIString(std::string_view text);

// Scrambles value under a pass string into upper-case hexadecimal text:
// max(n, 32) byte pairs with an 8-digit length field among them, then an
// 8-digit checksum. Only the low byte of each character is kept.
std::string ScrambleText(std::string_view password, std::string_view value);
// Reverses ScrambleText with the same pass string; empty when text does not decode.
std::string UnscrambleText(std::string_view password, std::string_view text);

}  // namespace tw
