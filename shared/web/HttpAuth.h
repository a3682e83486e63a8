#pragma once
// Pieces of HTTP authentication that servers and clients share: Base64 as
// Basic credentials carry it, and the tokens of an authentication header
// ("Digest realm=\"R\", qop=\"auth\", nonce=\"abc\"").
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Standard Base64 (A-Z a-z 0-9 + /, "=" padding) of the bytes, in one line.
std::string EncodeBase64(std::string_view bytes);
// The bytes of Base64 text as credentials are read: trailing "=" removed,
// any character outside the alphabet counts as 0.
std::string DecodeBase64(std::string_view text);

// The next token of an authentication header from position i: leading
// control and white-space characters are skipped; "=" and "," are tokens of
// their own; a double quote opens a quoted token that the next one closes
// (inside it a blank or tab becomes one blank and other control characters
// are dropped); outside quotes a control or white-space character ends a
// token; "=" and "," end a token also inside quotes. False at the end.
bool NextAuthToken(std::string_view s, size_t& i, std::string& token);

// "_authorization=<scheme>", then "name=value" for every pair of the header,
// as far as the pairs are well formed.
std::vector<std::string> SplitAuthChallenge(std::string_view value);

}  // namespace tw
