#pragma once
// What the file-share client needs besides a socket: the computer name, the
// process-wide machine id that identifies this installation to the server,
// MD5 digests of texts, the client hash of a login, request signatures, and
// the parser of server addresses (user@host:port).
//
// Texts are hashed one byte per character: in the setup tool profile each
// UTF-16 code unit gives its low byte (as the wire carries it: U+0141 gives
// 0x41); in the classic profile the text's bytes count as they stand. Every
// digest is 32 lower-case hexadecimal digits.
//
// The machine id may be read and set from any thread.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shared/config/Md5Stream.h"

namespace tw {

// The builds of the file-share client: the launcher's (SetupTool) and the
// classic player's (Classic). Each part says what differs.
enum class TGfsProfile { SetupTool, Classic };

// Failures of the file-share client; the message is the text a user sees.
class EGfsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The host name up to its first "." (at most 255 characters), "" when it
// cannot be read; the classic profile also trims blanks.
std::string ComputerNameStr(TGfsProfile profile = TGfsProfile::SetupTool);
// $TMPDIR, else "/tmp".
std::string TemporaryFolder();
// name + " " + upper-case MD5 of name + ":" + the temporary folder's volume
// serial (8 upper-case hex digits) + ":" + the volume's size in bytes.
std::string BuildMachineId(TGfsProfile profile = TGfsProfile::SetupTool);
// The cached machine id, built on first use (the classic profile keeps at
// most 255 characters of it).
std::string GetMachineId(TGfsProfile profile = TGfsProfile::SetupTool);
// Replaces the machine id; an empty text changes nothing. Set before the
// first GetMachineId, the id is never built.
void SetMachineId(const std::string& id, TGfsProfile profile = TGfsProfile::SetupTool);

// The bytes a text is hashed as.
std::string HashBytesOf(std::string_view text, TGfsProfile profile = TGfsProfile::SetupTool);
// "" for an empty text, else the hex MD5 of its hash bytes. With a stream
// (whose digest is then taken, which resets it) no stream is made.
std::string Md5HexOfString(std::string_view text, TMd5Stream* stream = nullptr,
                           TGfsProfile profile = TGfsProfile::SetupTool);
// Md5HexOfString(lower-case(userId) + ":" + realm + ":" + password).
std::string CalcClientHash(std::string_view userId, std::string_view password, std::string_view realm,
                           TMd5Stream* stream = nullptr, TGfsProfile profile = TGfsProfile::SetupTool);
// Md5HexOfString(clientHash + ":" + serverToken + ":" + counter + ":" + requestDigest).
std::string CalcRequestSignature(std::string_view clientHash, std::string_view serverToken,
                                 std::string_view requestDigest, int32_t counter, TMd5Stream* stream = nullptr,
                                 TGfsProfile profile = TGfsProfile::SetupTool);
// counter + ":" + signature of the request's digest + ":" + request.
std::string SignRequest(std::string_view clientHash, std::string_view serverToken, std::string_view request,
                        int32_t counter, TMd5Stream* stream = nullptr, TGfsProfile profile = TGfsProfile::SetupTool);

// Splits "user@host:port": user before the first "@" (else ""), host before
// the first ":" of the rest, port after it (else "87"); each trimmed.
void ParseUserHostPort(std::string_view address, std::string& user, std::string& host, std::string& port);

}  // namespace tw
