#include "shared/spool/AudioLogFifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/Files.h"
#include "core/LittleEndian.h"

namespace tw {

namespace {

const char* const kMsgNotValid = "The specified log file is not a valid log file!";
const char* const kMsgShortHeader = "Unable to read a valid header from log file!";
const char* const kMsgCannotOpen = "Unable to open the specified log file!";
const char* const kMsgReadBlock = "Unable to read data block from the log file!";
const char* const kMsgWriteBlock = "Unable to write data block to the log file!";
const char* const kMsgReadBlockHeader = "Unable to read data block header from the log file!";
const char* const kMsgPositionNotOpen = "Unable to position the log file, the log file is not open!";

constexpr uint64_t k4GiB = uint64_t{1} << 32;
// A header copy torn by a concurrent flush is read again this many times
// before the file is refused.
constexpr int kHeaderReadAttempts = 3;
// Times a search is repeated when the ring dropped the block it found.
constexpr int kFindAttempts = 4;
// The sessions a search by time looks through at the most, newest first.
constexpr uint32_t kFindSessions = 1000;

[[noreturn]] void Fail(const char* message) { throw EAudioLogFifoError(message); }

// The audio bytes per slot for a rate and frame size; 0 when they cannot form
// a slot (no audio, or more than the 16-bit field holds).
uint32_t AudioBytesPerBlock(uint64_t sampleRate, uint64_t sampleByteSize) {
  uint64_t bytes = (sampleRate / 60) * sampleByteSize;
  return (bytes == 0 || bytes > 0xFFFF) ? 0 : static_cast<uint32_t>(bytes);
}

uint64_t FileBytesFor(uint64_t entries, uint64_t totalBlockSize) {
  return kFifoHeaderBlockSize + entries * totalBlockSize;
}

// The format fields: they describe the file and never change while it is used.
bool LayoutIsValid(const TAudioLogFifoHeader& h) {
  if (h.AudioFifoIdent != kAudioFifoIdent) return false;
  if (h.FirstBlockOffset != kFifoHeaderBlockSize) return false;
  if (h.DataBlockHeaderSize != kFifoDataBlockHeaderSize) return false;
  if (h.SampleChannels == 0 || h.SampleByteSize == 0) return false;
  uint32_t audio = AudioBytesPerBlock(h.SampleRate, h.SampleByteSize);
  if (audio == 0 || h.MaxDataBlockAudioByteSize != audio) return false;
  if (h.TotalDataBlockSize != uint64_t{kFifoDataBlockHeaderSize} + audio) return false;
  if (h.MaxAllowedEntries <= kFifoDropBlocks) return false;
  return FileBytesFor(h.MaxAllowedEntries, h.TotalDataBlockSize) < k4GiB;
}

bool SameLayout(const TAudioLogFifoHeader& a, const TAudioLogFifoHeader& b) {
  return a.AudioFifoIdent == b.AudioFifoIdent && a.FirstBlockOffset == b.FirstBlockOffset &&
         a.SampleRate == b.SampleRate && a.SampleChannels == b.SampleChannels &&
         a.SampleByteSize == b.SampleByteSize && a.MaxAllowedEntries == b.MaxAllowedEntries &&
         a.DataBlockHeaderSize == b.DataBlockHeaderSize && a.TotalDataBlockSize == b.TotalDataBlockSize &&
         a.MaxDataBlockAudioByteSize == b.MaxDataBlockAudioByteSize;
}

// The header against itself and against the file's length. A file that is not
// preallocated holds at least FifoBlocksAllocated slots; a header flushed a
// while ago claims fewer blocks than the file holds, never more.
bool HeaderIsValid(const TAudioLogFifoHeader& h, uint64_t fileLength) {
  if (!LayoutIsValid(h)) return false;
  const uint32_t n = h.MaxAllowedEntries;
  if (h.Head >= n || h.Tail >= n || h.Entries >= n) return false;
  if (h.Entries != (uint64_t{h.Head} + n - h.Tail) % n) return false;
  if (h.FifoBlocksAllocated > n) return false;
  if (fileLength < kFifoHeaderBlockSize) return false;
  const uint64_t slotsInFile = (fileLength - kFifoHeaderBlockSize) / h.TotalDataBlockSize;
  if (h.FifoBlocksAllocated > slotsInFile) return false;
  if (h.Entries > 0) {
    uint64_t slotsNeeded = h.Tail < h.Head ? h.Head : n;  // a wrapped ring spans every slot
    if (slotsNeeded > slotsInFile) return false;
  }
  return true;
}

uint64_t FileLengthOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Opens the file and reads and checks its header; the file is closed before
// any failure is raised.
int OpenSpool(const std::string& name, int flags, TAudioLogFifoHeader& h) {
  int fd = name.empty() ? -1 : ::open(name.c_str(), flags | O_CLOEXEC);
  if (fd < 0) Fail(kMsgCannotOpen);
  uint8_t raw[kFifoHeaderSize];
  if (!PReadExact(fd, raw, sizeof raw, 0)) {
    ::close(fd);
    Fail(kMsgShortHeader);
  }
  DecodeFifoHeader(raw, h);
  if (!HeaderIsValid(h, FileLengthOf(fd))) {
    ::close(fd);
    Fail(kMsgNotValid);
  }
  return fd;
}

inline int16_t Sample(const uint8_t* p) { return GetLEi16(p); }
inline void SetSample(uint8_t* p, int16_t v) { PutLE16(p, static_cast<uint16_t>(v)); }

}  // namespace

void DecodeFifoHeader(const uint8_t* p, TAudioLogFifoHeader& h) {
  h.AudioFifoIdent = GetLE32(p + 0);
  h.FirstBlockOffset = GetLE32(p + 4);
  h.SampleRate = GetLE32(p + 8);
  h.SampleChannels = GetLE16(p + 12);
  h.SampleByteSize = GetLE16(p + 14);
  h.CurrentSessionId = GetLE32(p + 16);
  h.MaxAllowedEntries = GetLE32(p + 20);
  h.FifoBlocksAllocated = GetLE32(p + 24);
  h.DataBlockHeaderSize = GetLE16(p + 28);
  h.TotalDataBlockSize = GetLE32(p + 30);
  h.MaxDataBlockAudioByteSize = GetLE16(p + 34);
  h.Head = GetLE32(p + 36);
  h.Tail = GetLE32(p + 40);
  h.Entries = GetLE32(p + 44);
  h.FirstTimeStamp = GetLEi64(p + 48);
  h.LastTimeStamp = GetLEi64(p + 56);
}

void EncodeFifoHeader(const TAudioLogFifoHeader& h, uint8_t* p) {
  PutLE32(p + 0, h.AudioFifoIdent);
  PutLE32(p + 4, h.FirstBlockOffset);
  PutLE32(p + 8, h.SampleRate);
  PutLE16(p + 12, h.SampleChannels);
  PutLE16(p + 14, h.SampleByteSize);
  PutLE32(p + 16, h.CurrentSessionId);
  PutLE32(p + 20, h.MaxAllowedEntries);
  PutLE32(p + 24, h.FifoBlocksAllocated);
  PutLE16(p + 28, h.DataBlockHeaderSize);
  PutLE32(p + 30, h.TotalDataBlockSize);
  PutLE16(p + 34, h.MaxDataBlockAudioByteSize);
  PutLE32(p + 36, h.Head);
  PutLE32(p + 40, h.Tail);
  PutLE32(p + 44, h.Entries);
  PutLE64(p + 48, static_cast<uint64_t>(h.FirstTimeStamp));
  PutLE64(p + 56, static_cast<uint64_t>(h.LastTimeStamp));
}

void DecodeFifoDataBlockHeader(const uint8_t* p, TAudioLogFifoDataBlockHeader& h) {
  h.SessionId = GetLE32(p + 0);
  h.TimeStamp = GetLEi64(p + 4);
  h.GpiData = GetLE32(p + 12);
  h.DataBytesUsed = GetLE32(p + 16);
}

void EncodeFifoDataBlockHeader(const TAudioLogFifoDataBlockHeader& h, uint8_t* p) {
  PutLE32(p + 0, h.SessionId);
  PutLE64(p + 4, static_cast<uint64_t>(h.TimeStamp));
  PutLE32(p + 12, h.GpiData);
  PutLE32(p + 16, h.DataBytesUsed);
}

bool FifoBlockHeaderIsSane(const TAudioLogFifoDataBlockHeader& h, const TAudioLogFifoHeader& layout) {
  return IsFileTimeInRange(h.TimeStamp) && h.DataBytesUsed <= layout.MaxDataBlockAudioByteSize;
}

void ApplyFifoReaderMode(TFifoReaderMode mode, uint8_t* data, uint32_t& bytesUsed) {
  if (bytesUsed < 4) return;
  const uint32_t frames = bytesUsed / 4;
  switch (mode) {
    case frm_STEREO:
      break;
    case frm_LEFT:
      for (uint32_t i = 0; i < frames; ++i) SetSample(data + 4 * i + 2, Sample(data + 4 * i));
      break;
    case frm_RIGHT:
      for (uint32_t i = 0; i < frames; ++i) SetSample(data + 4 * i, Sample(data + 4 * i + 2));
      break;
    case frm_BLANK_LEFT:
      for (uint32_t i = 0; i < frames; ++i) SetSample(data + 4 * i, 0);
      break;
    case frm_BLANK_RIGHT:
      for (uint32_t i = 0; i < frames; ++i) SetSample(data + 4 * i + 2, 0);
      break;
    case frm_MONO_LEFT:
    case frm_MONO_RIGHT: {
      const uint32_t side = mode == frm_MONO_LEFT ? 0 : 2;
      // Sample i goes to byte 2i, which never lies beyond frame i's own bytes.
      for (uint32_t i = 0; i < frames; ++i) SetSample(data + 2 * i, Sample(data + 4 * i + side));
      bytesUsed = frames * 2;
      break;
    }
  }
}

// ---------------------------------------------------------------- writer

void TAudioLogFifoWritter::CreateLogFile(const std::string& aAudioLogFileName, bool aPreAllocateFileSpace,
                                         uint32_t aFirstSessionId, uint32_t aSampleRate, uint16_t aSampleChannels,
                                         uint16_t aSampleByteSize, uint16_t aRecordMinutes) {
  TAudioLogFifoHeader h;
  h.AudioFifoIdent = kAudioFifoIdent;
  h.FirstBlockOffset = kFifoHeaderBlockSize;
  h.SampleRate = aSampleRate;
  h.SampleChannels = aSampleChannels;
  h.SampleByteSize = aSampleByteSize;
  h.CurrentSessionId = aFirstSessionId;
  h.DataBlockHeaderSize = kFifoDataBlockHeaderSize;

  // Sizes are checked before anything on disk is touched.
  const uint32_t audio = AudioBytesPerBlock(aSampleRate, aSampleByteSize);
  uint64_t entries = 0;
  if (audio != 0) {
    const uint64_t bytes = uint64_t{aRecordMinutes} * 60 * (uint64_t{aSampleRate} * aSampleByteSize);
    entries = (bytes + audio - 1) / audio;
  }
  if (audio == 0 || aSampleChannels == 0 || entries <= kFifoDropBlocks ||
      FileBytesFor(entries, kFifoDataBlockHeaderSize + uint64_t{audio}) >= k4GiB)
    Fail("Unable to create a new spool file, the requested spool file size is not supported!");
  h.MaxDataBlockAudioByteSize = static_cast<uint16_t>(audio);
  h.TotalDataBlockSize = kFifoDataBlockHeaderSize + audio;
  h.MaxAllowedEntries = static_cast<uint32_t>(entries);
  h.FifoBlocksAllocated = aPreAllocateFileSpace ? h.MaxAllowedEntries : 0;

  if (!aAudioLogFileName.empty() && FileExists(aAudioLogFileName)) ::unlink(aAudioLogFileName.c_str());
  if (aAudioLogFileName.empty() || FileExists(aAudioLogFileName))
    Fail("Unable to create a new spool file, a spool file with the same name already exists and can not be deleted!");

  int fd = ::open(aAudioLogFileName.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) Fail("Unable to create the new spool file!");
  // A file that could not be completed is removed, so no half-made spool
  // file is left behind.
  auto discard = [&](const char* message) {
    ::close(fd);
    ::unlink(aAudioLogFileName.c_str());
    Fail(message);
  };
  std::vector<uint8_t> block(kFifoHeaderBlockSize, 0);
  EncodeFifoHeader(h, block.data());
  if (!PWriteExact(fd, block.data(), block.size(), 0)) discard("Unable to write header to new spool file!");
  if (aPreAllocateFileSpace) {
    const uint64_t size = FileBytesFor(h.MaxAllowedEntries, h.TotalDataBlockSize);
    if (::posix_fallocate(fd, 0, static_cast<off_t>(size)) != 0)
      discard("Unable to allocate disk space for the new spool file!");
  }
  if (::close(fd) != 0) {
    ::unlink(aAudioLogFileName.c_str());
    Fail("Unable to write header to new spool file!");
  }
}

TAudioLogFifoWritter::TAudioLogFifoWritter(const std::string& aAudioLogFileName) : fFileName(aAudioLogFileName) {
  TAudioLogFifoHeader h;
  const int fd = OpenSpool(aAudioLogFileName, O_RDWR, h);
  try {
    fWriteBlock.assign(h.TotalDataBlockSize + 16, 0);
    fTailBlock.assign(h.TotalDataBlockSize + 16, 0);
  } catch (...) {
    ::close(fd);
    throw;
  }
  fFd = fd;
  fHeader = h;
  try {
    RecoverUnflushedBlocks();
    uint32_t newest = fHeader.CurrentSessionId;
    if (fHeader.Entries > 0) {
      TAudioLogFifoDataBlockHeader last;
      const uint32_t n = fHeader.MaxAllowedEntries;
      ReadSlotHeader(fHeader.Head == 0 ? n - 1 : fHeader.Head - 1, last);
      newest = std::max(newest, last.SessionId);
    }
    fHeader.CurrentSessionId = newest + 1;
    {
      std::unique_lock lock(fHeaderSynchronizer);
      fHeaderNeedsUpdate = true;
    }
    FlushHeader();
  } catch (...) {
    ::close(fFd);
    fFd = -1;
    throw;
  }
}

void TAudioLogFifoWritter::RecoverUnflushedBlocks() {
  // The header on disk is the one last flushed; a writer that was killed
  // had added blocks after it, each stamped with the header's session. They
  // follow Head in ring order with stamps that do not fall. A slot of an
  // older lap of the ring or an older session, a damaged one and an empty
  // one (stamp 0) end the run.
  const uint32_t session = fHeader.CurrentSessionId;
  int64_t last = fHeader.Entries > 0 ? fHeader.LastTimeStamp : 1;
  for (uint32_t k = 0; k + 1 < fHeader.MaxAllowedEntries; ++k) {
    // A slot beyond the end of a file that is not preallocated holds nothing.
    const uint64_t pos = uint64_t{fHeader.Head} * fHeader.TotalDataBlockSize + fHeader.FirstBlockOffset;
    if (!PReadExact(fFd, fTailBlock.data(), kFifoDataBlockHeaderSize, pos)) break;
    TAudioLogFifoDataBlockHeader bh;
    DecodeFifoDataBlockHeader(fTailBlock.data(), bh);
    if (bh.SessionId != session || bh.TimeStamp < last || !FifoBlockHeaderIsSane(bh, fHeader)) break;
    CountBlockAtHead(bh.TimeStamp);
    last = bh.TimeStamp;
  }
}

TAudioLogFifoWritter::~TAudioLogFifoWritter() {
  try {
    FlushHeader();
  } catch (...) {
    // Swallowed: nothing may leave a destructor, and no block is lost: the
    // next writer of the file counts back in the blocks written after the
    // header last flushed (RecoverUnflushedBlocks).
  }
  if (fFd >= 0) ::close(fFd);
}

void TAudioLogFifoWritter::ReadSlotHeader(uint32_t slot, TAudioLogFifoDataBlockHeader& h) {
  if (slot >= fHeader.MaxAllowedEntries) Fail("Unable to position the log file to the rquested data block!");
  uint64_t pos = uint64_t{slot} * fHeader.TotalDataBlockSize + fHeader.FirstBlockOffset;
  if (!PReadExact(fFd, fTailBlock.data(), kFifoDataBlockHeaderSize, pos)) Fail(kMsgReadBlock);
  DecodeFifoDataBlockHeader(fTailBlock.data(), h);
}

void TAudioLogFifoWritter::AddData(const void* Buffer, uint16_t BytesAvailable, uint32_t GPIData, DayTime TimeStamp) {
  if (fFd < 0) Fail("Unable to write to the log file, the log file is not open!");
  if (BytesAvailable > fHeader.MaxDataBlockAudioByteSize)
    Fail("Unable to write to the log file, the log file can not hold a data block of the specified size!");

  TAudioLogFifoDataBlockHeader bh;
  bh.SessionId = fHeader.CurrentSessionId;
  bh.TimeStamp = DaysToTicks(TimeStamp);
  bh.GpiData = GPIData;
  bh.DataBytesUsed = BytesAvailable;
  EncodeFifoDataBlockHeader(bh, fWriteBlock.data());
  if (BytesAvailable > 0) std::memcpy(fWriteBlock.data() + kFifoDataBlockHeaderSize, Buffer, BytesAvailable);

  if (!fWriteStalls.empty() && GetClock().NowTicks() >= fWriteStalls.front().At) {
    const uint32_t ms = fWriteStalls.front().Ms;
    fWriteStalls.erase(fWriteStalls.begin());
    GetClock().SleepMs(ms);
  }
  // The slot at Head is never valid, so no reader can be reading it.
  uint64_t pos = uint64_t{fHeader.Head} * fHeader.TotalDataBlockSize + fHeader.FirstBlockOffset;
  if (!PWriteExact(fFd, fWriteBlock.data(), fHeader.TotalDataBlockSize, pos)) Fail(kMsgWriteBlock);
  CountBlockAtHead(bh.TimeStamp);
}

void TAudioLogFifoWritter::StartNewSession() {
  {
    std::unique_lock lock(fHeaderSynchronizer);
    fHeader.CurrentSessionId += 1;
    fHeaderNeedsUpdate = true;
  }
  FlushHeader();
}

uint32_t TAudioLogFifoWritter::CurrentSessionId() const {
  std::shared_lock lock(fHeaderSynchronizer);
  return fHeader.CurrentSessionId;
}

void TAudioLogFifoWritter::CountBlockAtHead(int64_t stamp) {
  const uint32_t n = fHeader.MaxAllowedEntries;
  const uint32_t newHead = fHeader.Head + 1 >= n ? 0 : fHeader.Head + 1;
  const bool full = newHead == fHeader.Tail;
  uint32_t newTail = fHeader.Tail;
  TAudioLogFifoDataBlockHeader oldest;
  if (full) {
    // The block that becomes the oldest is read before anything changes, so a
    // failing read leaves the ring as it was.
    uint64_t t = uint64_t{fHeader.Tail} + kFifoDropBlocks;
    newTail = static_cast<uint32_t>(t >= n ? t - n : t);
    ReadSlotHeader(newTail, oldest);
  }

  std::unique_lock lock(fHeaderSynchronizer);
  fHeaderNeedsUpdate = true;
  fHeader.LastTimeStamp = stamp;
  fHeader.Head = newHead;
  if (full) {
    fHeader.Tail = newTail;
    fHeader.Entries -= kFifoDropBlocks - 1;  // 3601 dropped, the new block counted
    fHeader.FirstTimeStamp = oldest.TimeStamp;
  } else {
    fHeader.Entries += 1;
    if (fHeader.FifoBlocksAllocated < n) fHeader.FifoBlocksAllocated += 1;
  }
  if (fHeader.Entries == 1) fHeader.FirstTimeStamp = stamp;
}

void TAudioLogFifoWritter::FlushHeader() {
  if (fFd < 0) Fail("Unable to update the log file header, the log file is not open!");
  uint8_t raw[kFifoHeaderSize];
  {
    std::unique_lock lock(fHeaderSynchronizer);
    if (!fHeaderNeedsUpdate) return;
    EncodeFifoHeader(fHeader, raw);
    fHeaderNeedsUpdate = false;
  }
  if (!PWriteExact(fFd, raw, sizeof raw, 0)) {
    std::unique_lock lock(fHeaderSynchronizer);
    fHeaderNeedsUpdate = true;
    Fail("Unable to write the log file with the updated header!");
  }
}

void TAudioLogFifoWritter::ReadHeader(TAudioLogFifoHeader& aFifoHeader) const {
  if (fFd < 0) return;
  std::shared_lock lock(fHeaderSynchronizer);
  aFifoHeader = fHeader;
}

// ---------------------------------------------------------------- reader

TAudioLogFifoReader::TAudioLogFifoReader(const std::string& aAudioLogFileName,
                                         std::shared_ptr<TAudioLogFifoWritter> aAudioLogFifoWritter,
                                         TFifoReaderMode ReaderMode)
    : TAudioLogFifoReader(aAudioLogFileName, std::move(aAudioLogFifoWritter), ReaderMode, false) {}

TAudioLogFifoReader::TAudioLogFifoReader(const std::string& aAudioLogFileName,
                                         std::shared_ptr<TAudioLogFifoWritter> aAudioLogFifoWritter,
                                         TFifoReaderMode ReaderMode, bool aReadWrite)
    : fFileName(aAudioLogFileName), fReaderMode(ReaderMode) {
  fFd = OpenSpool(aAudioLogFileName, aReadWrite ? O_RDWR : O_RDONLY, fHeader);
  fLayout = fHeader;
  try {
    fBlockBuffer.assign(fHeader.TotalDataBlockSize + 16, 0);
    if (aAudioLogFifoWritter) {
      SetFifoWritter(std::move(aAudioLogFifoWritter));
      RefreshHeader();
    }
  } catch (...) {
    ::close(fFd);
    throw;
  }
}

TAudioLogFifoReader::~TAudioLogFifoReader() {
  if (fFd >= 0) ::close(fFd);
}

std::shared_ptr<TAudioLogFifoWritter> TAudioLogFifoReader::GetFifoWritter() const {
  std::lock_guard lock(fWritterLock);
  return fFifoWritter;
}

void TAudioLogFifoReader::SetFifoWritter(std::shared_ptr<TAudioLogFifoWritter> aFifoWritter) {
  std::shared_ptr<TAudioLogFifoWritter> old;
  {
    std::lock_guard lock(fWritterLock);
    old = std::move(fFifoWritter);
    fFifoWritter = std::move(aFifoWritter);
  }
  // The last reference to a writer may go here, outside the lock.
}

bool TAudioLogFifoReader::RefreshHeader() {
  if (fFd < 0) Fail("Unable to read the log file header, the log file is not open!");
  {
    std::lock_guard lock(fWritterLock);
    if (fFifoWritter) {
      TAudioLogFifoHeader h;
      fFifoWritter->ReadHeader(h);
      if (!SameLayout(h, fLayout)) Fail(kMsgNotValid);
      fHeader = h;
      return true;
    }
  }
  for (int attempt = 1;; ++attempt) {
    uint8_t raw[kFifoHeaderSize];
    if (!PReadExact(fFd, raw, sizeof raw, 0)) Fail("Unable to read the log file to updated header information!");
    TAudioLogFifoHeader h;
    DecodeFifoHeader(raw, h);
    if (SameLayout(h, fLayout) && HeaderIsValid(h, FileLengthOf(fFd))) {
      fHeader = h;
      return false;
    }
    // The writer may have been flushing it just then.
    if (attempt >= kHeaderReadAttempts) Fail(kMsgNotValid);
  }
}

void TAudioLogFifoReader::ReadHeader(TAudioLogFifoHeader& aFifoHeader) {
  RefreshHeader();
  aFifoHeader = fHeader;
}

uint64_t TAudioLogFifoReader::SlotPosition(int64_t slot) const {
  if (fFd < 0) Fail(kMsgPositionNotOpen);
  if (slot < 0 || slot >= fLayout.MaxAllowedEntries)
    Fail("Unable to position the log file to the requested data block!");
  return static_cast<uint64_t>(slot) * fLayout.TotalDataBlockSize + fLayout.FirstBlockOffset;
}

bool TAudioLogFifoReader::IsValidSlot(const TAudioLogFifoHeader& h, uint32_t slot) const {
  if (h.Head >= h.Tail) return slot >= h.Tail && slot < h.Head;
  return slot < h.Head || slot >= h.Tail;
}

bool TAudioLogFifoReader::SlotDroppedSince(const TAudioLogFifoHeader& before, uint32_t slot) {
  // Only a live writer drops blocks while a reader reads; without one the
  // header is the flushed one and is not taken again.
  if (!RefreshHeader()) return false;
  if (fHeader.Tail == before.Tail) return false;
  const uint64_t n = fLayout.MaxAllowedEntries;
  const uint64_t dropped = (fHeader.Tail + n - before.Tail) % n;
  const uint64_t offset = (slot + n - before.Tail) % n;
  return offset < dropped;
}

void TAudioLogFifoReader::ReadSlot(uint32_t slot, uint8_t* dest) {
  uint64_t pos = SlotPosition(slot);
  if (!PReadExact(fFd, dest, fLayout.TotalDataBlockSize, pos)) Fail(kMsgReadBlock);
}

void TAudioLogFifoReader::ReadSlotHeader(uint32_t slot, TAudioLogFifoDataBlockHeader& h) {
  uint8_t raw[kFifoDataBlockHeaderSize];
  uint64_t pos = SlotPosition(slot);
  if (!PReadExact(fFd, raw, sizeof raw, pos)) Fail(kMsgReadBlockHeader);
  DecodeFifoDataBlockHeader(raw, h);
}

namespace {

// The first position in [lo, hi] whose block is not below the place wanted
// (hi + 1 when all are), for blocks in the order `below` follows.
template <class At, class Below>
uint32_t FirstNotBelow(uint32_t lo, uint32_t hi, At& at, Below below) {
  uint32_t count = hi - lo + 1;
  while (count > 0) {
    const uint32_t half = count / 2, mid = lo + half;
    if (below(at(mid))) {
      lo = mid + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return lo;
}

// A stretch of stamps a session spans.
struct TimeSpan {
  int64_t From, To;
};

// The times that newer sessions span, where an older session is not served.
class HiddenTimes {
 public:
  const TimeSpan* At(int64_t t) const {
    for (const TimeSpan& s : fSpans)
      if (t >= s.From && t <= s.To) return &s;
    return nullptr;
  }
  void Add(const TimeSpan& s) { fSpans.push_back(s); }
  // The first time from t on that none of them holds.
  int64_t FirstOpen(int64_t t) const {
    while (const TimeSpan* h = At(t)) t = h->To + 1;
    return t;
  }

 private:
  std::vector<TimeSpan> fSpans;
};

// The earliest block of a session (positions first..last, spanning span) at
// or after `from` that no newer session hides; none when it has none.
template <class At>
std::optional<uint32_t> EarliestOpenBlock(uint32_t first, uint32_t last, const TimeSpan& span, int64_t from,
                                          const HiddenTimes& hidden, At& at) {
  from = std::max(from, span.From);
  for (uint32_t lo = first; from <= span.To && lo <= last;) {
    if (const TimeSpan* h = hidden.At(from)) {
      from = h->To + 1;
      continue;
    }
    const uint32_t p =
        FirstNotBelow(lo, last, at, [from](const TAudioLogFifoDataBlockHeader& b) { return b.TimeStamp < from; });
    if (p > last) return std::nullopt;
    const TimeSpan* h = hidden.At(at(p).TimeStamp);
    if (!h) return p;
    lo = p;
    from = h->To + 1;
  }
  return std::nullopt;
}

}  // namespace

template <class Place>
void TAudioLogFifoReader::FindClosest(Place place, int32_t& aBlockIndex, TAudioLogFifoDataBlockHeader& aDataHeader) {
  aBlockIndex = kNoSpoolBlock;
  fLastReadBlockIndex = kNoSpoolBlock;
  for (int attempt = 1;; ++attempt) {
    RefreshHeader();
    const TAudioLogFifoHeader h = fHeader;
    if (h.Entries == 0) return;
    const uint32_t n = h.MaxAllowedEntries;
    auto slotOf = [&](uint32_t p) { return static_cast<uint32_t>((uint64_t{h.Tail} + p) % n); };
    auto at = [&](uint32_t p) {
      TAudioLogFifoDataBlockHeader probe;
      ReadSlotHeader(slotOf(p), probe);
      return probe;
    };
    const uint32_t lastPos = h.Entries - 1;
    uint32_t p = std::min(place(lastPos, at), lastPos);

    // A damaged block is passed over for the next sound one.
    uint32_t slot = slotOf(p);
    TAudioLogFifoDataBlockHeader found;
    ReadSlot(slot, fBlockBuffer.data());
    DecodeFifoDataBlockHeader(fBlockBuffer.data(), found);
    bool sound = FifoBlockHeaderIsSane(found, fLayout);
    while (!sound && p < lastPos) {
      slot = slotOf(++p);
      ReadSlot(slot, fBlockBuffer.data());
      DecodeFifoDataBlockHeader(fBlockBuffer.data(), found);
      sound = FifoBlockHeaderIsSane(found, fLayout);
    }
    // The oldest minute may have been dropped (and its first slots rewritten)
    // while the search ran; then search again in the ring as it is now.
    if (attempt < kFindAttempts && SlotDroppedSince(h, slot)) continue;
    if (!sound) throw EAudioLogFifoBadBlock(kMsgReadBlock);
    aDataHeader = found;
    aBlockIndex = static_cast<int32_t>(slot);
    fLastReadBlockIndex = static_cast<int32_t>(slot);
    return;
  }
}

void TAudioLogFifoReader::FindClosestLoggedTime(int64_t aStartTime, int32_t& aBlockIndex,
                                                TAudioLogFifoDataBlockHeader& aDataHeader) {
  FindClosest(
      [aStartTime](uint32_t lastPos, auto& at) {
        // The sessions from the newest back, each a stretch of the ring whose
        // stamps rise. What a newer one spans hides the older ones there.
        HiddenTimes hidden;
        std::optional<uint32_t> best;
        int64_t bestStamp = 0;
        // A damaged ring may hold any session ids: the search ends after
        // more sessions than recording makes.
        for (uint32_t last = lastPos, sessions = 0; sessions < kFindSessions; ++sessions) {
          const uint32_t session = at(last).SessionId;
          const uint32_t first =
              FirstNotBelow(0, last, at, [session](const TAudioLogFifoDataBlockHeader& b) { return b.SessionId < session; });
          const TimeSpan span{at(first).TimeStamp, at(last).TimeStamp};
          if (const auto p = EarliestOpenBlock(first, last, span, aStartTime, hidden, at)) {
            const int64_t stamp = at(*p).TimeStamp;
            if (!best || stamp < bestStamp) {
              best = p;
              bestStamp = stamp;
            }
          }
          hidden.Add(span);
          if (first == 0) break;
          // No older session can offer an earlier block than the one found
          // where the newer ones hide every time up to it.
          if (best && hidden.FirstOpen(aStartTime) >= bestStamp) break;
          last = first - 1;
        }
        return best.value_or(lastPos);
      },
      aBlockIndex, aDataHeader);
}

void TAudioLogFifoReader::FindClosestLoggedSessionTime(uint32_t aSessionId, int64_t aStartTime,
                                                       int32_t& aBlockIndex,
                                                       TAudioLogFifoDataBlockHeader& aDataHeader) {
  FindClosest(
      [aSessionId, aStartTime](uint32_t lastPos, auto& at) {
        // Sessions only grow along the ring, and stamps within one.
        return FirstNotBelow(0, lastPos, at, [aSessionId, aStartTime](const TAudioLogFifoDataBlockHeader& b) {
          return b.SessionId < aSessionId || (b.SessionId == aSessionId && b.TimeStamp < aStartTime);
        });
      },
      aBlockIndex, aDataHeader);
}

bool TAudioLogFifoReader::ReadNextDataBlock(PAudioLogFifoDataBlock DataBlock) {
  if (DataBlock == nullptr) throw std::invalid_argument("ReadNextDataBlock: no block buffer");
  DataBlock->Header.DataBytesUsed = 0;
  RefreshHeader();
  if (fLastReadBlockIndex == kNoSpoolBlock) return false;
  const TAudioLogFifoHeader h = fHeader;
  uint32_t next = static_cast<uint32_t>(fLastReadBlockIndex) + 1;
  if (next >= h.MaxAllowedEntries) next = 0;
  if (!IsValidSlot(h, next)) return false;

  ReadSlot(next, fBlockBuffer.data());
  TAudioLogFifoDataBlockHeader bh;
  DecodeFifoDataBlockHeader(fBlockBuffer.data(), bh);
  // A block dropped from the ring while it was read may be half rewritten: it
  // is not returned, and the reader waits until the writer has passed the slot.
  if (SlotDroppedSince(h, next)) return false;
  if (!FifoBlockHeaderIsSane(bh, fLayout) || bh.DataBytesUsed > DataBlock->Data.size()) {
    fLastReadBlockIndex = static_cast<int32_t>(next);
    throw EAudioLogFifoBadBlock(kMsgReadBlock);
  }

  const size_t audio = std::min<size_t>(fLayout.MaxDataBlockAudioByteSize, DataBlock->Data.size());
  std::memcpy(DataBlock->Data.data(), fBlockBuffer.data() + kFifoDataBlockHeaderSize, audio);
  DataBlock->Header = bh;
  ApplyFifoReaderMode(fReaderMode, DataBlock->Data.data(), DataBlock->Header.DataBytesUsed);
  fLastReadBlockIndex = static_cast<int32_t>(next);
  return true;
}

// ---------------------------------------------------------------- updater

TAudioLogFifoUpdater::TAudioLogFifoUpdater(const std::string& aAudioLogFileName,
                                           std::shared_ptr<TAudioLogFifoWritter> aAudioLogFifoWritter,
                                           TFifoReaderMode ReaderMode)
    : TAudioLogFifoReader(aAudioLogFileName, std::move(aAudioLogFifoWritter), ReaderMode, true) {}

void TAudioLogFifoUpdater::RewriteDataBlock(const TAudioLogFifoDataBlock48* BlockData) {
  if (BlockData == nullptr) throw std::invalid_argument("RewriteDataBlock: no block buffer");
  uint64_t pos = SlotPosition(fLastReadBlockIndex);
  const TAudioLogFifoDataBlockHeader& bh = BlockData->Header;
  if (bh.DataBytesUsed > fLayout.MaxDataBlockAudioByteSize) Fail(kMsgWriteBlock);
  std::vector<uint8_t> slot(fLayout.TotalDataBlockSize, 0);
  EncodeFifoDataBlockHeader(bh, slot.data());
  const size_t audio = std::min<size_t>(fLayout.MaxDataBlockAudioByteSize, BlockData->Data.size());
  std::memcpy(slot.data() + kFifoDataBlockHeaderSize, BlockData->Data.data(), audio);
  if (!PWriteExact(fFd, slot.data(), slot.size(), pos)) Fail(kMsgWriteBlock);
}

}  // namespace tw
