#pragma once
// The times of the PCM that one MP3 stream is made of, and how far a clip of
// it can be timed in proportion to its bytes.
//
// Each block's stamp is the time its audio ended, the recorder's own time of
// the audio: it follows the wall clock where that moves (a clock that NTP
// slews, a sound card whose clock drifts, a clock that was set) and runs on
// where the device lost audio. So the frames of a block are timed back from
// its stamp at the sample rate, and the places before the stream's first
// frame (the encoder's delay) and after its last (the padding of its last
// frame) at the sample rate from there.
//
// A reader times a place inside a clip in proportion to its bytes between
// the clip's start and end, on a straight line over its frames
// (TClipCorridor tells while that line holds every block within a
// tolerance): where the stamps leave it (a step, a slew's change of pace, a
// small change of the clock), the clip ends and the next one begins at that
// block, on the stamps again.
#include <cstdint>
#include <deque>

namespace tw {

class TPcmTimeline {
 public:
  // A new stream whose first frame was recorded at `start`, at `rate` frames per second.
  void Reset(int64_t start, uint32_t rate);
  // The next `frames` frames, in a block whose audio ended at `stamp`.
  void Add(uint64_t frames, int64_t stamp);

  uint64_t Frames() const { return fFrames; }
  uint32_t Rate() const { return fRate; }
  // The time of the place `frame` frames after the stream's start, rounded
  // to whole 100-ns units: on the block that holds it, a place between two
  // blocks on the block before it.
  int64_t TimeAt(double frame) const;
  // The audio of `frames` frames at the sample rate, in 100-ns units.
  double Ticks(double frames) const;
  // The time the stream's latest stretch takes per frame (100-ns units): the
  // pace of the stamps since the stream began, or since they last left a
  // straight line (ForgetPace), over up to half an hour; the sample rate's
  // while that stretch is shorter than ten seconds.
  double TicksPerFrame() const;
  // The audio the pace is measured over (100-ns units); 0 while it is the
  // sample rate's.
  double PaceStretch() const;
  // The next block's stamp leaves the straight line of those before it (a
  // step, a change of pace): the pace is measured anew from that block on.
  void ForgetPace();

  // The blocks that end after `frame` (a clip begun there takes them in):
  // calls f(firstFrame, endFrame, stamp) for each, oldest first, among those
  // still kept (the last minute's).
  template <class F>
  void ForEachBlockAfter(double frame, F&& f) const {
    for (const Block& b : fBlocks)
      if (static_cast<double>(b.End) > frame) f(static_cast<double>(b.End - b.Frames), static_cast<double>(b.End), b.Stamp);
  }

 private:
  struct Block {
    uint64_t End = 0;  // frames from the stream's start to the block's end
    uint32_t Frames = 0;
    int64_t Stamp = 0;
  };
  struct PacePoint {
    uint64_t Frame = 0;
    int64_t Time = 0;
  };
  int64_t fStart = 0;
  uint32_t fRate = 0;
  uint64_t fFrames = 0;
  std::deque<Block> fBlocks;      // the newest, a minute of them
  std::deque<PacePoint> fPace;    // a point every ten seconds or so, up to half an hour back
};

// The straight line a clip is timed by, from its first frame's time to its
// last frame's, while it holds the stamps of every block inside within a
// tolerance: the clip can end at a block while some line from its start
// through that block's stamp passes every stamp before it within it (the
// slopes of such lines narrow with each block).
class TClipCorridor {
 public:
  static constexpr int64_t kToleranceTicks = 30000;  // 3 ms

  void Reset(double frame, int64_t time);
  // Whether the clip can end at `frame`, timed `time`.
  bool Fits(double frame, int64_t time) const;
  // A block ending at `frame`, stamped `time`, lies inside the clip.
  void Add(double frame, int64_t time);

 private:
  double fFrame = 0;
  int64_t fTime = 0;
  double fLow = 0, fHigh = 0;  // the slopes (100-ns units per frame) that every block so far allows
  bool fAny = false;
};

}  // namespace tw
