#pragma once
// Spool file: a preallocated ring of fixed-size, time-stamped PCM blocks of
// 1/60 s each. One writer appends blocks; any number of readers find a block
// by time and read forward from it.
//
// File layout (little-endian, read and written field by field):
//   offset 0      64-byte header (TAudioLogFifoHeader), then zeros up to 4096
//   offset 4096   MaxAllowedEntries slots of TotalDataBlockSize bytes each:
//                 20-byte block header (TAudioLogFifoDataBlockHeader) + audio
//
// Threads: the writer belongs to one thread. A reader belongs to one thread at
// a time, but its bound writer (FifoWritter) may be set or cleared from any
// thread: the binding is guarded, so once SetFifoWritter returns the reader no
// longer touches the old writer, and the shared ownership keeps a writer alive
// while a reader is taking a header copy through it.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/time/Clock.h"

namespace tw {

constexpr uint32_t kAudioFifoIdent = 0x55040502;
constexpr uint32_t kFifoHeaderBlockSize = 4096;   // FirstBlockOffset
constexpr uint32_t kFifoHeaderSize = 64;          // live part of the header block
constexpr uint16_t kFifoDataBlockHeaderSize = 20;
// Slots dropped at once when the ring is full (one minute plus the free slot).
constexpr uint32_t kFifoDropBlocks = 3601;

// The 64-byte file header, decoded.
struct TAudioLogFifoHeader {
  uint32_t AudioFifoIdent = 0;             // @0
  uint32_t FirstBlockOffset = 0;           // @4
  uint32_t SampleRate = 0;                 // @8
  uint16_t SampleChannels = 0;             // @12
  uint16_t SampleByteSize = 0;             // @14
  uint32_t CurrentSessionId = 0;           // @16
  uint32_t MaxAllowedEntries = 0;          // @20
  uint32_t FifoBlocksAllocated = 0;        // @24
  uint16_t DataBlockHeaderSize = 0;        // @28
  uint32_t TotalDataBlockSize = 0;         // @30
  uint16_t MaxDataBlockAudioByteSize = 0;  // @34
  uint32_t Head = 0;                       // @36
  uint32_t Tail = 0;                       // @40
  uint32_t Entries = 0;                    // @44
  int64_t FirstTimeStamp = 0;              // @48
  int64_t LastTimeStamp = 0;               // @56
};

void DecodeFifoHeader(const uint8_t* p, TAudioLogFifoHeader& h);  // 64 bytes
void EncodeFifoHeader(const TAudioLogFifoHeader& h, uint8_t* p);  // 64 bytes

// The 20-byte header of one slot, decoded.
struct TAudioLogFifoDataBlockHeader {
  uint32_t SessionId = 0;      // @0
  int64_t TimeStamp = 0;       // @4, 100-ns UTC ticks since 1601 (end of the audio)
  uint32_t GpiData = 0;        // @12
  uint32_t DataBytesUsed = 0;  // @16
};

void DecodeFifoDataBlockHeader(const uint8_t* p, TAudioLogFifoDataBlockHeader& h);  // 20 bytes
void EncodeFifoDataBlockHeader(const TAudioLogFifoDataBlockHeader& h, uint8_t* p);  // 20 bytes

// Audio area of a slot at 48000 Hz, 16-bit stereo: (48000 div 60) * 4 bytes.
using TFifoByteArray48 = std::array<uint8_t, 3200>;

// In-memory image of one slot, large enough for every rate up to 48000 Hz
// stereo. A block whose audio would not fit is refused as a bad block.
struct TAudioLogFifoDataBlock48 {
  TAudioLogFifoDataBlockHeader Header;
  TFifoByteArray48 Data{};
};
using PAudioLogFifoDataBlock = TAudioLogFifoDataBlock48*;

// Channel transform a reader applies to every block it returns.
enum TFifoReaderMode : uint8_t {
  frm_STEREO = 0,
  frm_LEFT = 1,         // right := left
  frm_RIGHT = 2,        // left := right
  frm_BLANK_LEFT = 3,   // left := 0
  frm_BLANK_RIGHT = 4,  // right := 0
  frm_MONO_LEFT = 5,    // mono of the left samples, half the bytes
  frm_MONO_RIGHT = 6,   // mono of the right samples, half the bytes
};

// Applies mode to interleaved 16-bit stereo data of bytesUsed bytes in place;
// the mono modes shrink bytesUsed. Fewer than 4 bytes are left unchanged.
void ApplyFifoReaderMode(TFifoReaderMode mode, uint8_t* data, uint32_t& bytesUsed);

// Every spool failure; what() is one of the file's fixed sentences.
class EAudioLogFifoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A damaged block: its header cannot be right (a time stamp outside the
// calendar, more audio bytes than a slot holds). The reader has passed over
// it, so the caller may read on with the block after it.
class EAudioLogFifoBadBlock : public EAudioLogFifoError {
 public:
  using EAudioLogFifoError::EAudioLogFifoError;
};

// True when a block header read from a spool of this layout can be used: a
// time stamp inside the calendar and no more audio than a slot holds.
bool FifoBlockHeaderIsSane(const TAudioLogFifoDataBlockHeader& h, const TAudioLogFifoHeader& layout);

// A write that a test makes the spool writer hold: the first block written
// at or after the UTC time At (100-ns ticks) waits Ms milliseconds first, as
// a disk that stalls holds a write.
struct TFifoWriteStall {
  int64_t At = 0;
  uint32_t Ms = 0;
};

class TAudioLogFifoWritter {
 public:
  // Creates a new, empty spool file (an existing file of that name is
  // replaced). The ring must hold more than kFifoDropBlocks slots and the file
  // must stay below 4 GiB; otherwise nothing on disk is touched.
  static void CreateLogFile(const std::string& aAudioLogFileName, bool aPreAllocateFileSpace,
                            uint32_t aFirstSessionId, uint32_t aSampleRate, uint16_t aSampleChannels,
                            uint16_t aSampleByteSize, uint16_t aRecordMinutes);

  // Opens an existing spool file for writing and starts a new session. The
  // blocks that the last writer added after its last header flush (it was
  // killed) are counted into the ring first, so they are kept; the new
  // session id is above every id the ring's newest blocks and the header
  // carry, and the header with it is written at once, so a restart never
  // reuses the session of the run before.
  explicit TAudioLogFifoWritter(const std::string& aAudioLogFileName);
  // Flushes the header (a failure is swallowed) and closes the file.
  ~TAudioLogFifoWritter();
  TAudioLogFifoWritter(const TAudioLogFifoWritter&) = delete;
  TAudioLogFifoWritter& operator=(const TAudioLogFifoWritter&) = delete;

  // Begins a new recording session within this writer's run (the clock was
  // set back: the blocks after it claim times the ones before it have), above
  // every session the ring holds; the header with it is written at once.
  void StartNewSession();
  uint32_t CurrentSessionId() const;
  // Appends one block stamped with TimeStamp (UTC calendar time).
  void AddData(const void* Buffer, uint16_t BytesAvailable, uint32_t GPIData, DayTime TimeStamp);
  // Writes the in-memory header to the file if it has changed.
  void FlushHeader();
  // Copies the live in-memory header (under the read lock).
  void ReadHeader(TAudioLogFifoHeader& aFifoHeader) const;
  // Stalls to make for tests (none in a normal run), in time order.
  void SetWriteStalls(std::vector<TFifoWriteStall> stalls) { fWriteStalls = std::move(stalls); }

  const std::string& FileName() const { return fFileName; }

 private:
  void ReadSlotHeader(uint32_t slot, TAudioLogFifoDataBlockHeader& h);
  // Counts the block just in slot Head (stamped stamp) into the ring: Head
  // moves on, and a full ring drops its oldest minute.
  void CountBlockAtHead(int64_t stamp);
  // Counts in the blocks of the header's session that follow Head.
  void RecoverUnflushedBlocks();

  int fFd = -1;
  std::string fFileName;
  TAudioLogFifoHeader fHeader;
  std::vector<uint8_t> fWriteBlock;   // the block being written
  std::vector<uint8_t> fTailBlock;    // the new oldest block after a drop
  bool fHeaderNeedsUpdate = false;
  mutable std::shared_mutex fHeaderSynchronizer;
  std::vector<TFifoWriteStall> fWriteStalls;
};

// The block index a reader's search answers when the spool holds no block.
inline constexpr int32_t kNoSpoolBlock = -1;

class TAudioLogFifoReader {
 public:
  // Opens aAudioLogFileName for reading. With a writer, the header is the
  // writer's live header from then on; without, the header as last flushed.
  TAudioLogFifoReader(const std::string& aAudioLogFileName,
                      std::shared_ptr<TAudioLogFifoWritter> aAudioLogFifoWritter, TFifoReaderMode ReaderMode);
  virtual ~TAudioLogFifoReader();
  TAudioLogFifoReader(const TAudioLogFifoReader&) = delete;
  TAudioLogFifoReader& operator=(const TAudioLogFifoReader&) = delete;

  // Refreshes and returns the reader's header.
  void ReadHeader(TAudioLogFifoHeader& aFifoHeader);

  // Positions the reader at the first block not earlier than aStartTime
  // (the oldest block before the ring, the newest after it). aBlockIndex is
  // the slot, kNoSpoolBlock when the spool holds no block (aDataHeader then untouched).
  //
  // Of a run of blocks with equal stamps the first is found. The stamps of a
  // session rise; where the clock was set back a new session began, whose
  // blocks claim times that an older session's blocks have too. The newest
  // recording of a time is the one found: the blocks of a later session hide
  // those of the sessions before it over the stretch of times it spans, and
  // of the blocks that are not hidden, the earliest not earlier than
  // aStartTime is found.
  // A damaged block found is passed over for the next sound one; when none
  // follows, EAudioLogFifoBadBlock.
  void FindClosestLoggedTime(int64_t aStartTime, int32_t& aBlockIndex, TAudioLogFifoDataBlockHeader& aDataHeader);
  // The same by recording session and time: the first block that belongs to
  // a later session than aSessionId, or to that session and is not earlier
  // than aStartTime. Sessions only grow along the ring, so this finds the
  // place after a known block even where the clock was set back between
  // sessions.
  void FindClosestLoggedSessionTime(uint32_t aSessionId, int64_t aStartTime, int32_t& aBlockIndex,
                                    TAudioLogFifoDataBlockHeader& aDataHeader);

  // Reads the block after the current position into DataBlock, transformed by
  // the reader mode. False (DataBytesUsed 0) when there is none yet. A
  // damaged block raises EAudioLogFifoBadBlock and is passed over.
  bool ReadNextDataBlock(PAudioLogFifoDataBlock DataBlock);

  // The bound live writer of the same file, or none. Safe from any thread.
  std::shared_ptr<TAudioLogFifoWritter> GetFifoWritter() const;
  void SetFifoWritter(std::shared_ptr<TAudioLogFifoWritter> aFifoWritter);

  TFifoReaderMode ReaderMode() const { return fReaderMode; }
  const std::string& FileName() const { return fFileName; }

 protected:
  TAudioLogFifoReader(const std::string& aAudioLogFileName,
                      std::shared_ptr<TAudioLogFifoWritter> aAudioLogFifoWritter, TFifoReaderMode ReaderMode,
                      bool aReadWrite);

  // Refreshes fHeader from the bound writer (true) or from the file (false).
  bool RefreshHeader();
  uint64_t SlotPosition(int64_t slot) const;
  bool IsValidSlot(const TAudioLogFifoHeader& h, uint32_t slot) const;
  // True when the live writer dropped slot from the ring since the header
  // copy before (the slot may then be rewritten while it was read).
  bool SlotDroppedSince(const TAudioLogFifoHeader& before, uint32_t slot);
  void ReadSlot(uint32_t slot, uint8_t* dest);
  void ReadSlotHeader(uint32_t slot, TAudioLogFifoDataBlockHeader& h);
  // The search of both Find... operations: `place` gives the logical
  // position (0 the oldest) of the block wanted in the ring of header h,
  // reading headers through `at`; the block there (or the next sound one)
  // is found.
  template <class Place>
  void FindClosest(Place place, int32_t& aBlockIndex, TAudioLogFifoDataBlockHeader& aDataHeader);

  int fFd = -1;
  std::string fFileName;
  TAudioLogFifoHeader fHeader;     // the reader's own copy
  TAudioLogFifoHeader fLayout;     // header as opened; the format fields never change
  mutable std::mutex fWritterLock;  // guards fFifoWritter and every header copy through it
  std::shared_ptr<TAudioLogFifoWritter> fFifoWritter;
  std::vector<uint8_t> fBlockBuffer;
  int32_t fLastReadBlockIndex = kNoSpoolBlock;
  TFifoReaderMode fReaderMode;
};

// A reader that can rewrite the block it has just read (file opened read/write).
class TAudioLogFifoUpdater : public TAudioLogFifoReader {
 public:
  TAudioLogFifoUpdater(const std::string& aAudioLogFileName,
                       std::shared_ptr<TAudioLogFifoWritter> aAudioLogFifoWritter, TFifoReaderMode ReaderMode);

  // Writes BlockData over the slot last returned by ReadNextDataBlock (or
  // found by FindClosestLoggedTime).
  void RewriteDataBlock(const TAudioLogFifoDataBlock48* BlockData);
};

}  // namespace tw
