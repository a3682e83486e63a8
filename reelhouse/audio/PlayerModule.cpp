/*
 * Runs one playback chain per channel and passes it between threads under a single lock. Open
 * builds the whole chain before it publishes the player, whose reader thread then pulls PCM
 * through ReadData without the lock. A chain ends in Complete, called by PlayerDone on the
 * player's thread or by a waiting Stop, whichever comes first; the chain is freed there, but the
 * player object only moves to Retired. Reap joins and frees it later on the owner's thread.
 * Position, size and peaks are answered from a snapshot rather than from the player.
 */
#include "reelhouse/audio/PlayerModule.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "reelhouse/audio/AudioToPcmStream.h"
#include "reelhouse/audio/PcmAudioPlayer.h"
#include "reelhouse/audio/PcmVolumeSeekStream.h"
#include "core/Numbers.h"
#include "client/net/HttpClientStream.h"

namespace tw {

// --- TStreamReaderStats ----------------------------------------------------------

TStreamReaderStats::~TStreamReaderStats() {
  if (fOwnsSource) delete fSource;
}

int64_t TStreamReaderStats::Read(void* buffer, int64_t count) {
  const int64_t n = fSource ? fSource->Read(buffer, count) : 0;
  // A negative result counts as an empty read too, yet goes back to the caller unchanged; the
  // total takes only bytes that moved.
  if (n > 0) fReadTotal += n;
  fLastReadEmpty = n <= 0;
  return n;
}

int64_t TStreamReaderStats::Write(const void* buffer, int64_t count) {
  const int64_t n = fSource ? fSource->Write(buffer, count) : 0;
  if (n > 0) fWriteTotal += n;
  return n;
}

// --- TPlayerMod --------------------------------------------------------------------

TPlayerMod::TPlayerMod() = default;

// The players' callbacks hold this pointer, so their threads must have ended before the channels
// and the lock are destroyed.
TPlayerMod::~TPlayerMod() { StopAll(); }

void TPlayerMod::Configure(int Channel, int DeviceId, uint16_t BufferSeconds, uint16_t PrebufferPercent,
                           bool VolumeInPlayer) {
  if (!Valid(Channel)) return;
  std::lock_guard<std::mutex> g(fLock);
  TChannel& c = fChannels[Channel];
  c.DeviceId = DeviceId;
  c.BufferSeconds = BufferSeconds;
  c.PrebufferPercent = PrebufferPercent;
  c.VolumeInPlayer = VolumeInPlayer;
}

void TPlayerMod::Open(int Channel, TDataStream* Source, bool IsMpeg, bool CanSeek, uint32_t StartMs, uint32_t FadeMs,
                      double FadeFromDb) {
  if (!Valid(Channel)) throw EPlayerMod("Invalid player channel!");
  // Reap locks fLock itself and std::mutex is not recursive, so it has to run before the guard
  // below.
  Reap(Channel);
  std::lock_guard<std::mutex> g(fLock);
  TChannel& c = fChannels[Channel];
  if (c.Player) throw EPlayerMod("The selected player channel is currently in use!");
  c.ReadCount = 0;
  c.LastError.clear();
  std::unique_ptr<TPCMAudioPlayer> player;
  try {
    try {
      // Once the wrapper exists it deletes the source. If creating it fails, nothing owns the
      // source yet, so the inner handler does.
      c.Wrapper = std::make_unique<TStreamReaderStats>(Source, true);
    } catch (...) {
      delete Source;
      throw;
    }
    // The decoder reads the source itself; the wrapper only owns it.
    c.Decoder = std::make_unique<TAudioToPcmStream>(Source, nullptr, CanSeek, IsMpeg);
    const TWAVEFORMATEX format = c.Decoder->Format();
    // The byte offset is rounded down to a multiple of 4, a whole 16-bit stereo sample pair. At
    // 176400 bytes per second, 1234 ms gives 217677.6, rounded to 217678 and cut to 217676.
    if (StartMs > 0 && CanSeek && format.nAvgBytesPerSec > 0)
      c.Decoder->SetPosition(RoundHalfEven(static_cast<double>(format.nAvgBytesPerSec) * StartMs / 1000.0) / 4 * 4);
    c.StartOffset = CanSeek ? c.Decoder->GetPosition() : 0;
    // The last argument leaves the decoder owned by c.Decoder; the stage only borrows it and must
    // be freed first.
    c.VolumeStream = std::make_unique<TPcmVolumeSeekStream>(c.Decoder.get(), format, CanSeek, false);
    // Lets a waiting Stop tell its player from a later one that happens to get the same address.
    ++c.Generation;
    player = std::make_unique<TPCMAudioPlayer>(&format, c.DeviceId, static_cast<uint16_t>(Channel), c.BufferSeconds);
    player->SetOnDone([this](TPCMAudioPlayer* p, uint16_t tag) { PlayerDone(p, tag); });
    player->SetOnReadData([this](TPCMAudioPlayer* p, uint16_t tag, int& result, uint32_t& bytesRead, bool& endOfData,
                                 uint32_t maxBytes, uint8_t* buffer) {
      ReadData(p, tag, result, bytesRead, endOfData, maxBytes, buffer);
    });
    player->SetVolume(c.Volume);
    if (FadeMs > 0) {
      c.VolumeStream->SetVolume(FadeFromDb);
      // An unknown length (a live stream) does not cut the fade short.
      const uint32_t duration = c.VolumeStream->DurationMs();
      // A 5000 ms fade over 3000 ms of audio becomes a 3000 ms fade.
      if (duration > 0) FadeMs = std::min(FadeMs, duration);
      // The channel volume is applied in one place only. Either the stage fades to 0 dB and the
      // player applies the volume, or the stage fades to the volume itself and the player stays at
      // 0 dB.
      if (c.VolumeInPlayer) {
        c.VolumeStream->AddFade(0, FadeMs, 0);
        player->SetVolume(c.Volume);
      } else {
        c.VolumeStream->AddFade(0, FadeMs, c.Volume);
        player->SetVolume(0);
      }
    } else if (c.VolumeInPlayer) {
      c.VolumeStream->SetVolume(0);
      player->SetVolume(c.Volume);
    } else {
      player->SetVolume(0);
      c.VolumeStream->SetVolume(c.Volume);
    }
    c.Size = c.Decoder->GetSize();
    c.BytesPerSecond = format.nAvgBytesPerSec;
    c.Position = 0;
    c.PeakLeft = c.PeakRight = 0;
    c.Player = std::move(player);
    // Resumed only after the move, because ReadData turns away a sender that is not the channel's
    // Player.
    c.Player->Resume();
  } catch (...) {
    // The player goes before the chain, since its reads run through VolumeStream. Only one of the
    // two pointers can be set, depending on whether the move above was reached.
    c.Player.reset();
    player.reset();
    FreeChain(c);
    throw;
  }
}

// Result is 0 with data, -17 at the end of the data or for a sender that is not the channel's
// player, and -3 for a bad tag or an exception. Exceptions stop here and do not reach the player's
// thread.
void TPlayerMod::ReadData(TPCMAudioPlayer* Sender, uint16_t Tag, int& Result, uint32_t& BytesRead, bool& EndOfData,
                          uint32_t MaxBytes, uint8_t* Buffer) {
  Result = -3;
  BytesRead = 0;
  if (!Valid(Tag)) return;
  // Without the lock: the chain stays as it is while its player runs.
  TChannel& c = fChannels[Tag];
  if (c.Player.get() != Sender || !c.VolumeStream) {
    Result = -17;
    return;
  }
  try {
    const int64_t n = c.VolumeStream->Read(Buffer, MaxBytes);
    BytesRead = n > 0 ? static_cast<uint32_t>(n) : 0;
    EndOfData = BytesRead == 0;
    if (BytesRead > 0) {
      ++c.ReadCount;
      Result = 0;
    } else {
      // No more reads will raise the count, so it jumps to 99 to let IsCued pass for a source
      // shorter than the prebuffer.
      c.ReadCount = 99;
      Result = -17;
    }
  } catch (...) {
    BytesRead = 0;
    Result = -3;
  }
}

// Frees from the player's end towards the source: the volume stage points to the decoder, and the
// decoder to the source that the wrapper deletes.
void TPlayerMod::FreeChain(TChannel& c) {
  // Each on its own, so that one failing does not keep the others.
  try {
    c.VolumeStream.reset();
  } catch (...) {
    // Freed or not, the stage is dropped: the next ones must still go.
  }
  try {
    c.Decoder.reset();
  } catch (...) {
    // As above.
  }
  try {
    c.Wrapper.reset();
  } catch (...) {
    // As above.
  }
  c.VolumeStream = nullptr;
  c.Decoder = nullptr;
  c.Wrapper = nullptr;
}

// The player is retired, not destroyed, because PlayerDone gets here on that player's own thread,
// which cannot join itself. Position, size and error text are taken before the move; setting the
// size to the played bytes makes the position end exactly at the size.
void TPlayerMod::Complete(TChannel& c, TPCMAudioPlayer* player) {
  c.Position = c.Size = player->GetPlayedPosition();
  c.LastError = player->ErrorText();
  c.PeakLeft = c.PeakRight = 0;
  FreeChain(c);
  c.Retired.push_back(std::move(c.Player));
}

// Looks the player up by address and not by tag. If a waiting Stop has completed it already, no
// channel matches and nothing is done twice.
void TPlayerMod::PlayerDone(TPCMAudioPlayer* Sender, uint16_t Tag) {
  std::lock_guard<std::mutex> g(fLock);
  for (TChannel& c : fChannels) {
    if (c.Player.get() == Sender) {
      Complete(c, Sender);
      return;
    }
  }
}

// Takes the list under the lock but joins outside it, so that a slow join does not hold up
// completions and queries on other channels.
void TPlayerMod::Reap(int Channel) {
  std::vector<std::unique_ptr<TPCMAudioPlayer>> gone;
  {
    std::lock_guard<std::mutex> g(fLock);
    gone.swap(fChannels[Channel].Retired);
  }
  gone.clear();  // joins: each has run its completion and is ending
}

void TPlayerMod::Stop(int Channel, bool Wait) {
  if (!Valid(Channel)) return;
  TChannel& c = fChannels[Channel];
  TPCMAudioPlayer* noted = nullptr;
  uint32_t generation = 0;
  {
    std::lock_guard<std::mutex> g(fLock);
    if (c.Player) {
      noted = c.Player.get();
      generation = c.Generation;
      // A blocking read of an HTTP source returns at once once it is aborted.
      if (c.Wrapper) {
        if (auto* http = dynamic_cast<TClientHttpStream*>(c.Wrapper->Source())) {
          if (http->Connected() && !http->AbortFlag()) http->Abort();
        }
      }
      // Only a request: without Wait the channel stays active until PlayerDone runs.
      noted->Terminate();
    }
  }
  if (!Wait) return;
  // The wait must not hold fLock, because the ending thread needs it in PlayerDone and the two
  // would block each other.
  if (noted) {
    // Only this thread frees players: the noted one lives on until Reap.
    noted->WaitFor();
    std::lock_guard<std::mutex> g(fLock);
    // PlayerDone has normally completed the channel by now; this covers a player that ended
    // without doing so.
    if (c.Player.get() == noted && c.Generation == generation) Complete(c, noted);
  }
  Reap(Channel);
}

void TPlayerMod::StopAll() {
  for (int i = 0; i < kChannels; ++i) Stop(i, true);
  for (int i = 0; i < kChannels; ++i)
    while (IsActive(i)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool TPlayerMod::IsActive(int Channel) {
  if (!Valid(Channel)) return false;
  std::lock_guard<std::mutex> g(fLock);
  return fChannels[Channel].Player != nullptr;
}

bool TPlayerMod::IsCued(int Channel) {
  if (!Valid(Channel)) return false;
  std::lock_guard<std::mutex> g(fLock);
  TChannel& c = fChannels[Channel];
  if (!c.Player) return false;
  const int64_t prepared = c.Player->PreparedCount();
  if (prepared == 0) return false;
  // With 25 percent and 16 prepared buffers d is 4, so the fifth successful read cues the channel.
  // A percentage above 100 is brought back to one below the prepared count, and at least two reads
  // are needed in any case.
  int64_t d = RoundHalfEven(c.PrebufferPercent / 100.0 * static_cast<double>(prepared));
  if (d > prepared) d = prepared - 1;
  return static_cast<int64_t>(c.ReadCount.load()) > std::max<int64_t>(d, 1);
}

void TPlayerMod::ResumeOutput(int Channel) {
  if (!Valid(Channel)) return;
  std::lock_guard<std::mutex> g(fLock);
  if (fChannels[Channel].Player) fChannels[Channel].Player->ResumeOutput();
}

// Once the player is gone the snapshot stays as Complete left it, so the final position can still
// be read.
void TPlayerMod::RefreshStatus(int Channel) {
  if (!Valid(Channel)) return;
  std::lock_guard<std::mutex> g(fLock);
  TChannel& c = fChannels[Channel];
  if (!c.Player) return;
  c.Position = c.Player->GetPlayedPosition();
  c.Player->GetLevels(c.PeakLeft, c.PeakRight);
}

void TPlayerMod::GetLevels(int Channel, int& Left, int& Right) {
  Left = Right = 0;
  if (!Valid(Channel)) return;
  std::lock_guard<std::mutex> g(fLock);
  Left = fChannels[Channel].PeakLeft;
  Right = fChannels[Channel].PeakRight;
}

int64_t TPlayerMod::GetPosition(int Channel) {
  if (!Valid(Channel)) return 0;
  std::lock_guard<std::mutex> g(fLock);
  return fChannels[Channel].StartOffset + fChannels[Channel].Position;
}

void TPlayerMod::GetSizeAndRate(int Channel, int64_t& Size, uint32_t& BytesPerSecond) {
  Size = 0;
  BytesPerSecond = 0;
  if (!Valid(Channel)) return;
  std::lock_guard<std::mutex> g(fLock);
  Size = fChannels[Channel].Size;
  BytesPerSecond = fChannels[Channel].BytesPerSecond;
}

int TPlayerMod::GetBitRate(int Channel) {
  if (!Valid(Channel)) return 0;
  std::lock_guard<std::mutex> g(fLock);
  // Asked of the decoder itself, so it falls back to 0 as soon as the chain is freed.
  return fChannels[Channel].Decoder ? fChannels[Channel].Decoder->BitRate() : 0;
}

std::string TPlayerMod::LastError(int Channel) {
  if (!Valid(Channel)) return {};
  std::lock_guard<std::mutex> g(fLock);
  return fChannels[Channel].LastError;
}

void TPlayerMod::SetVolume(int Channel, double dB) {
  if (!Valid(Channel)) return;
  std::lock_guard<std::mutex> g(fLock);
  TChannel& c = fChannels[Channel];
  c.Volume = dB;
  if (!c.Player) return;
  // Follows the same choice as Open. In the stage, a new volume also cancels a running fade-in; in
  // the player, the fade goes on beneath it.
  if (c.VolumeInPlayer) c.Player->SetVolume(dB);
  else if (c.VolumeStream) c.VolumeStream->SetVolume(dB);
}

}  // namespace tw
