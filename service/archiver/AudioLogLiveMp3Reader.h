#pragma once
// The live MP3 stream of one channel: a read-only stream that starts a few
// seconds in the past, reads the channel group's spool block by block,
// encodes the PCM to MP3 and hands the MP3 bytes out on Read. It ends when
// the spool stays empty at the start, when no new block arrives for a number
// of waits in a row (recording stopped), or on Abort.
//
// TAudioLogLiveMp3ReaderList keeps the live readers of one spool file so
// that the group can bind them to the spool writer while it records. The
// list does not own its readers; readers and list may go in either order.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/mp3/PcmToLameMp3.h"
#include "core/DataStream.h"
#include "shared/spool/AudioLogFifo.h"

namespace tw {

class TAudioLogLiveMp3Reader;
class TAudioLogLiveMp3ReaderList;

// The reader's waits. Tests shorten them; the defaults are the service's.
struct TAudioLogLiveMp3ReaderTimings {
  uint32_t StartWaitMs = 1000;     // while the spool holds no block at all
  int StartWaits = 10;             // ... this many times, then the stream ends
  uint32_t BlockWaitMs = 1000;     // while no new block is there
  int BlockWaits = 10;             // ... this many times in a row, then the stream ends
  uint32_t BlockPauseMs = 5;       // after each block the encoder took
  int64_t StartBackTicks = 60000000;  // the stream starts 6 s before its creation
};

namespace live_mp3_detail {
// What a list and its readers share; outlives both as long as either needs it.
struct ListCore {
  std::mutex Lock;  // the list lock
  std::vector<TAudioLogLiveMp3Reader*> Readers;
  std::shared_ptr<TAudioLogFifoWritter> FifoWritter;
  TAudioLogLiveMp3ReaderList* List = nullptr;  // none once the list has gone
};
}  // namespace live_mp3_detail

class TAudioLogLiveMp3Reader : public TDataStream {
 public:
  // Opens the spool reader and the encoder; their exceptions (a missing or
  // invalid spool file, "MP3 encoder library is not available!") pass to the
  // caller. AnOwner may be null; CreateReader registers the reader.
  TAudioLogLiveMp3Reader(TAudioLogLiveMp3ReaderList* AnOwner, const std::string& LogFileName,
                         std::shared_ptr<TAudioLogFifoWritter> FifoWritter, TPcmToLameBitRate Mp3BitRate,
                         TFifoReaderMode ReaderMode, const TAudioLogLiveMp3ReaderTimings& timings = {});
  // Leaves the owner's list first, so the list no longer touches it.
  ~TAudioLogLiveMp3Reader() override;
  TAudioLogLiveMp3Reader(const TAudioLogLiveMp3Reader&) = delete;
  TAudioLogLiveMp3Reader& operator=(const TAudioLogLiveMp3Reader&) = delete;

  // MP3 bytes copied: fewer than count only when the stream has ended, and 0
  // for every call after that. Encoder failures raise EStreamError.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override { return 0; }
  // An endless stream does not move: answers the bytes handed out so far.
  int64_t Seek(int64_t offset, Origin origin) override { return fBytesHandedOut; }

  // Ends the stream at the next point where it looks (also from another thread).
  void Abort();
  bool Aborted() const { return AbortRead.load(); }
  // Time stamp (100-ns UTC) the stream starts at: now − 6 s until the start
  // block is found, then that block's time stamp.
  int64_t StartTime() const { return AudioStartTime.load(); }
  // The list the reader is registered in; null after the list has gone.
  TAudioLogLiveMp3ReaderList* Owner() const;

  const TWAVEFORMATEX& PcmFormat() const { return fPcmFormat; }
  TAudioLogFifoReader& SpoolReader() { return *fReader; }

 private:
  friend class TAudioLogLiveMp3ReaderList;

  void FillMp3Buffer(int64_t wanted);
  // Looks for the block the stream starts at, waiting for one as the timings say.
  void FindStart();
  // The next block into FifoDataBlock, waiting for one as the timings say; false when none came.
  bool TakeNextBlock();
  bool ReadNextBlock();
  // Waits up to ms on the shared clock; an Abort ends the wait within a slice.
  void Wait(uint32_t ms);
  // Looks at once and then every ms, at most `looks` times, until look holds
  // or boundMs have passed; an Abort ends the wait within a slice. True when
  // look held.
  bool LookEvery(uint32_t ms, int looks, uint32_t boundMs, const std::function<bool()>& look);

  std::shared_ptr<live_mp3_detail::ListCore> fOwnerCore;
  std::unique_ptr<TAudioLogFifoReader> fReader;
  std::unique_ptr<TMemoryDataStream> fDestStream;
  std::unique_ptr<TPcmToLameMp3Stream> fEncoder;
  int64_t DestStreamBytesAvailable = 0;
  std::unique_ptr<TAudioLogFifoDataBlock48> FifoDataBlock;
  bool FoundStart = false;
  std::atomic<bool> AbortRead{false};
  std::atomic<int64_t> AudioStartTime{0};
  TWAVEFORMATEX fPcmFormat;
  TAudioLogLiveMp3ReaderTimings fTimings;
  int64_t fBytesHandedOut = 0;
};

class TAudioLogLiveMp3ReaderList {
 public:
  // An empty list with no writer bound, whatever is passed (see UpdateFifoWritter).
  explicit TAudioLogLiveMp3ReaderList(std::shared_ptr<TAudioLogFifoWritter> aFifoWritter = nullptr);
  // Detaches the readers (they lose the writer and their owner) and leaves
  // them alive.
  ~TAudioLogLiveMp3ReaderList();
  TAudioLogLiveMp3ReaderList(const TAudioLogLiveMp3ReaderList&) = delete;
  TAudioLogLiveMp3ReaderList& operator=(const TAudioLogLiveMp3ReaderList&) = delete;

  // A new reader bound to the current writer and registered here; the
  // caller owns it.
  std::unique_ptr<TAudioLogLiveMp3Reader> CreateReader(const std::string& LogFileName, TPcmToLameBitRate Mp3BitRate,
                                                       TFifoReaderMode ReaderMode,
                                                       const TAudioLogLiveMp3ReaderTimings& timings = {});
  // Binds (or with null unbinds) the writer for every registered reader.
  // Once it returns no reader uses the old writer any more.
  void UpdateFifoWritter(std::shared_ptr<TAudioLogFifoWritter> aFifoWritter);
  void RemoveReader(TAudioLogLiveMp3Reader* reader);
  void DetachReaders();

  std::shared_ptr<TAudioLogFifoWritter> FifoWritter() const;
  size_t Count() const;

 private:
  friend class TAudioLogLiveMp3Reader;
  std::shared_ptr<live_mp3_detail::ListCore> fCore;
};

}  // namespace tw
