#pragma once
// The classic player's module: four player channels, each turning an open
// audio stream into sound through the chain source → decoder
// (TAudioToPcmStream) → volume and seek stream (TPcmVolumeSeekStream) →
// player thread (TPCMAudioPlayer). It answers the player's requests for
// data, tells when enough audio is queued to start, and keeps a status
// snapshot (position, size, rate, levels) for the window to poll.
//
// Threads: the window's thread calls every public operation; the player
// thread runs the completion, the reader thread the data source. The module
// owns everything it builds, the player threads too: Stop(ch, false) asks a
// player to end and returns; its thread is joined by Stop(ch, true), by the
// next Open on the channel or by the destruction.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/DataStream.h"

namespace tw {

class TAudioToPcmStream;
class TPcmVolumeSeekStream;
class TPCMAudioPlayer;

// A pass-through stream that counts what moves through it.
class TStreamReaderStats : public TDataStream {
 public:
  TStreamReaderStats(TDataStream* Source, bool OwnsSource) : fSource(Source), fOwnsSource(OwnsSource) {}
  ~TStreamReaderStats() override;
  TStreamReaderStats(const TStreamReaderStats&) = delete;
  TStreamReaderStats& operator=(const TStreamReaderStats&) = delete;

  // Sets LastReadEmpty when nothing moved (also without a source).
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, Origin origin) override { return fSource ? fSource->Seek(offset, origin) : 0; }

  TDataStream* Source() const { return fSource; }
  int64_t ReadTotal() const { return fReadTotal; }
  int64_t WriteTotal() const { return fWriteTotal; }
  bool LastReadEmpty() const { return fLastReadEmpty; }

 private:
  TDataStream* fSource;
  bool fOwnsSource;
  int64_t fReadTotal = 0;
  int64_t fWriteTotal = 0;
  bool fLastReadEmpty = false;
};

class EPlayerMod : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TPlayerMod {
 public:
  static constexpr int kChannels = 4;

  TPlayerMod();
  // StopAll.
  ~TPlayerMod();
  TPlayerMod(const TPlayerMod&) = delete;
  TPlayerMod& operator=(const TPlayerMod&) = delete;

  // Channel numbers outside 0 .. 3 make every operation but Open do nothing
  // (queries answer 0 or false).

  // Takes effect at the next Open.
  void Configure(int Channel, int DeviceId, uint16_t BufferSeconds, uint16_t PrebufferPercent, bool VolumeInPlayer);
  // Builds the chain over Source and starts the player, paused. Raises
  // EPlayerMod "Invalid player channel!" or "The selected player channel is
  // currently in use!" (the caller keeps the source then); any later failure
  // frees what was built, the source included, and passes the exception on.
  // From the building on the module owns the source.
  void Open(int Channel, TDataStream* Source, bool IsMpeg, bool CanSeek, uint32_t StartMs, uint32_t FadeMs,
            double FadeFromDb);
  // Ends playback on the channel. A blocking HTTP source is aborted first.
  // With Wait the call returns once the player thread has ended and the
  // chain is freed.
  void Stop(int Channel, bool Wait);
  void StopAll();

  bool IsActive(int Channel);
  // Enough audio is queued to start the sound (the end of the data counts).
  bool IsCued(int Channel);
  void ResumeOutput(int Channel);
  // Copies the player's played position and levels into the snapshot.
  void RefreshStatus(int Channel);
  void GetLevels(int Channel, int& Left, int& Right);
  // The decoder's position when play began plus the bytes played.
  int64_t GetPosition(int Channel);
  void GetSizeAndRate(int Channel, int64_t& Size, uint32_t& BytesPerSecond);
  int GetBitRate(int Channel);
  // Stored, and applied at once to a running chain.
  void SetVolume(int Channel, double dB);
  // Why the channel's last player could not use its device (the device and
  // the system's reason), once it has ended; empty when it played, was
  // stopped or its source ended, and from the next Open on.
  std::string LastError(int Channel);

 private:
  struct TChannel {
    uint32_t Generation = 0;
    std::unique_ptr<TPCMAudioPlayer> Player;
    std::unique_ptr<TStreamReaderStats> Wrapper;
    std::unique_ptr<TAudioToPcmStream> Decoder;
    std::unique_ptr<TPcmVolumeSeekStream> VolumeStream;
    // Players whose thread has ended or been asked to, waiting to be joined.
    std::vector<std::unique_ptr<TPCMAudioPlayer>> Retired;
    int64_t StartOffset = 0;
    int DeviceId = -1;
    double Volume = 0;
    bool VolumeInPlayer = false;
    uint16_t BufferSeconds = 8;
    uint16_t PrebufferPercent = 25;
    std::atomic<uint32_t> ReadCount{0};
    int64_t Position = 0;
    int64_t Size = 0;
    uint32_t BytesPerSecond = 0;
    int PeakLeft = 0;
    int PeakRight = 0;
    std::string LastError;
  };

  static bool Valid(int Channel) { return Channel >= 0 && Channel < kChannels; }
  void ReadData(TPCMAudioPlayer* Sender, uint16_t Tag, int& Result, uint32_t& BytesRead, bool& EndOfData,
                uint32_t MaxBytes, uint8_t* Buffer);
  void PlayerDone(TPCMAudioPlayer* Sender, uint16_t Tag);
  // With the lock held: frees the chain of a finished player and retires it.
  void Complete(TChannel& c, TPCMAudioPlayer* player);
  void FreeChain(TChannel& c);
  // Joins and frees the retired players of a channel (owner's thread only).
  void Reap(int Channel);

  std::mutex fLock;
  TChannel fChannels[kChannels];
};

}  // namespace tw
