/*
 * Runs file-share transfers as streams over a TGfsConnector. The constructors connect, send the
 * request and read the reply, so a finished object has an accepted request behind it and is ready
 * for Read or Write. The reply decides between raw bytes, counted against the announced size, and
 * signed blocks, which pass through one block buffer under a running index. A download finds its
 * end inside Read, while a blocked upload needs Flush to send its end block and fetch the verdict.
 * Abort may come from another thread and is noticed through the atomic fAborted, tested between
 * pieces and blocks.
 */
#include "client/fileshare/GfsTransferStreams.h"

#include <algorithm>
#include <cstring>

#include "core/Numbers.h"
#include "core/TextCodec.h"

namespace tw {

namespace {

constexpr const char* kStreamNotConnected = "Server is not connected!";
constexpr const char* kStreamNoResponce = "No responce to request from server!";
constexpr const char* kNotAccepted = "The server did not accept the upload, ";
constexpr const char* kNoVerdict = "The server did not respond to the upload request!";
// The piece of a raw transfer that must move within the time-out.
constexpr int64_t kGfsRawPiece = 32768;

std::string Slashed(std::string uri) {
  std::replace(uri.begin(), uri.end(), '\\', '/');
  return uri;
}


// The text after the first ":" of a line (the whole line without one), trimmed.
std::string ValueAfterColon(const std::string& line) {
  size_t colon = line.find(':');
  return std::string(Trim(colon == std::string::npos ? std::string_view(line) : std::string_view(line).substr(colon + 1)));
}

}  // namespace

// ---------------------------------------------------------------------------
// TGfsTransferStream

TGfsTransferStream::TGfsTransferStream(TGfsConnector& connector, std::string uri)
    : fUri(connector.GfsProfile() == TGfsProfile::Classic ? Slashed(std::move(uri)) : std::move(uri)),
      fTcpClient(&connector) {
  fTcpClient->SetConnected(true);
}

TGfsTransferStream::TGfsTransferStream(const std::string& address, const std::string& userId,
                                       const std::string& password, std::string uri, uint32_t timeOut,
                                       const std::string& caFile, bool useSSL, bool verifyCert)
    : fUri(Slashed(std::move(uri))), fGfsConnectorLocal(true), fOwnConnector(std::make_unique<TGfsConnector>(timeOut)) {
  // From here on the code uses fTcpClient for owned and borrowed connectors alike; fOwnConnector
  // only decides who disconnects.
  fTcpClient = fOwnConnector.get();
  fTcpClient->SetAddress(address);
  fTcpClient->SetUserId(userId);
  fTcpClient->SetPassword(password);
  fTcpClient->SetCACertFile(caFile);
  fTcpClient->SetUseSSL(useSSL);
  fTcpClient->SetVerifyCert(verifyCert);
  // Comes last because connecting and logging in use the settings above.
  fTcpClient->SetConnected(true);
}

// Only an owned connector is disconnected; a borrowed one stays connected for its owner.
TGfsTransferStream::~TGfsTransferStream() {
  if (fOwnConnector) {
    try {
      if (fOwnConnector->Connected()) fOwnConnector->SetConnected(false);
    } catch (...) {
      // A destructor has no one to tell; the connection closes with the
      // connector it owns.
    }
  }
}

void TGfsTransferStream::Abort() {
  // The exchange tests and sets in one step, so of two callers just one goes on to the socket. The
  // flag is set before the socket is aborted, so a read that returns because of it finds the
  // stream marked.
  if (fAborted.exchange(true)) return;
  if (fTcpClient && fTcpClient->Connected()) fTcpClient->Abort();
}

int64_t TGfsTransferStream::Seek(int64_t offset, Origin origin) {
  if (offset == 0 && origin == soBeginning) return 0;
  if (offset == 0 && origin == soEnd) return fStreamSize;
  return fStreamTransfered;
}

bool TGfsTransferStream::ReadResponce() {
  if (fAborted) return false;
  const bool got = fTcpClient->ReadLine(fResponceStr);
  // The flag is tested again because Abort can arrive while ReadLine is waiting; a line that came
  // in meanwhile does not count as a reply.
  return got && !fAborted;
}

std::string TGfsTransferStream::DataDigest(const uint8_t* bytes, size_t count) {
  // This is the same MD5 stream that BlockSignature uses, so the data digest has to be finished,
  // as text, before the signature is begun.
  TMd5Stream& md5 = fTcpClient->Hash();
  md5.Write(bytes, static_cast<int32_t>(count));
  return DigestBytesToHex(md5.DigestBytes());
}

// Hashes twice: for block 0 with 1024 bytes the inner text is "0:<client hash>:1024", and its
// digest is joined with the data digest and the server token for the outer one. The size is passed
// as text because the hash covers its characters: "0100" and "100" would give different
// signatures.
std::string TGfsTransferStream::BlockSignature(int32_t index, const std::string& sizeText,
                                               const std::string& dataDigest) {
  TMd5Stream* md5 = &fTcpClient->Hash();
  const TGfsProfile profile = fTcpClient->GfsProfile();
  const std::string inner =
      Md5HexOfString(std::to_string(index) + ":" + fTcpClient->ClientHash() + ":" + sizeText, md5, profile);
  return Md5HexOfString(inner + ":" + dataDigest + ":" + fTcpClient->ServerToken(), md5, profile);
}

// ---------------------------------------------------------------------------
// TGfsDownloadStream

TGfsDownloadStream::TGfsDownloadStream(const std::string& address, const std::string& userId,
                                       const std::string& password, const std::string& uri,
                                       const std::string& previewVersion, bool wantsLock, uint32_t timeOut,
                                       bool propertiesOnly)
    : TGfsDownloadStream(address, userId, password, uri, previewVersion, wantsLock, timeOut, propertiesOnly, "",
                         false, false) {}

TGfsDownloadStream::TGfsDownloadStream(const std::string& address, const std::string& userId,
                                       const std::string& password, const std::string& uri,
                                       const std::string& previewVersion, bool wantsLock, uint32_t timeOut,
                                       bool propertiesOnly, const std::string& caFile, bool useSSL, bool verifyCert)
    : TGfsTransferStream(address, userId, password, uri, timeOut, caFile, useSSL, verifyCert) {
  StartRequest(previewVersion, wantsLock, propertiesOnly, "");
}

TGfsDownloadStream::TGfsDownloadStream(TGfsConnector& connector, const std::string& previewVersion, bool wantsLock,
                                       const std::string& uri, bool propertiesOnly, const std::string& range)
    : TGfsTransferStream(connector, uri) {
  StartRequest(previewVersion, wantsLock, propertiesOnly, range);
}

// The constructors call this, and a virtual call made there reaches this version, not an override
// in a derived class.
void TGfsDownloadStream::StartRequest(const std::string& previewVersion, bool wantsLock, bool propertiesOnly,
                                      const std::string& range) {
  fStreamSize = 0;
  fStreamTransfered = 0;
  fBlockBufferDataSize = fBlockBufferDataUsed = 0;
  fDownloadCompleted = fEndOfData = fIsblockedTransfer = false;
  // One below the first index, since ReadBlockHeader expects each block at fLastBlockIndex + 1.
  fLastBlockIndex = -1;
  fPropertiesOnly = propertiesOnly;
  fProperties.clear();
  if (!Usable()) throw EGfsError(kStreamNotConnected);
  std::vector<std::string> values{fUri};
  if (!previewVersion.empty()) values.push_back("Preview=" + previewVersion);
  if (wantsLock) values.push_back("Lock=1");
  if (propertiesOnly) values.push_back("PropertiesOnly=1");
  if (!range.empty()) values.push_back("Range=" + range);
  fRequestStr = GfsRequest("get", values);
  fTcpClient->SendRequest(fRequestStr);
  if (fAborted) throw EGfsError("Unable to send request to server!");
  if (!ReadResponce()) throw EGfsError(kStreamNoResponce);
  // The server's own line becomes the error text, so the user sees its reason.
  if (!fResponceStr.starts_with("200 ") && !fResponceStr.starts_with("205 ")) throw EGfsError(fResponceStr);
  fIsblockedTransfer = fResponceStr.starts_with("205 ");
  std::string line;
  if (!fTcpClient->ReadLine(line)) throw EGfsError(kStreamNoResponce);
  // The short texts thrown inside this block do not reach the caller: the last handler replaces
  // them with one message, and EGfsLimitError alone passes unchanged. Either way the size becomes
  // -1.
  try {
    // "Size: 1234" gives 1234. A size of 0 is valid and stands for an empty file.
    auto size = ParseInt64(ValueAfterColon(line));
    if (!size || *size < 0) throw EGfsError("size");
    fStreamSize = *size;
    size_t kept = 0;
    for (;;) {
      if (!fTcpClient->ReadLine(line)) throw EGfsError("properties");
      // Counted over all lines together and before the line is stored, so the list itself stays
      // within the limit.
      kept += GfsKeptSize(line);
      if (kept > kGfsMaxPropertyBytes) {
        fProperties.clear();
        // The rest of the property lines is still unread and would be taken for the reply to the
        // next request, so the connection is given up.
        fTcpClient->SetConnected(false);
        throw EGfsLimitError(GfsPropertiesTooLargeText());
      }
      fProperties.push_back(line);
      if (line.empty()) break;
    }
    if (fIsblockedTransfer && propertiesOnly) {
      // The server's first block, normally the end block.
      uint8_t byte = 0;
      // Both buffer counters are 0, so this call begins by reading a block header. An end block
      // then sets fEndOfData without a byte being copied, and it does not stay behind on the
      // connection.
      Read(&byte, 1);
    }
  } catch (const EGfsLimitError&) {
    fStreamSize = -1;
    throw;
  } catch (...) {
    fStreamSize = -1;
    throw EGfsError("Invalid responce the from server, the size value is not valid!");
  }
  // The size line can announce bytes that a properties-only request does not transfer, so
  // completion cannot be judged by comparing the counts.
  if (propertiesOnly) fDownloadCompleted = true;
}

void TGfsDownloadStream::EndOfData() {
  fEndOfData = true;
  // An end that comes before (or after) the announced size is a truncated file.
  fDownloadCompleted = fPropertiesOnly || fStreamTransfered == fStreamSize;
}

// Fetches the next block into fBlockBuffer. On a normal return either at least one byte is ready
// or fEndOfData is set, and the copy loop in Read depends on that to make progress.
void TGfsDownloadStream::ReadBlockHeader() {
  fBlockBufferDataSize = fBlockBufferDataUsed = 0;
  // Each block, header and data, comes within the time-out.
  if (fTcpClient) fTcpClient->BeginExchange();
  for (;;) {
    if (!Usable()) throw EGfsError(kStreamNotConnected);
    std::string line;
    if (!fTcpClient->ReadLine(line) || fAborted) throw EGfsError("error unable to read header from server!");
    if (!line.starts_with("206 ")) throw EGfsError("Error: " + line);
    // "206 0:1024:ab12" leaves "0:1024:ab12", which splits into index "0", size "1024" and
    // signature "ab12". The views point into line, so line must not change while they are in use.
    const std::string_view rest = std::string_view(line).substr(4);
    const size_t first = rest.find(':');
    if (first == std::string_view::npos) throw EGfsError("error Header format is incorrect!");
    const std::string_view after = rest.substr(first + 1);
    const size_t second = after.find(':');
    if (second == std::string_view::npos) continue;  // a line without data
    std::string indexText(Trim(rest.substr(0, first)));
    std::string sizeText(Trim(after.substr(0, second)));
    const std::string signature(Trim(after.substr(second + 1)));
    auto index = ParseInt32(indexText);
    auto size = ParseInt64(sizeText);
    // A number that does not parse becomes an empty text, so one test below covers missing and
    // malformed fields. That test reaches *size only after sizeText proved non-empty, which means
    // the size was parsed.
    if (!index) indexText.clear();
    if (!size) sizeText.clear();
    if (indexText.empty() || sizeText.empty() || signature.empty() || *size > kGfsMaxBlockSize)
      throw EGfsError("error header format incorrect!");
    // A skipped, repeated or reordered block ends the transfer here: after block 3 only block 4 is
    // accepted.
    if (*index != fLastBlockIndex + 1) throw EGfsError("error a data block was not sent in the correct order!");
    fLastBlockIndex = *index;
    // A negative size counts as 0 and so ends the data like an end block.
    const int32_t n = static_cast<int32_t>(std::max<int64_t>(*size, 0));
    // The buffer is replaced only when it is too small, and a smaller block reuses it.
    if (fBlockBufferSize < n) {
      fBlockBuffer.clear();
      fBlockBufferSize = 0;
    }
    if (fBlockBuffer.empty() && n > 0) {
      // Rounded up to whole KiB: 1500 bytes give (1500 + 1023) / 1024 * 1024 = 2048.
      fBlockBufferSize = (n + 1023) / 1024 * 1024;
      fBlockBuffer.resize(static_cast<size_t>(fBlockBufferSize));
    }
    std::fill(fBlockBuffer.begin(), fBlockBuffer.end(), 0);
    if (n < 1) {
      EndOfData();
      return;
    }
    // A short read is an error because the signature covers the whole block and the next header
    // follows directly after it.
    if (fTcpClient->Read(fBlockBuffer.data(), n) != n) throw EGfsError("error unable to read data!");
    if (signature != BlockSignature(*index, sizeText, DataDigest(fBlockBuffer.data(), static_cast<size_t>(n))))
      throw EGfsError("The data is not valid!");
    // Counted once the signature has matched, and for the whole block at once, so StreamTransfered
    // can run ahead of what the caller has received so far.
    fStreamTransfered += n;
    fBlockBufferDataSize = n;
    return;
  }
}

int64_t TGfsDownloadStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || !fTcpClient || !fTcpClient->Connected() || fEndOfData) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  if (!fIsblockedTransfer) {
    // Reached at once for an empty file: 0 bytes moved equal 0 announced, so the download counts
    // as completed.
    if (fStreamSize - fStreamTransfered <= 0) {
      EndOfData();
      return 0;
    }
    // Raw bytes come in pieces of a block each, every one within the time-out.
    int64_t done = 0;
    while (done < count && fStreamTransfered < fStreamSize && !fAborted) {
      // The smallest of three limits: with 100000 bytes announced and a large enough buffer the
      // pieces are 32768 three times and then 1696.
      const int64_t want = std::min({count - done, fStreamSize - fStreamTransfered, kGfsRawPiece});
      fTcpClient->BeginExchange();
      const int64_t n = fTcpClient->Read(out + done, want);
      if (n > 0) {
        done += n;
        fStreamTransfered += n;
      }
      // A short piece ends the call with what has come so far. The counts then differ from the
      // announced size, so Completed stays false.
      if (n < want) break;
    }
    // Checked here too, so that Completed is true right after the last byte without another call.
    if (fStreamTransfered >= fStreamSize) EndOfData();
    return done;
  }
  int64_t copied = 0;
  // On the first call both counters are 0, which makes this fetch the first block.
  if (fBlockBufferDataUsed >= fBlockBufferDataSize) ReadBlockHeader();
  while (copied < count && !fAborted && !fEndOfData) {
    // A request may span blocks: with blocks of 1024 bytes a count of 1500 takes 1024 from the
    // first and 476 from the second.
    const int64_t n = std::min<int64_t>(count - copied, fBlockBufferDataSize - fBlockBufferDataUsed);
    std::memcpy(out + copied, fBlockBuffer.data() + fBlockBufferDataUsed, static_cast<size_t>(n));
    fBlockBufferDataUsed += static_cast<int32_t>(n);
    copied += n;
    // The next header is read as soon as a block is used up, so that the
    // end block is seen right after the last byte.
    if (fBlockBufferDataUsed >= fBlockBufferDataSize && !fAborted) ReadBlockHeader();
  }
  return copied;
}

// ---------------------------------------------------------------------------
// TGfsUploadStream

void TGfsUploadStream::Take(const TGfsPutRequest& r) {
  fAllowOverWrite = r.AllowOverWrite;
  fAttributes = r.Attributes;
  fModifiedDate = r.ModifiedDate;
  fCreateDate = r.CreateDate;
  fAccessedDate = r.AccessedDate;
  fStreamSize = r.DataSize;
  fRequestedBlockSize = r.BlockSize;
  fProperties = r.Properties;
  fPropertiesOnly = r.PropertiesOnly;
  fCommand = r.Command;
  fCartId = r.CartId;
}

TGfsUploadStream::TGfsUploadStream(const std::string& address, const std::string& userId,
                                   const std::string& password, const TGfsPutRequest& request, uint32_t timeOut)
    : TGfsTransferStream(address, userId, password, request.Uri, timeOut, "", false, false) {
  // Take has to run before StartRequest, which builds the request from the fields it copies.
  Take(request);
  StartRequest();
}

TGfsUploadStream::TGfsUploadStream(TGfsConnector& connector, const TGfsPutRequest& request)
    : TGfsTransferStream(connector, request.Uri) {
  Take(request);
  StartRequest();
}

TGfsUploadStream::~TGfsUploadStream() {
  try {
    // Must happen here and not in the base class: its destructor runs afterwards and disconnects
    // an owned connector.
    Flush();
  } catch (...) {
    // A destructor has no one to tell: an owner that needs the outcome
    // flushes itself (the command module does) and reads LastResponce.
  }
}

void TGfsUploadStream::StartRequest() {
  fStreamTransfered = 0;
  fBlockBufferDataSize = fBlockBufferDataUsed = 0;
  fUpLoadCompleted = false;
  // Here the index names the next block to send, so it starts at 0; in the download it names the
  // last one received.
  fLastBlockIndex = 0;
  if (!Usable()) throw EGfsError(kStreamNotConnected);
  std::vector<std::string> values{fUri};
  fIsblockedTransfer = fRequestedBlockSize > 0;
  values.push_back("ByteSize=" + std::to_string(fStreamSize));
  if (fIsblockedTransfer) {
    // The limits are in KiB: a request for 100 is cut to 64 and sent as "BlockSize=65536".
    fRequestedBlockSize = std::clamp(fRequestedBlockSize, 1, 64);
    values.push_back("BlockSize=" + std::to_string(fRequestedBlockSize * 1024));
  }
  if (fAllowOverWrite) values.push_back("Overwrite=1");
  values.push_back("Attributes=" + std::to_string(fAttributes));
  if (fCreateDate > 0) values.push_back("Created=" + FormatFloat(fCreateDate));
  if (fModifiedDate > 0) values.push_back("Modified=" + FormatFloat(fModifiedDate));
  if (!fCartId.empty()) values.push_back("CartId=" + fCartId);
  if (fPropertiesOnly) values.push_back("PropertiesOnly=1");
  fRequestStr = GfsRequest(fCommand.empty() ? "put" : fCommand, values);
  // Refused before anything goes out: a line break would add lines.
  for (const std::string& p : fProperties)
    if (Trim(p).find_first_of("\r\n") != std::string_view::npos)
      throw EGfsError("A line sent to the file-share server may not contain a line break!");
  fTcpClient->SendRequest(fRequestStr);
  if (fAborted) throw EGfsError("Unable to send request to server!");
  for (const std::string& p : fProperties) {
    // Blank properties are skipped because an empty line ends the list, and the lines after it
    // would no longer be read as properties.
    const std::string_view line = Trim(p);
    if (line.empty()) continue;
    if (fAborted) break;
    if (!fTcpClient->WriteLine(line)) throw EGfsError("Unable to writeln property to client!");
  }
  fTcpClient->WriteLine("");
  if (!ReadResponce()) throw EGfsError(kStreamNoResponce);
  fServerWantsToValidate = fServerVerifyEachBlock = false;
  // The reply overrides the mode that was asked for: a request with a block size may still be
  // answered with a raw transfer, and the other way round.
  if (fResponceStr.starts_with("310 ") || fResponceStr.starts_with("320 ")) {
    fIsblockedTransfer = false;
    fServerWantsToValidate = fResponceStr.starts_with("320 ");
  } else if (fResponceStr.starts_with("305 ") || fResponceStr.starts_with("315 ") ||
             fResponceStr.starts_with("325 ")) {
    fIsblockedTransfer = true;
    fServerVerifyEachBlock = fResponceStr.starts_with("325 ");
    fServerWantsToValidate = !fResponceStr.starts_with("305 ");
  } else {
    throw EGfsError("Upload failed. " + fResponceStr);
  }
  // A block size line follows only for blocks; waiting for one in a raw transfer would take the
  // verdict for it.
  if (!fIsblockedTransfer) return;
  std::string line;
  if (!fTcpClient->ReadLine(line)) throw EGfsError("The server did not respond to the upload with a block size!");
  // A granted size of 0 is refused as well, since Write could then never put a byte into the
  // buffer and its loop would not end.
  auto granted = ParseInt32(ValueAfterColon(line));
  // More than a download block may hold is no block size either.
  if (!granted || *granted <= 0 || *granted > kGfsMaxBlockSize)
    throw EGfsError("The expected blocking byte count was not provided!");
  // In the upload this is the capacity of a block and fBlockBufferDataUsed the bytes waiting in
  // it; the download uses the same names for bytes received and bytes handed on.
  fBlockBufferDataSize = *granted;
  fBlockBuffer.assign(static_cast<size_t>(*granted), 0);
}

void TGfsUploadStream::ReadVerdict(const char* prefix, const char* noLine) {
  // The line stays in fResponceStr even when it is refused, so LastResponce still shows it after
  // the exception.
  if (!ReadResponce()) throw EGfsError(noLine);
  if (!fResponceStr.starts_with(prefix)) throw EGfsError(kNotAccepted + fResponceStr);
}

int64_t TGfsUploadStream::Write(const void* buffer, int64_t count) {
  if (count <= 0 || !fTcpClient || !fTcpClient->Connected() || fUpLoadCompleted) return 0;
  const auto* in = static_cast<const uint8_t*>(buffer);
  if (!fIsblockedTransfer) {
    const int64_t remaining = fStreamSize - fStreamTransfered;
    // With 0 bytes announced there is no last piece that would trigger the verdict, so the first
    // Write fetches it.
    if (remaining <= 0) {
      ReadVerdict("300 ", kNoVerdict);
      fUpLoadCompleted = true;
      return 0;
    }
    int64_t written = 0;
    // In pieces of a block each, every one (the verdict after the last one
    // too) within the time-out.
    while (written < std::min(count, remaining) && !fAborted) {
      // Bytes beyond the announced size are not sent: with 100 remaining, a Write of 150 sends 100
      // and returns 100.
      const int64_t want = std::min(std::min(count, remaining) - written, kGfsRawPiece);
      fTcpClient->BeginExchange();
      const int64_t n = fTcpClient->Write(in + written, want);
      if (n > 0) written += n;
      if (n < want) break;
    }
    fStreamTransfered += written;
    // When nothing could be written, the server may already have refused the upload, so a line
    // waiting from it is reported as the reason.
    if (written <= 0) {
      std::string line;
      if (fTcpClient->ReadLine(line)) {
        fResponceStr = line;
        throw EGfsError(kNotAccepted + line);
      }
      return 0;
    }
    // The verdict is read within the call that sends the last byte, so a refusal is raised from
    // that Write.
    if (fStreamTransfered >= fStreamSize) {
      ReadVerdict("300 ", kNoVerdict);
      fUpLoadCompleted = true;
    }
    return written;
  }
  int64_t taken = 0;
  while (taken < count && !fAborted) {
    const int64_t n = std::min<int64_t>(count - taken, fBlockBufferDataSize - fBlockBufferDataUsed);
    std::memcpy(fBlockBuffer.data() + fBlockBufferDataUsed, in + taken, static_cast<size_t>(n));
    fBlockBufferDataUsed += static_cast<int32_t>(n);
    taken += n;
    // A block goes out as soon as it is full: with 1024 granted, a Write of 1500 sends one block
    // and keeps 476 bytes for the next Write or for Flush.
    if (fBlockBufferDataUsed >= fBlockBufferDataSize) SendBlock();
  }
  return taken;
}

// Sends the waiting bytes as one block, or the end block when none are waiting. Calling it with an
// empty buffer therefore ends the data, so Write calls it only for a full one.
void TGfsUploadStream::SendBlock() {
  if (!Usable()) throw EGfsError(kStreamNotConnected);
  // Each block, with its acknowledgement or the verdict after the end block,
  // within the time-out.
  fTcpClient->BeginExchange();
  const int32_t n = fBlockBufferDataUsed;
  if (n > 0) {
    const std::string sizeText = std::to_string(n);
    const std::string signature =
        BlockSignature(fLastBlockIndex, sizeText, DataDigest(fBlockBuffer.data(), static_cast<size_t>(n)));
    // The header must go out before the data, and a failed header stops the data from being
    // written. The signature was made from the same index and size text that the line carries.
    if (!fTcpClient->WriteLine("305 " + std::to_string(fLastBlockIndex) + ":" + sizeText + ":" + signature) ||
        fTcpClient->Write(fBlockBuffer.data(), n) != n)
      throw EGfsError("Unable to write data to server, upload failed!");
    // Bytes still waiting in the buffer are not part of Position.
    fStreamTransfered += n;
  } else {
    // The end block takes the next free index: after data blocks 0 and 1 it is "305
    // 2:0:<signature>", signed with an empty data digest.
    fTcpClient->WriteLine("305 " + std::to_string(fLastBlockIndex) + ":0:" + BlockSignature(fLastBlockIndex, "0", ""));
  }
  ++fLastBlockIndex;
  fBlockBufferDataUsed = 0;
  if (!fServerVerifyEachBlock) return;
  if (!ReadResponce()) throw EGfsError("The server did not verify the data sent, upload failed!");
  // An acknowledgement of "305 " accepts the block and switches off acknowledgements for the later
  // ones, while "325 " keeps them on.
  if (fResponceStr.starts_with("305 "))
    fServerVerifyEachBlock = false;
  else if (!fResponceStr.starts_with("325 "))
    throw EGfsError(fResponceStr);
}

void TGfsUploadStream::Flush() {
  // Once the upload is completed a further call does nothing, so an owner can flush itself and the
  // destructor's call has no effect.
  if (fUpLoadCompleted || fAborted || !fTcpClient || !fTcpClient->Connected()) return;
  if (!fIsblockedTransfer) {
    // A raw upload of no bytes: the server's verdict is the one line left.
    if (!fPropertiesOnly && fStreamTransfered >= fStreamSize) {
      ReadVerdict("300 ", kNoVerdict);
      fUpLoadCompleted = true;
    }
    // A raw upload that stopped short of its announced size waits for no verdict and stays
    // uncompleted.
    return;
  }
  if (fBlockBufferDataSize <= 0) return;
  // With 476 bytes waiting, this sends them as a shorter last block, and the buffer is empty for
  // the end block.
  if (fBlockBufferDataUsed > 0) SendBlock();
  SendBlock();  // the end block
  ReadVerdict("300 ", "The server did not respond to the upload!");
  if (fServerWantsToValidate) ReadVerdict("100 ", "The server did not respond to the upload!");
  // Set after the last verdict, so a refusal, which throws above, leaves Completed false.
  fUpLoadCompleted = true;
}

}  // namespace tw
