/*
 * Checks the virtual audio devices, which make up input signals and consume output in real time
 * without hardware, and the wave files they read and write. Inputs are driven by Record or by
 * hand: open, prepare and queue buffers, start, wait for a Collector to receive them, then stop,
 * reset and close. Outputs go through OutputRig, which writes patterned buffers to a paused
 * device; Restart sets them playing, and the backend's played list gives content and times. Close
 * refuses while buffers are queued, so Reset comes first. Many checks depend on real elapsed time,
 * hence their tolerances.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/audio/VirtualAudio.h"
#include "platform/audio/WaveFile.h"
#include "platform/audio/tests/AudioTestUtil.h"
#include "core/testing/TempDir.h"
#include "platform/time/FakeClock.h"

namespace tw::audio {
namespace {

using namespace std::chrono_literals;
using testutil::Buffers;
using testutil::Collector;

// With 4-byte stereo frames a buffer of 800 frames is 3200 bytes and lasts 16.7 ms.
constexpr uint32_t kRate = 48000;
constexpr uint32_t kFrames = 800;  // 1/60 s
const PcmFormat kStereo{kRate, 2, 16};

// Records `count` buffers of `frames` frames from input `index`.
std::vector<Collector::Returned> Record(VirtualAudioBackend& backend, int index, size_t count,
                                        uint32_t frames = kFrames, const PcmFormat& fmt = kStereo) {
  // The collector is declared before the device so that it outlives it; the device calls back into
  // it.
  Collector c;
  std::unique_ptr<InputDevice> dev;
  EXPECT_EQ(backend.OpenInput(index, fmt, c.Callback(), &dev), AudioResult::Ok);
  // Without a device the result is empty, which the size checks in the callers catch or which
  // yields no samples.
  if (!dev) return {};
  Buffers bufs(count, frames * fmt.BlockAlign());
  // All buffers are queued before Start and none is queued again, so exactly `count` come back and
  // the recording has no gaps.
  for (auto& h : bufs.headers) {
    EXPECT_EQ(dev->Prepare(&h), AudioResult::Ok);
    EXPECT_EQ(dev->AddBuffer(&h), AudioResult::Ok);
  }
  EXPECT_EQ(dev->Start(), AudioResult::Ok);
  EXPECT_TRUE(c.WaitData(count, 10000));
  dev->Stop();
  // Reset hands back what is still queued; Close would answer StillPlaying otherwise.
  dev->Reset();
  EXPECT_EQ(dev->Close(), AudioResult::Ok);
  // The data is copied for the caller while the collector's lock is held.
  std::lock_guard<std::mutex> g(c.m);
  return c.data;
}

struct ChannelStats {
  int peak = 0;
  int risingCrossings = 0;
};
// Walks one channel of interleaved samples and counts steps from below zero to zero or above, one
// for each period of a tone. The samples -5, 3, 7, -2, 0 give two crossings and a peak of 7. As
// `prev` starts at 0, the first sample never counts as a crossing.
ChannelStats Stats(const std::vector<int16_t>& s, int channels, int channel) {
  ChannelStats st;
  int prev = 0;
  for (size_t i = channel; i < s.size(); i += channels) {
    st.peak = std::max(st.peak, std::abs(int(s[i])));
    if (prev < 0 && s[i] >= 0) ++st.risingCrossings;
    prev = s[i];
  }
  return st;
}

TEST(VirtualInputTest, EachInputPlaysItsOwnToneAtMinus12dBFS) {
  VirtualAudioBackend backend;
  const int amplitude = PeakForLevel(-12);
  // 32767 × 10^(-12/20) is 8230.7, rounded to 8231.
  EXPECT_EQ(amplitude, 8231);
  for (int k : {0, 3, 7}) {
    SCOPED_TRACE(k);
    auto data = Record(backend, k, 12);
    ASSERT_EQ(data.size(), 12u);
    for (auto& r : data) EXPECT_EQ(r.bytes.size(), kFrames * 4);
    auto samples = testutil::Samples(data);
    // 12 buffers of 800 frames last 0.2 s.
    const double seconds = 12.0 * kFrames / kRate;
    for (int ch : {0, 1}) {
      // Input 3 plays 2000 Hz on the left and 2250 Hz on the right, so 400 and 450 crossings are
      // expected in 0.2 s.
      double hz = 500.0 * (k + 1) + (ch ? 250.0 : 0.0);
      ChannelStats st = Stats(samples, 2, ch);
      EXPECT_LE(st.peak, amplitude);
      // Samples need not fall right on the crest of the wave, so the peak may be a little lower,
      // but never higher.
      EXPECT_GE(st.peak, amplitude * 0.98);
      // The phase at both ends of the recording can shift the count by about one.
      EXPECT_NEAR(st.risingCrossings, hz * seconds, 1.5) << "channel " << ch;
    }
  }
}

TEST(VirtualInputTest, DeliversOnRealTimeAndFollowsItsDrift) {
  struct Row {
    double ppm;
  } rows[] = {{0}, {50000}, {-50000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ppm);
    VirtualSettings s;
    // 50000 ppm is 5 percent, which gives 50400 frames per second when fast and 45600 when slow.
    s.inputs[0].driftPpm = row.ppm;
    VirtualAudioBackend backend(s);
    auto data = Record(backend, 0, 25);
    ASSERT_EQ(data.size(), 25u);
    // Mean arrival of the first and of the last five buffers, 20 buffers apart.
    auto meanAt = [&](size_t from) {
      // Averaging five arrivals evens out the wake-up delays of single buffers.
      double sum = 0;
      for (size_t i = from; i < from + 5; ++i)
        sum += std::chrono::duration<double>(data[i].at - data[0].at).count();
      return sum / 5;
    };
    double framesPerSecond = 20.0 * kFrames / (meanAt(20) - meanAt(0));
    // The tolerance is 960 frames per second, well below the 2400 that the drift makes, so a
    // device that ignored its drift would fail.
    EXPECT_NEAR(framesPerSecond, kRate * (1 + row.ppm * 1e-6), kRate * 0.02);
  }
}

TEST(VirtualInputTest, ClicksFallOnWholeUtcSeconds) {
  // The device takes its UTC base when it starts: 0.75 s into a second puts
  // the next click 0.25 s (12000 frames) into the recording.
  FakeClock clock(UnixSecondsToTicks(1767225600) + 7500000);
  // The fake clock has to be in place before the device starts, as that is when the base is taken.
  ScopedClock use(&clock);
  VirtualSettings s;
  s.inputs[2].source = VirtualSource::Click;
  VirtualAudioBackend backend(s);
  // 20 buffers are 16000 frames. The click at 12000 falls inside and the one a second later, at
  // 60000, does not.
  auto samples = testutil::Samples(Record(backend, 2, 20));
  // An onset is a nonzero left sample right after a zero one. The loop stops one frame early
  // because it looks at f + 1.
  std::vector<size_t> onsets;
  for (size_t f = 0; f + 1 < samples.size() / 2; ++f)
    if (samples[2 * f] == 0 && samples[2 * (f + 1)] != 0) onsets.push_back(f + 1);
  ASSERT_EQ(onsets.size(), 1u);
  EXPECT_NEAR(double(onsets[0]), 12000.0, 48.0);  // within 1 ms
  EXPECT_EQ(samples[2 * onsets[0]], PeakForLevel(-12));
  EXPECT_EQ(samples[2 * onsets[0] + 1], PeakForLevel(-12));
  // 2 ms are 96 frames at 48000 Hz, so this is the first frame after the click.
  EXPECT_EQ(samples[2 * (onsets[0] + 2 * 48)], 0);  // 2 ms long
}

TEST(VirtualInputTest, LoopsAWaveFile) {
  testing::TempDir dir;
  std::string path = dir.File("ramp.wav");
  {
    // The inner block ends the writer before the backend opens the file, so the file is complete
    // by then.
    WaveWriter w;
    ASSERT_TRUE(w.Open(path, kRate, 1, nullptr));
    std::vector<int16_t> ramp(100);
    for (int i = 0; i < 100; ++i) ramp[i] = int16_t(i * 10);
    // Append takes a length in bytes, hence the factor 2.
    ASSERT_TRUE(w.Append(ramp.data(), ramp.size() * 2));
  }
  VirtualSettings s;
  s.inputs[1].source = VirtualSource::Wave;
  s.inputs[1].waveFile = path;
  VirtualAudioBackend backend(s);
  auto samples = testutil::Samples(Record(backend, 1, 3));
  ASSERT_EQ(samples.size(), 3u * kFrames * 2);
  for (size_t f = 1; f < samples.size() / 2; ++f) {
    ASSERT_EQ(samples[2 * f], samples[2 * f + 1]) << f;  // mono file on both sides
    // The file runs from 0 to 990 in steps of 10. At the seam (990 + 10) % 1000 gives 0, so the
    // loop must neither drop nor repeat a frame.
    ASSERT_EQ(samples[2 * f], (samples[2 * (f - 1)] + 10) % 1000) << f;
  }

  s.inputs[1].waveFile = dir.File("missing.wav");
  VirtualAudioBackend broken(s);
  Collector c;
  std::unique_ptr<InputDevice> dev;
  // The backend is built without complaint; the missing file shows only when the input is opened.
  EXPECT_EQ(RecorderOpenError(broken.OpenInput(1, kStereo, c.Callback(), &dev)), -9);
}

TEST(VirtualInputTest, SettingsFileDescribesTheInputs) {
  AudioSettings file = AudioSettings::Parse(
      "# two inputs\n"
      "[virtual]\ninputs = 2\noutputs=1\n"
      "[Virtual Input 1]\r\nsource = silence\r\n"
      "; the second one louder and lower\n"
      "[VIRTUAL INPUT 2]\nSource=Sine\nleft_hz = 1000\nright_hz=1500\nlevel_db = -6,0\n"
      "[Virtual Output 1]\ndrift_ppm = 20\nkeep_buffers = 10\n");
  // The text mixes both comment signs, CRLF line ends, other capitals and spaces around "=" on
  // purpose. None of it may be reported as a problem.
  EXPECT_TRUE(file.Problems().empty());
  VirtualAudioBackend backend(VirtualSettings::FromSettings(file));
  EXPECT_EQ(backend.DeviceNames(AudioDirection::Input), (std::vector<std::string>{"Virtual Input 1", "Virtual Input 2"}));
  EXPECT_EQ(backend.DeviceNames(AudioDirection::Output), std::vector<std::string>{"Virtual Output 1"});
  EXPECT_EQ(backend.Settings().outputs.at(0).driftPpm, 20);
  EXPECT_EQ(backend.Settings().outputs.at(0).keepBuffers, 10u);

  auto silent = testutil::Samples(Record(backend, 0, 2));
  // Peaks are never negative, so a sum of zero means that both channels are silent.
  EXPECT_EQ(Stats(silent, 2, 0).peak + Stats(silent, 2, 1).peak, 0);
  auto tone = testutil::Samples(Record(backend, 1, 6));
  ChannelStats left = Stats(tone, 2, 0), right = Stats(tone, 2, 1);
  // The level "-6,0" is read with a decimal comma. At 1000 Hz a period has 48 samples, so one
  // falls on the crest and the peak can be exact.
  EXPECT_EQ(left.peak, PeakForLevel(-6));
  // Six buffers last 0.1 s, which holds 100 periods at 1000 Hz and 150 at 1500 Hz.
  EXPECT_NEAR(left.risingCrossings, 100, 1.5);
  EXPECT_NEAR(right.risingCrossings, 150, 1.5);
}

TEST(VirtualInputTest, MonoInputRecordsTheLeftTone) {
  VirtualAudioBackend backend;
  auto samples = testutil::Samples(Record(backend, 0, 6, kFrames, PcmFormat{kRate, 1, 16}));
  ASSERT_EQ(samples.size(), 6u * kFrames);
  // 500 Hz for 0.1 s gives 50 crossings. The right tone of 750 Hz would give 75, so the count
  // tells which one was recorded.
  EXPECT_NEAR(Stats(samples, 1, 0).risingCrossings, 50, 1.5);
}

// The stall variants, and the settings of a device that stalls 100 ms after
// its start.
struct StallRow {
  bool reportsError;
  bool holdsBuffers;
};
// The rows are a stall with an error, a silent one, and one with an error that also keeps its
// buffers.
constexpr StallRow kStallRows[] = {{true, false}, {false, false}, {true, true}};
// A template because it serves both input and output settings, which use the same names for the
// stall fields.
template <class Settings>
void SetStall(Settings& s, const StallRow& row) {
  s.stallAfterMs = 100;
  s.stallReportsError = row.reportsError;
  s.stallHoldsBuffers = row.holdsBuffers;
}

// A device set to stall 100 ms after its start, started with `total`
// buffers: it hands back about 100 ms of them, then nothing, reports the
// stall once when set to, and keeps its buffers on reset when set to.
template <class Device>
void ExpectStalled(Collector& c, std::unique_ptr<Device>& dev, bool reportsError, bool holdsBuffers, size_t total) {
  if (reportsError) {
    EXPECT_TRUE(c.WaitErrors(1, 2000));
  }
  // Long enough for the stall at 100 ms to be over, with room for a slow machine.
  std::this_thread::sleep_for(250ms);
  size_t delivered = c.DataCount();
  // 100 ms hold six buffers of 16.7 ms; the bounds allow two either way.
  EXPECT_GE(delivered, 4u);  // about 100 ms of audio
  EXPECT_LE(delivered, 8u);
  std::this_thread::sleep_for(100ms);
  // Another 100 ms would have brought about six more buffers from a running device.
  EXPECT_EQ(c.DataCount(), delivered);
  // The wait above only shows that an error came; this shows that it came once, or not at all for
  // a silent stall.
  EXPECT_EQ(c.errors, reportsError ? 1 : 0);
  dev->Reset();
  if (holdsBuffers) {
    EXPECT_EQ(c.DataCount(), delivered);
    EXPECT_EQ(dev->Close(), AudioResult::StillPlaying);
    dev.reset();  // destroying a device that holds buffers ends it all the same
  } else {
    // A reset hands back what the stall left queued, so that every buffer is accounted for and
    // Close succeeds.
    EXPECT_EQ(c.DataCount(), total);
    EXPECT_EQ(dev->Close(), AudioResult::Ok);
  }
}

TEST(VirtualInputTest, StallStopsDeliveringAndReportsOnce) {
  for (const StallRow& row : kStallRows) {
    SCOPED_TRACE(::testing::Message() << row.reportsError << row.holdsBuffers);
    VirtualSettings s;
    SetStall(s.inputs[0], row);
    VirtualAudioBackend backend(s);
    Collector c;
    std::unique_ptr<InputDevice> dev;
    ASSERT_EQ(backend.OpenInput(0, kStereo, c.Callback(), &dev), AudioResult::Ok);
    // 15 buffers are 250 ms of audio, so the queue cannot run empty before the stall and be
    // mistaken for it.
    Buffers bufs(15, kFrames * 4);
    for (auto& h : bufs.headers) {
      dev->Prepare(&h);
      dev->AddBuffer(&h);
    }
    dev->Start();
    ExpectStalled(c, dev, row.reportsError, row.holdsBuffers, 15);
  }
}

TEST(VirtualInputTest, DeviceRules) {
  VirtualSettings s;
  s.inputs[4].maxQueued = 2;
  s.inputs[5].prepareLimit = 3;
  VirtualAudioBackend backend(s);
  Collector c;
  std::unique_ptr<InputDevice> dev;

  EXPECT_EQ(backend.OpenInput(8, kStereo, c.Callback(), &dev), AudioResult::BadDeviceId);
  // Inputs have no default device: -1 is refused here, while outputs accept it.
  EXPECT_EQ(backend.OpenInput(-1, kStereo, c.Callback(), &dev), AudioResult::BadDeviceId);
  EXPECT_EQ(backend.OpenInput(0, PcmFormat{kRate, 3, 16}, c.Callback(), &dev), AudioResult::BadFormat);
  EXPECT_EQ(backend.OpenInput(0, PcmFormat{kRate, 2, 8}, c.Callback(), &dev), AudioResult::BadFormat);
  // A refused open makes no open callback.
  EXPECT_EQ(c.opens, 0);

  // Any rate opens, so that the callers' own checks decide.
  for (uint32_t rate : {7000u, 96000u}) {
    // The device is destroyed at the end of each pass, which frees input 0 for the next rate.
    std::unique_ptr<InputDevice> d;
    EXPECT_EQ(backend.OpenInput(0, PcmFormat{rate, 2, 16}, c.Callback(), &d), AudioResult::Ok);
  }

  ASSERT_EQ(backend.OpenInput(4, kStereo, c.Callback(), &dev), AudioResult::Ok);
  // Two opens in the loop and this one.
  EXPECT_EQ(c.opens, 3);
  std::unique_ptr<InputDevice> second;
  // An input belongs to one device at a time.
  EXPECT_EQ(backend.OpenInput(4, kStereo, c.Callback(), &second), AudioResult::Allocated);
  Buffers bufs(3, 512);
  // A buffer must be prepared before it is queued.
  EXPECT_EQ(dev->AddBuffer(&bufs.headers[0]), AudioResult::Unprepared);
  for (auto& h : bufs.headers) EXPECT_EQ(dev->Prepare(&h), AudioResult::Ok);
  EXPECT_EQ(dev->AddBuffer(&bufs.headers[0]), AudioResult::Ok);
  EXPECT_EQ(dev->AddBuffer(&bufs.headers[1]), AudioResult::Ok);
  // The limit of two queued buffers is reached. The third stays with the caller and is not among
  // those that Reset returns.
  EXPECT_EQ(dev->AddBuffer(&bufs.headers[2]), AudioResult::Refused);
  // A queued buffer still belongs to the device, so it can neither be unprepared nor may the
  // device be closed.
  EXPECT_EQ(dev->Unprepare(&bufs.headers[0]), AudioResult::StillPlaying);
  EXPECT_EQ(dev->Close(), AudioResult::StillPlaying);
  EXPECT_EQ(dev->Reset(), AudioResult::Ok);
  EXPECT_EQ(c.DataCount(), 2u);  // nothing recorded: they come back empty
  // The collector notes the whole buffer length, so the empty recording shows only in
  // bytesRecorded.
  EXPECT_EQ(c.data[0].bytes.size(), 512u);
  EXPECT_EQ(bufs.headers[0].bytesRecorded, 0u);
  EXPECT_EQ(dev->Close(), AudioResult::Ok);
  EXPECT_EQ(c.closes, 1);
  // After Close the object still exists, but its calls are refused.
  EXPECT_EQ(dev->Start(), AudioResult::InvalidHandle);
  dev.reset();
  EXPECT_EQ(backend.OpenInput(4, kStereo, c.Callback(), &second), AudioResult::Ok);  // free again

  ASSERT_EQ(backend.OpenInput(5, kStereo, c.Callback(), &dev), AudioResult::Ok);
  Buffers more(4, 512);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dev->Prepare(&more.headers[i]), AudioResult::Ok);
  // The limit counts prepared buffers even though none of them has been queued.
  EXPECT_EQ(dev->Prepare(&more.headers[3]), AudioResult::NoMemory);
}

TEST(VirtualInputTest, StopHandsBackTheBufferBeingFilled) {
  VirtualAudioBackend backend;
  Collector c;
  std::unique_ptr<InputDevice> dev;
  ASSERT_EQ(backend.OpenInput(0, kStereo, c.Callback(), &dev), AudioResult::Ok);
  // With one-second buffers the stop after 100 ms falls in the middle of the first.
  Buffers bufs(2, kRate * 4);  // one second each
  for (auto& h : bufs.headers) {
    dev->Prepare(&h);
    dev->AddBuffer(&h);
  }
  dev->Start();
  std::this_thread::sleep_for(100ms);
  dev->Stop();
  ASSERT_TRUE(c.WaitData(1, 2000));
  EXPECT_GT(bufs.headers[0].bytesRecorded, 0u);
  EXPECT_LT(bufs.headers[0].bytesRecorded, kRate * 4);
  // A partly filled buffer still ends on a whole 4-byte frame.
  EXPECT_EQ(bufs.headers[0].bytesRecorded % 4, 0u);
  dev->Reset();
  // Stop returned only the buffer being filled; the untouched second one comes back with Reset.
  EXPECT_EQ(c.DataCount(), 2u);
  EXPECT_EQ(dev->Close(), AudioResult::Ok);
}

// --- outputs ---------------------------------------------------------------

struct OutputRig {
  // The device is declared after the backend and the collector, so it is destroyed before both.
  std::shared_ptr<VirtualAudioBackend> backend;
  Collector c;
  std::unique_ptr<OutputDevice> dev;
  std::vector<std::vector<uint8_t>> memory;
  std::vector<AudioBuffer> headers;

  OutputRig(VirtualSettings s, const std::vector<uint32_t>& lengths) : backend(std::make_shared<VirtualAudioBackend>(s)) {
    // Both vectors get their full size up front. Growing them later could move the headers, whose
    // addresses the device holds while they are queued.
    memory.resize(lengths.size());
    headers.resize(lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i) {
      memory[i].resize(lengths[i]);
      // The pattern depends on the buffer and wraps at 256: buffer 2 starts at 14, and its byte
      // 250 is 8. Neighbouring buffers differ, so a swap shows.
      for (size_t j = 0; j < lengths[i]; ++j) memory[i][j] = uint8_t(i * 7 + j);
      headers[i].data = memory[i].data();
      headers[i].length = lengths[i];
      headers[i].user = i;
    }
  }
  // Leaves the device paused with everything queued; nothing plays until the test calls Restart.
  void OpenAndWrite(int index = 0) {
    ASSERT_EQ(backend->OpenOutput(index, kStereo, c.Callback(), &dev), AudioResult::Ok);
    for (auto& h : headers) {
      ASSERT_EQ(dev->Prepare(&h), AudioResult::Ok);
      ASSERT_EQ(dev->Write(&h), AudioResult::Ok);
    }
  }
};

TEST(VirtualOutputTimingTest, OpensPausedThenPlaysInOrderAtItsRate) {
  OutputRig rig({}, std::vector<uint32_t>(30, kFrames * 4));
  rig.OpenAndWrite();
  EXPECT_EQ(rig.c.opens, 1);
  // More than three buffers' time, so a device that started by itself would have returned some.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(rig.c.DataCount(), 0u);
  ASSERT_EQ(rig.dev->Restart(), AudioResult::Ok);
  ASSERT_TRUE(rig.c.WaitData(30, 5000));
  for (size_t i = 0; i < 30; ++i) EXPECT_EQ(rig.c.data[i].buffer, &rig.headers[i]);

  auto played = rig.backend->Played(0);
  ASSERT_EQ(played.size(), 30u);
  int stalls = 0;  // runs of buffers handed back more than 2 ms late
  int64_t worst = 0;
  std::vector<int64_t> jitters;
  for (size_t i = 0; i < played.size(); ++i) {
    EXPECT_EQ(played[i].data, rig.memory[i]);
    // Positions count on from the start of the stream: buffer 3 starts at frame 2400.
    EXPECT_EQ(played[i].startFrame, int64_t(i * kFrames));
    if (i) {
      // 800 frames take 166666.7 ticks of 100 ns. These are computed play-out times, not wake-up
      // times, so only rounding is allowed for.
      EXPECT_NEAR(double(played[i].endTime - played[i - 1].endTime), 1e7 * kFrames / kRate, 2.0);
    }
    int64_t jitter = played[i].returnedAt - played[i].endTime;
    EXPECT_GE(jitter, 0);  // never handed back before it has been played
    worst = std::max(worst, jitter);
    jitters.push_back(jitter);
    // Only the first late buffer of a run counts: delays of 1, 3, 2.5, 0.5 and 4 ms make two runs.
    if (jitter > 2 * kTicksPerMs && (i == 0 || jitters[i - 1] <= 2 * kTicksPerMs)) ++stalls;
  }
  // Well under 2 ms: the median below 1 ms, and only a few times a loaded
  // machine keeps the device's thread from running beyond 2 ms (each time
  // delays the buffers that end while it waits, one after the other).
  std::nth_element(jitters.begin(), jitters.begin() + 15, jitters.end());
  // After nth_element, index 15 of the 30 values holds the upper median. Reordering is harmless by
  // now, as the runs were counted in the loop above.
  EXPECT_LT(jitters[15], kTicksPerMs) << "worst " << worst / 1e4 << " ms";
  EXPECT_LE(stalls, 6) << "worst " << worst / 1e4 << " ms";
  EXPECT_EQ(rig.dev->Close(), AudioResult::Ok);
  EXPECT_EQ(rig.c.closes, 1);
}

TEST(VirtualOutputTest, TakesBuffersOfAnyLengthAndFollowsItsDrift) {
  struct Row {
    double ppm;
  } rows[] = {{0}, {50000}, {-50000}};
  // Lengths are in bytes and whole frames: 1, 333, 809, 800 and 1 frames.
  const std::vector<uint32_t> lengths = {4, 1332, 3236, 4 * kFrames, 4};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ppm);
    VirtualSettings s;
    s.outputs[0].driftPpm = row.ppm;
    OutputRig rig(s, lengths);
    rig.OpenAndWrite();
    rig.dev->Restart();
    ASSERT_TRUE(rig.c.WaitData(lengths.size(), 5000));
    auto played = rig.backend->Played(0);
    ASSERT_EQ(played.size(), lengths.size());
    // About 208.3 ticks at the nominal rate and 198.4 when 5 percent fast.
    const double ticksPerFrame = 1e7 / (kRate * (1 + row.ppm * 1e-6));
    for (size_t i = 1; i < played.size(); ++i)
      EXPECT_NEAR(double(played[i].endTime - played[i - 1].endTime), lengths[i] / 4 * ticksPerFrame, 2.0) << i;
  }
}

TEST(VirtualOutputTest, PauseHoldsThePlayOutAndResetHandsEverythingBack) {
  OutputRig rig({}, std::vector<uint32_t>(30, kFrames * 4));
  rig.OpenAndWrite();
  rig.dev->Restart();
  ASSERT_TRUE(rig.c.WaitData(5, 2000));
  rig.dev->Pause();
  // Buffers that ended just before the pause may still be on their way back, so the count is taken
  // after a short wait.
  std::this_thread::sleep_for(30ms);
  size_t atPause = rig.c.DataCount();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.c.DataCount(), atPause);
  rig.dev->Restart();
  ASSERT_TRUE(rig.c.WaitData(atPause + 3, 2000));
  auto played = rig.backend->Played(0);
  // The buffer cut by the pause ends after the pause; the play-out goes on from there.
  int64_t longest = 0;
  // Buffer ends are normally 16.7 ms apart. The buffer cut by the pause has at least the two
  // sleeps, 130 ms, added to that.
  for (size_t i = 1; i < played.size(); ++i) longest = std::max(longest, played[i].endTime - played[i - 1].endTime);
  EXPECT_GE(longest, 100 * kTicksPerMs);

  EXPECT_EQ(rig.dev->Close(), AudioResult::StillPlaying);
  EXPECT_EQ(rig.dev->Reset(), AudioResult::Ok);
  // Played and unplayed buffers together must make up all 30.
  EXPECT_EQ(rig.c.DataCount(), 30u);
  EXPECT_LT(rig.backend->Played(0).size(), 30u);  // reset buffers were not played
  EXPECT_EQ(rig.dev->Close(), AudioResult::Ok);
}

TEST(VirtualOutputTest, StallStopsPlayingAndReportsOnce) {
  for (const StallRow& row : kStallRows) {
    SCOPED_TRACE(::testing::Message() << row.reportsError << row.holdsBuffers);
    VirtualSettings s;
    SetStall(s.outputs[0], row);
    // 30 buffers last 0.5 s, far beyond the stall at 100 ms.
    OutputRig rig(s, std::vector<uint32_t>(30, kFrames * 4));
    rig.OpenAndWrite();
    std::this_thread::sleep_for(150ms);  // paused time does not count
    EXPECT_EQ(rig.c.DataCount(), 0u);
    rig.dev->Restart();
    ExpectStalled(rig.c, rig.dev, row.reportsError, row.holdsBuffers, 30);
  }
}

TEST(VirtualOutputTest, SettingsFileDescribesTheStall) {
  AudioSettings file = AudioSettings::Parse(
      "[Virtual Output 2]\nstall_after_ms = 250\nstall_error = no\nstall_holds_buffers = yes\n");
  VirtualSettings v = VirtualSettings::FromSettings(file);
  // An ASSERT, because at() throws when the entry is missing.
  ASSERT_EQ(v.outputs.count(1), 1u);
  EXPECT_EQ(v.outputs.at(1).stallAfterMs, 250u);
  EXPECT_FALSE(v.outputs.at(1).stallReportsError);
  EXPECT_TRUE(v.outputs.at(1).stallHoldsBuffers);
}

TEST(VirtualOutputTest, DefaultOutputAndWaveFile) {
  testing::TempDir dir;
  VirtualSettings s;
  s.outputs[0].waveFile = dir.File("out.wav");
  // The limit applies only to the list in memory; the wave file must still receive all three
  // buffers.
  s.outputs[0].keepBuffers = 2;
  OutputRig rig(s, {3200, 3200, 640});
  // -1 opens the default output, which is output 0, as its file and played list are the ones
  // checked.
  rig.OpenAndWrite(-1);
  rig.dev->Restart();
  ASSERT_TRUE(rig.c.WaitData(3, 2000));
  // The output is closed before its file is read back.
  EXPECT_EQ(rig.dev->Close(), AudioResult::Ok);
  EXPECT_EQ(rig.backend->Played(0).size(), 2u);  // only the newest are kept
  WaveData wave;
  std::string err;
  ASSERT_TRUE(ReadWaveFile(s.outputs[0].waveFile, &wave, &err)) << err;
  EXPECT_EQ(wave.sampleRate, kRate);
  EXPECT_EQ(wave.channels, 2);
  std::vector<uint8_t> all;
  for (auto& m : rig.memory) all.insert(all.end(), m.begin(), m.end());
  // Samples are 16-bit, so 3520 of them match the 3200 + 3200 + 640 bytes written.
  ASSERT_EQ(wave.samples.size() * 2, all.size());
  EXPECT_EQ(std::memcmp(wave.samples.data(), all.data(), all.size()), 0);
  rig.backend->ClearPlayed(0);
  EXPECT_TRUE(rig.backend->Played(0).empty());

  std::unique_ptr<OutputDevice> dev;
  EXPECT_EQ(rig.backend->OpenOutput(8, kStereo, rig.c.Callback(), &dev), AudioResult::BadDeviceId);
  // Eight inputs and no outputs: without any output there is no default to open.
  VirtualAudioBackend none(VirtualSettings{8, 0, {}, {}});
  EXPECT_EQ(none.OpenOutput(-1, kStereo, rig.c.Callback(), &dev), AudioResult::BadDeviceId);
}

TEST(WaveFileTest, RefusesWhatItCannotPlay) {
  testing::TempDir dir;
  struct Row {
    const char* what;
    // The strings are built with explicit lengths because they contain zero bytes, which would
    // otherwise end them early.
    std::string bytes;
  } rows[] = {
      {"empty", ""},
      {"not riff", std::string("RIFX\0\0\0\0WAVE", 12)},
      {"no data", std::string("RIFF\x04\0\0\0WAVE", 12)},
      {"8-bit", std::string("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x40\x1f\0\0\x01\0\x08\0data\x02\0\0\0\x01\x02", 46)},
      {"huge fmt", std::string("RIFF\0\0\0\0WAVEfmt \xff\xff\xff\x7f", 20)},
  };
  for (const Row& row : rows) {
    testing::WriteFile(dir.File("x.wav"), row.bytes);
    WaveData w;
    std::string err;
    EXPECT_FALSE(ReadWaveFile(dir.File("x.wav"), &w, &err)) << row.what;
    // A refusal must also come with a message for the user.
    EXPECT_FALSE(err.empty());
  }
}

}  // namespace
}  // namespace tw::audio
