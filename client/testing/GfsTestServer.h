#pragma once
// A stand-in for the file-share server, for the tests of every file-share
// client (the connector, the transfer streams and the command module, the
// launcher's updater, the classic player's browser): a line-protocol peer on
// 127.0.0.1 that logs clients in, checks the signature and the counter of
// every signed request, answers commands from fixtures or scripted replies,
// serves and takes files in every transfer mode, records every request, and
// can misbehave on purpose.
//
//   TGfsTestServer server;                          // listening now
//   server.AddAccount("News", "secret");            // realm "gfs"
//   server.PutFile("/Public/a.bin", bytes, {"ProductVersion=1.2"});
//   connector.SetAddress(server.Address());         // "127.0.0.1:<port>"
//   ... client requests ...
//   server.Requests()[1].Verb == "get"
//   server.File("/Public/b.bin")->Bytes              // what an upload stored
//
// Login: `0:0:user "<id>","<machine id>","<class>"` with a known id (any
// case) is answered "220 Ready:<description>" and "<token>:<realm>" (a fresh
// token per connection); an unknown id gets "530 Unknown user <id>".
// SetLoginReply replaces both lines. `0:0:lookup "<id>","<name>"` is
// answered "220 Address follows" and the address AddLookup gave the name,
// or "550 Unknown name <name>". `0:0:close` ends the connection.
//
// Signed requests ("<counter>:<signature>:<request>") need a login on the
// connection, a counter above the last one of the connection and the
// signature
// Md5Hex(hash + ":" + token + ":" + counter + ":" + Md5Hex(request)) with the
// client hash Md5Hex(lower-case id + ":" + realm + ":" + password); a
// request that fails gets "401 Invalid request signature" or "401 Invalid
// request counter". The request words:
// - ping: "100 OK".
// - get "<uri>"[,"Preview=…"][,"Lock=1"][,"PropertiesOnly=1"][,"Range=…"]:
//   "404 not found" for an unknown file, else the file in the download mode
//   (raw "200 OK" or blocked "205 OK"), its size line "Size: <n>", its
//   property lines and an empty line, then the bytes (raw) or blocks
//   "206 <i>:<n>:<signature>" and the end block "206 <i>:0:<signature>".
//   A properties-only get sends no bytes (raw) or only the end block.
// - put "<uri>","ByteSize=<n>"[,"BlockSize=<b>"][,"Overwrite=1"],… and
//   property lines up to an empty line: "550 File exists" for a file
//   present without "Overwrite=1"; else the upload mode's answer (Auto:
//   blocked when the client asked for blocks), "BlockSize: <b>" for blocks,
//   then "300 OK" when all bytes came (and "100 OK" after blocks with
//   validation). Blocks out of order or with a bad signature get
//   "500 Invalid block <i>"; bytes that do not match ByteSize
//   "500 Size mismatch". A properties-only put changes only the properties.
// - aliases, listpaths "<path>", list "<path>" MaxItems=<n>, search "<text>":
//   data sets ("210", framed by a "DataSetCount=<rows>" line) of
//   CSV tables: the aliases fixture (SetAliases replaces it), and the
//   folders (listpaths; a folder's BookMark is its name), the items (list;
//   a BookMark is the item's whole path) and the files whose name holds the
//   text (search) of the file store.
// - any word given to SetLineReply (get and put too, after the property
//   lines of a put): the scripted lines as they stand.
// - anything else: "500 Unknown command <word>".
//
// Faults (SetFault) apply to every later transfer until cleared; the byte
// at which they strike is FaultAt (default: half of the data; in blocked
// transfers the first block boundary at or after it). Downloads:
// - WrongBlockIndex: the block at FaultAt skips an index;
// - BadSignature: the block at FaultAt carries a wrong signature;
// - EarlyEnd: blocks: the end block comes at FaultAt; raw: the connection
//   closes there;
// - OversizedBlock: the first block announces 16 MiB + 1 bytes.
// Both directions:
// - Stall: the sending (download) or receiving (upload) stops at FaultAt
//   until ReleaseStalls or Stop (WaitForStall sees it);
// - Drop: the connection closes at FaultAt (an upload's FaultAt of its whole
//   size: after the last byte, before the verdict);
// - Drip: from FaultAt on, what the server sends (a download's data and
//   block headers, an upload's acknowledgements and verdict) goes out a
//   byte at a time, the drip interval apart.
// SetPace puts a pause before every block (blocked) or every 32 KiB (raw)
// of a download's data: a slow but steady server.
//
// Hostile replies (SetHostileReply) replace the reply to one request word:
// "user" (the login), "lookup", or a signed word ("get", "ping", "aliases",
// ...). EndlessLine sends the first line without ever ending it,
// EndlessProperty (get) the head up to the size line and then a property
// line without end, EndlessRows (a data-set word) the data set's head and
// then rows without end: each until the client stops reading or
// kEndlessBytes went out, then the connection closes. Drip sends the whole
// usual reply (a get's data too) a byte at a time, the drip interval apart.
// AbandonedReplies counts the hostile replies and drips that the client
// left before their end.
//
// Texts travel as the clients put them on the wire: one byte per character.
// Threads: an accept thread and one per connection, joined by Stop (and the
// destructor). Every method may be called from any thread.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/testing/LoopbackServer.h"

namespace tw::testing {

enum class TGfsDownloadMode { Raw, Blocked };
enum class TGfsUploadMode {
  Auto,               // blocks when the client asked for them ("305"), else raw ("310")
  Raw,                // "310"
  RawValidated,       // "320"
  Blocked,            // "305"
  BlockedValidated,   // "315"
  BlockedVerifyEach,  // "325": every block acknowledged
};
enum class TGfsFault { None, WrongBlockIndex, BadSignature, EarlyEnd, Stall, Drop, OversizedBlock, Drip };
// Replies of a hostile server (SetHostileReply).
enum class TGfsHostile {
  None,
  EndlessLine,      // the first line never ends
  EndlessProperty,  // get: after the size line, a property line that never ends
  EndlessRows,      // a data-set word: rows that never end
  Drip,             // the whole reply a byte at a time
};

struct TGfsServerRequest {
  int Connection = 0;     // 1 for the first connection accepted
  std::string Line;       // the line as received
  bool Signed = false;    // a counter other than 0
  int64_t Counter = 0;
  std::string Signature;
  bool SignatureValid = false;
  std::string Request;    // the line after counter and signature
  std::string Verb;       // its first word, lower case
  std::vector<std::string> Values;       // the quoted values in order
  std::vector<std::string> Properties;   // the property lines of a put
  std::string Reply;      // the first line answered ("" when none)
  int64_t BytesReceived = 0;  // data bytes of a put
  std::vector<std::string> BlockHeaders;  // the block header lines of a blocked put
};

struct TGfsServerFile {
  std::string Bytes;
  std::vector<std::string> Properties;  // "name=value"
};

class TGfsTestServer {
 public:
  // Listens on 127.0.0.1 at port (0: a free one); throws std::runtime_error
  // when it cannot.
  explicit TGfsTestServer(int port = 0);
  ~TGfsTestServer();
  TGfsTestServer(const TGfsTestServer&) = delete;
  TGfsTestServer& operator=(const TGfsTestServer&) = delete;

  int Port() const { return fServer->Port(); }
  // "127.0.0.1:<port>"
  std::string Address() const;

  void AddAccount(const std::string& userId, const std::string& password);
  void SetRealm(const std::string& realm);              // "gfs" at first
  void SetDescription(const std::string& description);  // "Test Server" at first
  // Lines sent in place of the greeting and the token line (fewer lines
  // than two: the connection closes after them); empty: the usual ones.
  void SetLoginReply(std::vector<std::string> lines);
  void AddLookup(const std::string& name, const std::string& address);
  // The lines that answer a signed request word (without case), sent as one
  // piece, then the connection closed when closeAfter; empty: the usual reply.
  void SetLineReply(const std::string& verb, std::vector<std::string> lines, bool closeAfter = false);
  // The aliases data set as CSV lines (header first).
  void SetAliases(std::vector<std::string> csvLines);
  static std::vector<std::string> AliasesFixture();

  void PutFile(const std::string& uri, std::string bytes, std::vector<std::string> properties = {});
  std::optional<TGfsServerFile> File(const std::string& uri) const;
  void RemoveFile(const std::string& uri);

  // Block size of blocked downloads (bytes).
  void SetDownloadMode(TGfsDownloadMode mode, int32_t blockSize = 32768);
  // grantedBlockSize: bytes granted to blocked uploads (0: what the client asked for).
  void SetUploadMode(TGfsUploadMode mode, int32_t grantedBlockSize = 0);
  // In BlockedVerifyEach mode: after this many acknowledgements the server
  // answers "305 ok" (no more acknowledgements); -1: never.
  void SetVerifyStopAfter(int blocks);
  void SetFault(TGfsFault fault, int64_t faultAt = -1);
  // kind None: the usual reply again.
  void SetHostileReply(const std::string& verb, TGfsHostile kind);
  // The pause between the bytes of a drip (ms; 1000 at first).
  void SetDripInterval(int ms);
  // The pause before each block or 32 KiB of a download's data (ms; 0 at first).
  void SetPace(int ms);
  size_t AbandonedReplies() const;
  static constexpr int64_t kEndlessBytes = 64 << 20;
  void ReleaseStalls();
  // Waits until a transfer is held by a stall; false after ms.
  bool WaitForStall(int ms) const;

  std::vector<TGfsServerRequest> Requests() const;
  // The requests of one word (lower case).
  std::vector<TGfsServerRequest> Requests(const std::string& verb) const;
  bool WaitForRequests(size_t n, int ms) const;
  void ClearRequests();
  size_t ConnectionCount() const { return fServer->ConnectionCount(); }
  // Connections that neither side has ended yet.
  size_t OpenConnectionCount() const { return fServer->OpenConnectionCount(); }
  // The machine id and client class of the last login.
  std::string LastMachineId() const;
  std::string LastClientClass() const;

  // Ends every connection and joins the threads.
  void Stop();

 private:
  struct Session;
  struct Io;
  // The transfer switches as they stand when a transfer begins.
  struct TTransferSettings {
    TGfsDownloadMode DownloadMode;
    int32_t DownloadBlockSize;
    TGfsUploadMode UploadMode;
    int32_t GrantedBlockSize;
    int VerifyStopAfter;
    TGfsFault Fault;
    int64_t FaultAt;
    int StallGeneration;
    int DripMs;
    int PaceMs;
  };
  TTransferSettings TransferSettings() const;
  void Serve(TcpSocket& socket);
  bool HandleLine(Session& s, const std::string& line);
  bool Login(Session& s, TGfsServerRequest& r);
  bool Lookup(Session& s, TGfsServerRequest& r);
  bool Signed(Session& s, TGfsServerRequest& r);
  bool Get(Session& s, TGfsServerRequest& r);
  bool Put(Session& s, TGfsServerRequest& r);
  bool Command(Session& s, TGfsServerRequest& r);
  std::vector<std::string> DataSetRows(const std::string& verb, const std::string& argument) const;
  // Sends bytes, striking the fault at faultAt of the data when asked; false
  // when the connection should end.
  bool SendData(Session& s, std::string_view bytes, int64_t offset);
  bool WaitForRelease(int generation);
  // Waits ms (false when the server stops).
  bool Pause(int ms);
  TGfsHostile HostileReply(const std::string& verb) const;
  // Sends prefix and then bytes without a line end until the client stops
  // reading or kEndlessBytes went out; always false (the connection ends).
  bool SendEndless(Io& io, const std::string& prefix);
  void NoteAbandoned();
  size_t Record(TGfsServerRequest r);
  void SetReply(size_t index, const std::string& reply, int64_t bytes = -1);
  void AddBlockHeader(size_t index, const std::string& header);

  mutable std::mutex fLock;
  mutable std::condition_variable fChanged;
  std::map<std::string, std::string> fAccounts;  // lower-case id -> password
  std::string fRealm = "gfs";
  std::string fDescription = "Test Server";
  std::vector<std::string> fLoginReply;
  std::map<std::string, std::string> fLookups;
  struct TScripted {
    std::vector<std::string> Lines;
    bool CloseAfter = false;
  };
  std::map<std::string, TScripted> fLineReplies;
  std::vector<std::string> fAliases;
  std::map<std::string, TGfsServerFile> fFiles;
  TGfsDownloadMode fDownloadMode = TGfsDownloadMode::Raw;
  int32_t fDownloadBlockSize = 32768;
  TGfsUploadMode fUploadMode = TGfsUploadMode::Auto;
  int32_t fGrantedBlockSize = 0;
  int fVerifyStopAfter = -1;
  TGfsFault fFault = TGfsFault::None;
  int64_t fFaultAt = -1;
  int fStallGeneration = 0;
  std::map<std::string, TGfsHostile> fHostile;
  int fDripMs = 1000;
  int fPaceMs = 0;
  size_t fAbandoned = 0;
  int fStalled = 0;
  std::vector<TGfsServerRequest> fRequests;
  std::string fLastMachineId, fLastClientClass;
  int fConnections = 0;
  int fTokens = 0;
  // Last: its threads end before the state they use goes.
  std::unique_ptr<TLoopbackServer> fServer;
};

}  // namespace tw::testing
