#pragma once
// A file transfer over the file-share protocol as a stream:
// TGfsDownloadStream sends a get request and is then read like a file,
// TGfsUploadStream sends a put request and is then written like one. Both
// own or borrow a logged-in TGfsConnector.
//
// The server chooses the transfer: raw bytes, or blocks that each carry a
// signature binding them to the session and to their position:
//   signature = Md5HexOfString(Md5HexOfString(i + ":" + client hash + ":" + n)
//                              + ":" + d + ":" + server token)
// for block index i (from 0), byte count n and d the lower-case hex MD5 of
// the block's bytes ("" for an empty block).
//
// Download: `get "<uri>"[,"Preview=<p>"][,"Lock=1"][,"PropertiesOnly=1"]
// [,"Range=<r>"]` is answered by "200 …" (raw) or "205 …" (blocks), a size
// line ("Size: <bytes>"), property lines "name=value" and an empty line;
// then the bytes, or blocks "206 <i>:<n>:<signature>" + n bytes, ended by
// an empty block. A download is Completed when every announced byte came
// (a properties-only get when its reply was read); blocks over 16 MiB are
// refused, and so are property lines over kGfsMaxPropertyBytes in all
// (EGfsLimitError). Each block (a raw transfer: each 32 KiB) comes or goes
// within the connector's time-out, so a transfer runs as long as its blocks
// keep moving.
//
// Upload: `put "<uri>","ByteSize=<n>"[,"BlockSize=<b>"][,"Overwrite=1"],
// "Attributes=<a>"[,"Created=<day>"][,"Modified=<day>"][,"CartId=<id>"]
// [,"PropertiesOnly=1"]`, the property lines and an empty line, answered by
// "310"/"320" (raw; 320: validation) or "305"/"315"/"325" (blocks; 315
// validation, 325 also an acknowledgement of each block) and, for blocks, the
// granted block size ("BlockSize: <bytes>", at most 16 MiB). Raw uploads end with the
// server's "300 " line; blocked ones with Flush: the last block, the end
// block "305 <i>:0:<signature>", "300 " and, with validation, "100 ".
//
// Failures raise EGfsError with the texts a user sees. One thread reads or
// writes a transfer stream; another may only call Abort.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/DataStream.h"
#include "client/fileshare/GfsConnector.h"

namespace tw {

// The largest download block accepted.
inline constexpr int64_t kGfsMaxBlockSize = 16 * 1024 * 1024;

class TGfsTransferStream : public TDataStream {
 public:
  ~TGfsTransferStream() override;

  // Only the first call acts: marks the stream aborted and aborts the
  // connector's socket, so that a blocked read or write returns.
  void Abort();
  bool Aborted() const { return fAborted.load(); }

  const std::string& Uri() const { return fUri; }
  const std::string& LastResponce() const { return fResponceStr; }
  // The server description of the connector ("" without one).
  std::string ServerAlias() const { return fTcpClient ? fTcpClient->ServerDesc() : std::string(); }
  std::string MachineIdString() const { return GetMachineId(); }
  TGfsConnector* Connector() const { return fTcpClient; }
  // 0 from the beginning gives 0, 0 from the end the announced size,
  // anything else the bytes moved; nothing moves.
  int64_t Seek(int64_t offset, Origin origin) override;
  int64_t GetSize() override { return fStreamSize; }
  // Bytes announced, and bytes moved so far.
  int64_t StreamSize() const { return fStreamSize; }
  int64_t StreamTransfered() const { return fStreamTransfered; }

 protected:
  // Borrows a connector and connects it (connect and log in when needed).
  // Classic connectors' URIs get "/" for every "\".
  TGfsTransferStream(TGfsConnector& connector, std::string uri);
  // Creates and owns a connector with these settings and connects it; every
  // "\" of the URI becomes "/".
  TGfsTransferStream(const std::string& address, const std::string& userId, const std::string& password,
                     std::string uri, uint32_t timeOut, const std::string& caFile, bool useSSL, bool verifyCert);

  // Reads a reply line into LastResponce; false when none came or aborted.
  bool ReadResponce();
  bool Usable() const { return fTcpClient && fTcpClient->Connected() && !fAborted; }
  // The block signature with the connector's MD5 stream.
  std::string BlockSignature(int32_t index, const std::string& sizeText, const std::string& dataDigest);
  // Lower-case hex MD5 of bytes with the connector's MD5 stream.
  std::string DataDigest(const uint8_t* bytes, size_t count);

  std::string fUri;
  int64_t fStreamSize = 0;
  int64_t fStreamTransfered = 0;
  std::string fResponceStr;
  std::string fRequestStr;
  std::atomic<bool> fAborted{false};
  bool fGfsConnectorLocal = false;
  TGfsConnector* fTcpClient = nullptr;

 private:
  std::unique_ptr<TGfsConnector> fOwnConnector;
};

class TGfsDownloadStream : public TGfsTransferStream {
 public:
  // Own connector without TLS.
  TGfsDownloadStream(const std::string& address, const std::string& userId, const std::string& password,
                     const std::string& uri, const std::string& previewVersion, bool wantsLock, uint32_t timeOut,
                     bool propertiesOnly);
  // Own connector with TLS settings.
  TGfsDownloadStream(const std::string& address, const std::string& userId, const std::string& password,
                     const std::string& uri, const std::string& previewVersion, bool wantsLock, uint32_t timeOut,
                     bool propertiesOnly, const std::string& caFile, bool useSSL, bool verifyCert);
  // Borrowed connector. previewVersion and range are passed as given ("": none).
  TGfsDownloadStream(TGfsConnector& connector, const std::string& previewVersion, bool wantsLock,
                     const std::string& uri, bool propertiesOnly, const std::string& range = "");

  // Raw: up to the bytes still announced; blocks: until count bytes, the
  // end block or an abort. Raises EGfsError for a bad block.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void*, int64_t) override { return 0; }

  bool UsesBlocking() const { return fIsblockedTransfer; }
  int32_t BlockBufferSize() const { return fBlockBufferSize; }
  bool Completed() const { return fDownloadCompleted; }
  bool PropertiesOnly() const { return fPropertiesOnly; }
  // The property lines, the empty line that ends them last.
  const std::vector<std::string>& Properties() const { return fProperties; }

 protected:
  // Sends the request and reads the reply, size and properties.
  virtual void StartRequest(const std::string& previewVersion, bool wantsLock, bool propertiesOnly,
                            const std::string& range);

 private:
  void ReadBlockHeader();
  // The end of the data: complete when the sizes match.
  void EndOfData();

  int32_t fBlockBufferSize = 0;
  int32_t fBlockBufferDataSize = 0;
  int32_t fBlockBufferDataUsed = 0;
  int32_t fLastBlockIndex = -1;
  std::vector<uint8_t> fBlockBuffer;
  bool fIsblockedTransfer = false;
  bool fDownloadCompleted = false;
  bool fEndOfData = false;
  bool fPropertiesOnly = false;
  std::vector<std::string> fProperties;
};

// What a put request says.
struct TGfsPutRequest {
  std::string Uri;
  bool AllowOverWrite = false;
  int32_t Attributes = 0;
  // Day numbers (days since 1899-12-30); sent when > 0. The access time is kept, never sent.
  double ModifiedDate = 0;
  double CreateDate = 0;
  double AccessedDate = 0;
  int64_t DataSize = 0;
  // KiB; <= 0 asks for a raw transfer, else blocks (1 to 64 KiB).
  int32_t BlockSize = 0;
  std::vector<std::string> Properties;
  bool PropertiesOnly = false;
  // Replaces the verb "put" when set.
  std::string Command;
  std::string CartId;
};

class TGfsUploadStream : public TGfsTransferStream {
 public:
  // Own connector.
  TGfsUploadStream(const std::string& address, const std::string& userId, const std::string& password,
                   const TGfsPutRequest& request, uint32_t timeOut);
  // Borrowed connector.
  TGfsUploadStream(TGfsConnector& connector, const TGfsPutRequest& request);
  // Flushes, ignoring its errors.
  ~TGfsUploadStream() override;

  int64_t Read(void*, int64_t) override { return 0; }
  // Raw: up to the bytes still announced (the "300 " line read after the
  // last); blocks: buffered and sent block by block. Raises EGfsError when
  // the server refuses.
  int64_t Write(const void* buffer, int64_t count) override;

  // Ends the upload: a blocked one sends its last block and the end block
  // and reads the server's verdict; a raw one whose bytes all went out
  // reads the "300 " line if not read yet.
  void Flush();

  const std::string& Command() const { return fCommand; }
  bool UsesBlocking() const { return fIsblockedTransfer; }
  bool ServerValidationRequired() const { return fServerWantsToValidate; }
  bool VerifyEachBlock() const { return fServerVerifyEachBlock; }
  bool Completed() const { return fUpLoadCompleted; }
  int64_t Position() const { return fStreamTransfered; }
  int32_t GrantedBlockSize() const { return fBlockBufferDataSize; }
  const std::vector<std::string>& Properties() const { return fProperties; }

 protected:
  virtual void StartRequest();

 private:
  void Take(const TGfsPutRequest& request);
  void SendBlock();
  // Reads a line of the server's verdict that must begin with prefix.
  void ReadVerdict(const char* prefix, const char* noLine);

  int32_t fBlockBufferDataSize = 0;
  int32_t fBlockBufferDataUsed = 0;
  int32_t fLastBlockIndex = 0;
  std::vector<uint8_t> fBlockBuffer;
  bool fIsblockedTransfer = false;
  bool fUpLoadCompleted = false;
  int32_t fRequestedBlockSize = 0;
  bool fAllowOverWrite = false;
  int32_t fAttributes = 0;
  double fModifiedDate = 0;
  double fCreateDate = 0;
  double fAccessedDate = 0;
  bool fServerWantsToValidate = false;
  bool fServerVerifyEachBlock = false;
  std::string fCommand;
  std::string fCartId;
  std::vector<std::string> fProperties;
  bool fPropertiesOnly = false;
};

}  // namespace tw
