#pragma once
// The volume stage between the decoder and the player: 16-bit PCM read in
// blocks of a tenth of a second and scaled through a gain table for the
// current level, linear fades in dB over time (a plan of timed segments), and
// positioning by byte offset when the source can seek, at the level the
// fade plan gives for the new position.
//
// One thread reads; SetVolume may come from another at any time (a block
// scaled at that moment has the old or the new gain, never a mix of tables).
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "reelhouse/audio/PcmGain.h"
#include "core/DataStream.h"
#include "core/WaveFormat.h"

namespace tw {

// The fade plan: at most 128 segments in the order added; each ramps the
// level to its Level over DurationMs from where it starts.
class TPcmVolumeStreamFader {
 public:
  static constexpr int kMaxSegments = 128;
  struct TSegment {
    uint32_t Id = 0;  // from 1, in the order added
    int64_t StartPos = 0;
    int64_t EndPos = 0;  // byte positions
    uint32_t DurationMs = 0;
    double Level = 0;  // dB
  };

  explicit TPcmVolumeStreamFader(uint32_t BytesPerSecond) : fBytesPerSecond(BytesPerSecond) {}

  // Ignored once 128 segments exist.
  void AddSegment(uint32_t StartMs, uint32_t DurationMs, double Level);
  // The first segment from the search hint on with StartPos <= Position <
  // EndPos (the search stops at one that starts later); the hint moves past
  // it, so a segment is found once. Null when none.
  const TSegment* FindSegment(int64_t Position);
  // The level the plan gives at a position, the level it ramps to from there
  // and in how many milliseconds (see the .cpp).
  void LevelAt(int64_t Position, double& Level, double& Target, uint32_t& RemainingMs) const;
  // Points the search at the first segment that starts after Position: the
  // segment a jump lands in is taken as under way.
  void SeekHint(int64_t Position);
  void Clear();
  int Count() const { return static_cast<int>(fSegments.size()); }
  const std::vector<TSegment>& Segments() const { return fSegments; }

 private:
  uint32_t fBytesPerSecond;
  std::vector<TSegment> fSegments;
  size_t fHint = 0;
};

class TPcmVolumeSeekStream : public TDataStream {
 public:
  // Format: 16-bit PCM (only its first 16 bytes are taken, cbSize 0).
  TPcmVolumeSeekStream(TDataStream* Source, const TWAVEFORMATEX& Format, bool CanSeek, bool FreeSource);
  ~TPcmVolumeSeekStream() override;
  TPcmVolumeSeekStream(const TPcmVolumeSeekStream&) = delete;
  TPcmVolumeSeekStream& operator=(const TPcmVolumeSeekStream&) = delete;

  // Sets the level at once (limited to -64 .. 63.5 dB; -64 is silence) and
  // cancels a ramp.
  void SetVolume(double dB);
  // A segment of the fade plan; Level limited to -64 .. 63.5 dB.
  void AddFade(uint32_t StartMs, uint32_t DurationMs, double Level);
  // The source's current size in milliseconds.
  uint32_t DurationMs();

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override { return 0; }
  // Seekable: to a byte position (limited to 0 .. the source's size at
  // creation), at the plan's level for it. Otherwise nothing moves.
  int64_t Seek(int64_t offset, Origin origin) override;
  int64_t GetSize() override { return fSourceSize; }

  const TWAVEFORMATEX& Format() const { return fFormat; }
  uint32_t OutBlock() const { return fOutBlock; }
  uint32_t InBlock() const { return fInBlock; }
  // The current level and whether a ramp runs.
  double Level() const;
  bool Ramping() const;

 private:
  void StartRamp(uint32_t DurationMs, double TargetDb);
  void RampStep();
  void InstallTable(double level, uint64_t serial);

  TDataStream* fSource;
  bool fFreeSource;
  bool fCanSeek;
  int64_t fSourceSize;
  TWAVEFORMATEX fFormat;
  uint32_t fOutBlock;
  uint32_t fInBlock;
  std::vector<uint8_t> fOut;
  uint32_t fOutFill = 0, fOutUsed = 0;
  std::vector<uint8_t> fIn;
  uint32_t fInFill = 0, fInUsed = 0;
  int64_t fDelivered = 0;
  TPcmVolumeStreamFader fFader;

  // The level state, shared with SetVolume on another thread.
  mutable std::mutex fLevelLock;
  double fLevel = 0;
  double fTarget = 0;
  double fStep = 0;
  bool fRamping = false;
  uint64_t fLevelSerial = 0;  // counts level changes, so an older table never replaces a newer one
  TGainTableHolder fTable;
};

}  // namespace tw
