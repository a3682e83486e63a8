/*
 * Turns a spool of recorded PCM blocks into an MP3 byte stream on demand: all reading, waiting and
 * encoding happens inside the caller's Read. Read first empties what is left in a memory stream,
 * then has FillMp3Buffer rewind-fill it: find the start block once, take blocks one after another,
 * and pass their PCM to the encoder, which writes into that stream. AbortRead ends the waits and
 * the filling, whether set by Abort or by a wait that ran out. Readers and their list share a
 * ListCore, whose lock guards the registration and the writer binding and which outlives whichever
 * goes first.
 */
#include "service/archiver/AudioLogLiveMp3Reader.h"

#include <algorithm>

#include "platform/thread/WorkerThread.h"
#include "platform/time/Clock.h"
#include "service/archiver/AudioLogArchiver.h"

namespace tw {

using live_mp3_detail::ListCore;

namespace {

// The slices in which the waits look for an Abort.
constexpr uint32_t kAbortSliceMs = 10;

// Waits are measured on the monotonic clock, so setting the wall clock neither stretches nor cuts
// them.
int64_t MonotonicMs() { return GetClock().MonotonicTicks() / kTicksPerMs; }

}  // namespace

TAudioLogLiveMp3Reader::TAudioLogLiveMp3Reader(TAudioLogLiveMp3ReaderList* AnOwner, const std::string& LogFileName,
                                               std::shared_ptr<TAudioLogFifoWritter> FifoWritter,
                                               TPcmToLameBitRate Mp3BitRate, TFifoReaderMode ReaderMode,
                                               const TAudioLogLiveMp3ReaderTimings& timings)
    : fTimings(timings) {
  // Only the shared core is kept, not the list pointer, so the reader can still lock it after the
  // list has gone. Registration is left to CreateReader, which already holds that lock here;
  // taking it again would deadlock.
  if (AnOwner) fOwnerCore = AnOwner->fCore;
  fReader = std::make_unique<TAudioLogFifoReader>(LogFileName, std::move(FifoWritter), ReaderMode);
  TAudioLogFifoHeader h;
  fReader->ReadHeader(h);

  FifoDataBlock = std::make_unique<TAudioLogFifoDataBlock48>();

  fPcmFormat = FifoReaderPcmFormat(h, ReaderMode);

  // The encoder writes through a bare pointer into this stream, so the stream has to exist first
  // and outlive it.
  fDestStream = std::make_unique<TMemoryDataStream>();
  fEncoder = std::make_unique<TPcmToLameMp3Stream>(fDestStream.get(), &fPcmFormat, Mp3BitRate,
                                                   ReaderMode == frm_STEREO ? em_JointStrereo : em_Mono, false);
  AudioStartTime = GetClock().NowTicks() - fTimings.StartBackTicks;
}

TAudioLogLiveMp3Reader::~TAudioLogLiveMp3Reader() {
  if (fOwnerCore) {
    std::lock_guard<std::mutex> g(fOwnerCore->Lock);
    auto& v = fOwnerCore->Readers;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  try {
    fEncoder.reset();  // its last frames go into the memory stream, unread
  } catch (...) {
    // Nobody reads the stream any more: frames the encoder failed to flush
    // are lost to no one, and a destructor must not raise.
  }
}

TAudioLogLiveMp3ReaderList* TAudioLogLiveMp3Reader::Owner() const {
  // The search matters: a reader that was removed, or never registered, still holds the core but
  // has no owner.
  if (!fOwnerCore) return nullptr;
  std::lock_guard<std::mutex> g(fOwnerCore->Lock);
  const auto& v = fOwnerCore->Readers;
  return std::find(v.begin(), v.end(), this) != v.end() ? fOwnerCore->List : nullptr;
}

void TAudioLogLiveMp3Reader::Abort() { AbortRead = true; }

void TAudioLogLiveMp3Reader::Wait(uint32_t ms) {
  sync::WaitUntil([this] { return AbortRead.load(); }, ms, kAbortSliceMs);
}

bool TAudioLogLiveMp3Reader::LookEvery(uint32_t ms, int looks, uint32_t boundMs, const std::function<bool()>& look) {
  const int64_t start = MonotonicMs();
  // With ms = 1000 and looks = 3, looks fall due at 0, 1000 and 2000 ms. A look that comes late is
  // not skipped, since done grows by one per look.
  int done = 0;
  // The k-th look (from 0) is due k × ms after the start.
  auto due = [&] {
    if (done >= looks || MonotonicMs() - start < int64_t{done} * ms) return false;
    ++done;
    return look();
  };
  return sync::WaitUntil(due, boundMs, kAbortSliceMs, [this] { return AbortRead.load(); });
}

void TAudioLogLiveMp3Reader::FindStart() {
  auto found = [this] {
    // Each look searches from the same wanted time, because AudioStartTime changes only once a
    // block is found.
    int32_t index = kNoSpoolBlock;
    TAudioLogFifoDataBlockHeader block;
    try {
      fReader->FindClosestLoggedTime(AudioStartTime.load(), index, block);
    } catch (const EAudioLogFifoBadBlock&) {
      index = kNoSpoolBlock;  // only damaged blocks from there on: wait for sound ones
    }
    if (index < 0) return false;
    AudioStartTime = block.TimeStamp;
    return true;
  };
  // A look, then a wait, StartWaits times; the stream ends after the last wait.
  const int waits = std::max(fTimings.StartWaits, 1);
  // With the defaults, ten looks fall due at 0 to 9000 ms, and the bound of 10000 ms adds the wait
  // after the last one.
  FoundStart = LookEvery(fTimings.StartWaitMs, waits, fTimings.StartWaitMs * waits, found);
  // Running out of waits sets the same flag as Abort, so Aborted() is also true after an ordinary
  // end and later fills do nothing.
  if (!FoundStart) AbortRead = true;
}

// A damaged block reads as one without audio: the reader has passed over it.
bool TAudioLogLiveMp3Reader::ReadNextBlock() {
  try {
    return fReader->ReadNextDataBlock(FifoDataBlock.get());
  } catch (const EAudioLogFifoBadBlock&) {
    // Zero bytes keep the previous block's samples, or half-read ones, from being encoded.
    FifoDataBlock->Header.DataBytesUsed = 0;
    // Counts as a block that arrived, so the next call to TakeNextBlock starts its waits afresh.
    return true;
  }
}

bool TAudioLogLiveMp3Reader::TakeNextBlock() {
  // With or without a bound writer, a missing block is waited for and
  // counted, so a stream whose recording has stopped comes to an end: a
  // look, then BlockWaits waits each with a look after it.
  const int waits = std::max(fTimings.BlockWaits, 1);
  // Ten waits need eleven looks, due at 0, 1000 and so on up to 10000 ms. The count starts anew
  // with each block, so only an unbroken gap ends the stream.
  if (LookEvery(fTimings.BlockWaitMs, waits + 1, fTimings.BlockWaitMs * waits, [this] { return ReadNextBlock(); }))
    return true;
  AbortRead = true;
  return false;
}

void TAudioLogLiveMp3Reader::FillMp3Buffer(int64_t wanted) {
  const int64_t p = fDestStream->GetPosition();
  if (!FoundStart && !AbortRead) FindStart();
  int64_t written = 0;
  // The encoder may take a block and put out nothing yet, so the loop runs on bytes written, not
  // on blocks. An abort stops it, but what was written by then is still handed out.
  while (FoundStart && !AbortRead && written < wanted && TakeNextBlock()) {
    const uint32_t bytes = FifoDataBlock->Header.DataBytesUsed;
    if (bytes > 0 && fEncoder->Write(FifoDataBlock->Data.data(), bytes) > 0) {
      if (fTimings.BlockPauseMs > 0) Wait(fTimings.BlockPauseMs);
      written = fDestStream->GetPosition() - p;
    }
  }
  DestStreamBytesAvailable += written;
  // Back to where the fresh bytes begin, as the encoder's writes moved the position that Read
  // continues from.
  fDestStream->SetPosition(p);
}

int64_t TAudioLogLiveMp3Reader::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t copied = 0;
  const int64_t first = std::min(count, DestStreamBytesAvailable);
  if (first > 0) {
    copied = fDestStream->Read(out, first);
    DestStreamBytesAvailable -= copied;
  }
  if (copied < count) {
    // Everything fresh has been read by now, so the stream is overwritten from the front instead
    // of growing. Stale bytes may remain behind the new ones; DestStreamBytesAvailable marks where
    // the fresh ones stop.
    fDestStream->SetPosition(0);
    DestStreamBytesAvailable = 0;
    const int64_t missing = count - copied;
    FillMp3Buffer(missing);
    // The last block may overshoot: if 1000 bytes are missing and blocks give 400 each, three make
    // 1200. 1000 are copied and 200 stay for the next Read to take first.
    const int64_t more = std::min(missing, DestStreamBytesAvailable);
    if (more > 0) {
      const int64_t n = fDestStream->Read(out + copied, more);
      DestStreamBytesAvailable -= n;
      copied += n;
    }
  }
  fBytesHandedOut += copied;
  return copied;
}

// ---------------------------------------------------------------- list

TAudioLogLiveMp3ReaderList::TAudioLogLiveMp3ReaderList(std::shared_ptr<TAudioLogFifoWritter>)
    : fCore(std::make_shared<ListCore>()) {
  fCore->List = this;
}

TAudioLogLiveMp3ReaderList::~TAudioLogLiveMp3ReaderList() { DetachReaders(); }

std::unique_ptr<TAudioLogLiveMp3Reader> TAudioLogLiveMp3ReaderList::CreateReader(
    const std::string& LogFileName, TPcmToLameBitRate Mp3BitRate, TFifoReaderMode ReaderMode,
    const TAudioLogLiveMp3ReaderTimings& timings) {
  // Held from reading the writer to registering the reader; otherwise an UpdateFifoWritter in
  // between would miss the new reader and leave it on the old writer.
  std::lock_guard<std::mutex> g(fCore->Lock);
  auto reader =
      std::make_unique<TAudioLogLiveMp3Reader>(this, LogFileName, fCore->FifoWritter, Mp3BitRate, ReaderMode, timings);
  fCore->Readers.push_back(reader.get());
  return reader;
}

void TAudioLogLiveMp3ReaderList::UpdateFifoWritter(std::shared_ptr<TAudioLogFifoWritter> aFifoWritter) {
  std::lock_guard<std::mutex> g(fCore->Lock);
  fCore->FifoWritter = aFifoWritter;
  // A reader's destructor needs this lock to unregister, so the pointers stay valid throughout the
  // loop.
  for (TAudioLogLiveMp3Reader* r : fCore->Readers) r->fReader->SetFifoWritter(aFifoWritter);
}

// The reader itself is not touched: it keeps its present writer, and later updates pass it by.
void TAudioLogLiveMp3ReaderList::RemoveReader(TAudioLogLiveMp3Reader* reader) {
  std::lock_guard<std::mutex> g(fCore->Lock);
  auto& v = fCore->Readers;
  v.erase(std::remove(v.begin(), v.end(), reader), v.end());
}

void TAudioLogLiveMp3ReaderList::DetachReaders() {
  std::lock_guard<std::mutex> g(fCore->Lock);
  fCore->FifoWritter.reset();
  for (TAudioLogLiveMp3Reader* r : fCore->Readers) r->fReader->SetFifoWritter(nullptr);
  fCore->Readers.clear();
  // Readers still share the core, so their Owner() then answers null and their destructors find an
  // empty list.
  fCore->List = nullptr;
}

std::shared_ptr<TAudioLogFifoWritter> TAudioLogLiveMp3ReaderList::FifoWritter() const {
  std::lock_guard<std::mutex> g(fCore->Lock);
  return fCore->FifoWritter;
}

size_t TAudioLogLiveMp3ReaderList::Count() const {
  std::lock_guard<std::mutex> g(fCore->Lock);
  return fCore->Readers.size();
}

}  // namespace tw
