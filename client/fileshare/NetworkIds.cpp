/*
 * Builds the texts by which a file-share client names and authenticates itself. The machine id is
 * made once from the host name and the temporary folder's volume, then kept in one process-wide
 * string behind a mutex. Login hashes and request signatures join their parts with ":" and go
 * through Md5HexOfString, so the profile's choice of bytes applies to them all. A caller's stream
 * can serve several digests one after another, because taking a digest resets it.
 */
#include "client/fileshare/NetworkIds.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "core/TextCodec.h"
#include "shared/util/DriveSpace.h"

namespace tw {

namespace {

// Guards gMachineId, where empty means not built yet. The build runs under the lock, so threads
// asking at the same time wait for one result.
std::mutex gMachineIdLock;
std::string gMachineId;

std::string Cut(std::string id, TGfsProfile profile) {
  if (profile == TGfsProfile::Classic) return std::string(Utf8Left(id, 255));
  return id;
}

}  // namespace

std::string ComputerNameStr(TGfsProfile profile) {
  char name[256] = {};
  // The last byte stays out of the call, so the name ends in a zero even when it fills the buffer.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  std::string text(name);
  if (size_t dot = text.find('.'); dot != std::string::npos) text.resize(dot);
  text = std::string(Utf8Left(text, 255));
  if (profile == TGfsProfile::Classic) text = std::string(Trim(text));
  return text;
}

std::string TemporaryFolder() {
  const char* tmp = ::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return tmp && *tmp ? std::string(tmp) : std::string("/tmp");
}

std::string BuildMachineId(TGfsProfile profile) {
  const std::string name = ComputerNameStr(profile);
  const std::string folder = TemporaryFolder();
  uint32_t serial = 0;
  try {
    serial = GetVolumeSerialNumber(folder);
  } catch (const EArgumentError&) {
    // Without a serial the id is still built, with "00000000" in its place.
    serial = 0;
  }
  char serialText[16];
  std::snprintf(serialText, sizeof serialText, "%08X", serial);
  uint64_t total = 0, free = 0;
  // Only the total enters the digest; free space changes all the time and would change the id with
  // it.
  GetDriveSpace(folder, total, free);
  const std::string digest = Md5HexOfString(name + ":" + serialText + ":" + std::to_string(total), nullptr, profile);
  return name + " " + AsciiUpper(digest);
}

std::string GetMachineId(TGfsProfile profile) {
  std::lock_guard<std::mutex> lock(gMachineIdLock);
  // The first caller's profile decides how the id is built; later callers of another profile get
  // the same id, cut or whole.
  if (gMachineId.empty()) gMachineId = BuildMachineId(profile);
  return Cut(gMachineId, profile);
}

void SetMachineId(const std::string& id, TGfsProfile profile) {
  if (id.empty()) return;
  std::lock_guard<std::mutex> lock(gMachineIdLock);
  gMachineId = Cut(id, profile);
}

std::string HashBytesOf(std::string_view text, TGfsProfile profile) {
  return profile == TGfsProfile::Classic ? std::string(text) : Utf8ToLowBytes(text);
}

std::string Md5HexOfString(std::string_view text, TMd5Stream* stream, TGfsProfile profile) {
  // This returns before the stream is touched. An empty request therefore has an empty digest, and
  // its signature text ends in ":".
  if (text.empty()) return "";
  TMd5Stream own;
  TMd5Stream& md5 = stream ? *stream : own;
  // Bytes already written to a passed stream would count too, so it must arrive freshly reset.
  md5.Write(HashBytesOf(text, profile));
  return DigestBytesToHex(md5.DigestBytes());
}

std::string CalcClientHash(std::string_view userId, std::string_view password, std::string_view realm,
                           TMd5Stream* stream, TGfsProfile profile) {
  // Only the user id ignores case: "Ann" and "ann" give one hash, while realm and password count
  // as typed.
  std::string text = LowerCase(userId);
  text += ':';
  text += realm;
  text += ':';
  text += password;
  std::string hash = Md5HexOfString(text, stream, profile);
  // The text holds the password: leave no copy of it behind.
  std::fill(text.begin(), text.end(), ' ');
  return hash;
}

std::string CalcRequestSignature(std::string_view clientHash, std::string_view serverToken,
                                 std::string_view requestDigest, int32_t counter, TMd5Stream* stream,
                                 TGfsProfile profile) {
  std::string text(clientHash);
  text += ':';
  text += serverToken;
  text += ':';
  text += std::to_string(counter);
  text += ':';
  text += requestDigest;
  return Md5HexOfString(text, stream, profile);
}

std::string SignRequest(std::string_view clientHash, std::string_view serverToken, std::string_view request,
                        int32_t counter, TMd5Stream* stream, TGfsProfile profile) {
  // This digest is finished before the signature starts, so both can share the stream. Counter 7
  // gives "7:", 32 hex digits, ":" and the request.
  const std::string digest = Md5HexOfString(request, stream, profile);
  return std::to_string(counter) + ":" +
         CalcRequestSignature(clientHash, serverToken, digest, counter, stream, profile) + ":" + std::string(request);
}

// The address must not view one of the three output strings, which are written while it is still
// being read. For example, "ann @ box : 90" gives "ann", "box" and "90".
void ParseUserHostPort(std::string_view address, std::string& user, std::string& host, std::string& port) {
  std::string_view rest = address;
  user.clear();
  if (size_t at = address.find('@'); at != std::string_view::npos) {
    user = std::string(Trim(address.substr(0, at)));
    rest = address.substr(at + 1);
  }
  rest = Trim(rest);
  if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host = std::string(Trim(rest.substr(0, colon)));
    port = std::string(Trim(rest.substr(colon + 1)));
  } else {
    host = std::string(rest);
    // The default stands in only for a missing colon; "box:" gives an empty port.
    port = "87";
  }
}

}  // namespace tw
