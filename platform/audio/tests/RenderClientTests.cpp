/*
 * Checks the rendering side of the audio layer: clients that queue PCM frames on an output, the
 * endpoint that scales and meters them, and the settings that give the mix format and periods. A
 * test sets the mix format on a backend, activates a client, initializes it, fills buffers through
 * GetBuffer and ReleaseBuffer, starts it and waits until the padding is zero. The virtual backend
 * keeps what it played, so most stream tests compare those bytes with the queued ones. The ALSA
 * test can only check that the queue drains. Durations are in 100 ns units, so 100000 is 10 ms.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/LittleEndian.h"
#include "core/testing/TempDir.h"
#include "platform/audio/AlsaAudio.h"
#include "platform/audio/Endpoint.h"
#include "platform/audio/RenderClient.h"
#include "platform/thread/WorkerThread.h"
#include "platform/audio/VirtualAudio.h"
#include "core/testing/Wait.h"

using tw::testing::WaitUntil;

namespace tw::audio {
namespace {

using namespace std::chrono_literals;

// The fields are rate, channels, bits and whether samples are floats. A frame therefore takes 4
// bytes here and 8 in the float format, which the byte offsets below rely on.
const PcmFormat kMix16{48000, 2, 16, false};
const PcmFormat kMixFloat{48000, 2, 32, true};

// A virtual backend of its own (not installed) with the given mix format.
std::shared_ptr<VirtualAudioBackend> Backend(const PcmFormat& mix, VirtualSettings settings = {}) {
  auto b = std::make_shared<VirtualAudioBackend>(settings);
  // The mix format is set before a client is activated, since clients report it and shared streams
  // must match it.
  RenderSettings r;
  r.mixFormat = mix;
  b->SetRenderSettings(r);
  return b;
}

// Index -1 asks for the default output, which is output 0 on the virtual backend. The check is an
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
std::unique_ptr<RenderClient> Client(const std::shared_ptr<AudioBackend>& b, int index = -1) {
  std::unique_ptr<RenderClient> c;
  EXPECT_EQ(RenderClient::Activate(b, index, &c), kAudioOk);
  return c;
}

// Queues frames of 16-bit stereo whose left sample is its frame number and right its negation.
void QueueRamp(RenderClient& c, uint32_t first, uint32_t frames) {
  // An ASSERT here leaves only this helper, not the calling test. The caller needs at least
  // `frames` free in the buffer and no buffer already taken.
  uint8_t* data = nullptr;
  ASSERT_EQ(c.GetBuffer(frames, &data), kAudioOk);
  for (uint32_t i = 0; i < frames; ++i) {
    PutLE16(data + 4 * i, uint16_t(first + i));
    // The negation is stored as two's complement: frame 302 gets 302 on the left and 65234 on the
    // right, which reads back as -302.
    PutLE16(data + 4 * i + 2, uint16_t(-int(first + i)));
  }
  ASSERT_EQ(c.ReleaseBuffer(frames, 0), kAudioOk);
}

// Joining the buffers hides how the stream was cut up, so tests compare frames and not packet
// borders.
std::vector<uint8_t> PlayedBytes(const VirtualAudioBackend& b, int index) {
  std::vector<uint8_t> all;
  for (const PlayedBuffer& p : b.Played(index)) all.insert(all.end(), p.data.begin(), p.data.end());
  return all;
}

bool Drained(RenderClient& c) {
  // A failing call returns false here, so an error cannot pass for an empty queue.
  uint32_t padding = 1;
  return c.GetCurrentPadding(&padding) == kAudioOk && padding == 0;
}

TEST(RenderClientTest, FormatSupportInEachMode) {
  VirtualSettings vs;
  vs.outputs[0].sampleTypes = kVirtualS16;  // the device takes 16-bit only
  auto backend = Backend(kMixFloat, vs);
  auto c = Client(backend);
  PcmFormat mix;
  ASSERT_EQ(c->GetMixFormat(&mix), kAudioOk);
  EXPECT_EQ(mix, kMixFloat);
  struct Case {
    const char* name;
    ShareMode mode;
    PcmFormat format;
    int32_t result;
    // A format is proposed only together with kAudioFalse. Accepted and unsupported formats leave
    // `closest` empty.
    bool proposesMix;
  } cases[] = {
      {"shared: the mix format", ShareMode::Shared, kMixFloat, kAudioOk, false},
      {"shared: another rate", ShareMode::Shared, {44100, 2, 32, true}, kAudioFalse, true},
      {"shared: 16-bit at the mix rate", ShareMode::Shared, kMix16, kAudioFalse, true},
      {"shared: 12-bit samples", ShareMode::Shared, {48000, 2, 12, false}, kAudioUnsupportedFormat, false},
      {"shared: 16-bit floats", ShareMode::Shared, {48000, 2, 16, true}, kAudioUnsupportedFormat, false},
      {"shared: no channels", ShareMode::Shared, {48000, 0, 16, false}, kAudioUnsupportedFormat, false},
      {"exclusive: what the device takes", ShareMode::Exclusive, {44100, 2, 16, false}, kAudioOk, false},
      {"exclusive: what it refuses", ShareMode::Exclusive, kMixFloat, kAudioUnsupportedFormat, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Declared inside the loop so that a proposal from one row cannot carry over to the next.
    std::optional<PcmFormat> closest;
    EXPECT_EQ(c->IsFormatSupported(k.mode, k.format, &closest), k.result);
    EXPECT_EQ(closest.has_value(), k.proposesMix);
    if (closest) {
      EXPECT_EQ(*closest, kMixFloat);
    }
  }
  // The probe left the device free.
  EXPECT_EQ(c->Initialize(ShareMode::Exclusive, 0, 1000000, 0, PcmFormat{44100, 2, 16, false}), kAudioOk);
  // A client is initialized once; repeating the very same call is refused as well.
  EXPECT_EQ(c->Initialize(ShareMode::Exclusive, 0, 1000000, 0, PcmFormat{44100, 2, 16, false}),
            kAudioAlreadyInitialized);
  // Shared mode needs the mix format, and the device must take it.
  auto other = Client(backend, 1);
  // The refused call leaves the client uninitialized, so the next line can try again with the mix
  // format. Output 1 is used because output 0 takes only 16-bit and is held by the exclusive
  // stream.
  EXPECT_EQ(other->Initialize(ShareMode::Shared, 0, 1000000, 0, kMix16), kAudioUnsupportedFormat);
  EXPECT_EQ(other->Initialize(ShareMode::Shared, 0, 1000000, 0, kMixFloat), kAudioOk);
  std::unique_ptr<RenderClient> none;
  // With the default settings index 8 names no output.
  EXPECT_EQ(RenderClient::Activate(backend, 8, &none), kAudioNotFound);
}

TEST(RenderClientTest, PacketsPlayInOrderAndThePaddingCountsWhatIsQueued) {
  auto backend = Backend(kMix16);
  auto c = Client(backend);
  uint32_t frames = 0;
  // The buffer has no size until Initialize has chosen one.
  EXPECT_EQ(c->GetBufferSize(&frames), kAudioNotInitialized);
  // Shared mode takes at least the default period (10 ms).
  ASSERT_EQ(c->Initialize(ShareMode::Shared, 0, 10000, 0, kMix16), kAudioOk);
  ASSERT_EQ(c->GetBufferSize(&frames), kAudioOk);
  // The request was 1 ms, or 48 frames. Raised to the 10 ms period it becomes 48000 × 0.01 = 480.
  EXPECT_EQ(frames, 480u);

  uint8_t* data = nullptr;
  // A release needs a buffer taken by GetBuffer first.
  EXPECT_EQ(c->ReleaseBuffer(10, 0), kAudioOutOfOrder);
  // One frame more than the whole buffer. The refusal leaves nothing taken, as QueueRamp takes a
  // buffer right after it.
  EXPECT_EQ(c->GetBuffer(481, &data), kAudioBufferTooLarge);
  QueueRamp(*c, 0, 300);
  EXPECT_EQ(c->GetBuffer(181, &data), kAudioBufferTooLarge);  // 180 free
  ASSERT_EQ(c->GetBuffer(180, &data), kAudioOk);
  uint8_t* again = nullptr;
  // Only one buffer can be out at a time, whatever its size.
  EXPECT_EQ(c->GetBuffer(1, &again), kAudioOutOfOrder);
  // Releasing more than was taken fails but keeps the buffer out, so the smaller release below
  // still counts.
  EXPECT_EQ(c->ReleaseBuffer(181, 0), kAudioInvalidSize);
  std::memset(data, 0x55, 180 * 4);
  // The silent flag must override the 0x55 bytes. Releasing 100 of the 180 frames taken queues
  // just those 100, which makes 300 + 100 = 400.
  ASSERT_EQ(c->ReleaseBuffer(100, kBufferFlagsSilent), kAudioOk);
  ASSERT_EQ(c->GetBuffer(0, &data), kAudioOk);
  ASSERT_EQ(c->ReleaseBuffer(0, 0), kAudioOk);  // nothing queued
  uint32_t padding = 0;
  ASSERT_EQ(c->GetCurrentPadding(&padding), kAudioOk);
  EXPECT_EQ(padding, 400u);

  std::this_thread::sleep_for(30ms);
  ASSERT_EQ(c->GetCurrentPadding(&padding), kAudioOk);
  EXPECT_EQ(padding, 400u) << "nothing plays before Start";
  // Stopping a stream that was not started is no error, but kAudioFalse tells that nothing
  // changed.
  EXPECT_EQ(c->Stop(), kAudioFalse);
  ASSERT_EQ(c->Start(), kAudioOk);
  EXPECT_EQ(c->Start(), kAudioNotStopped);
  // Reset works on a stopped stream only; the end of the test shows it accepted.
  EXPECT_EQ(c->Reset(), kAudioNotStopped);
  ASSERT_TRUE(WaitUntil([&] { return Drained(*c); }));
  // The stream is still running after its queue ran empty. New frames must follow on, with no
  // filler recorded in the gap.
  QueueRamp(*c, 300, 50);
  ASSERT_TRUE(WaitUntil([&] { return Drained(*c); }));
  EXPECT_EQ(c->Stop(), kAudioOk);

  std::vector<uint8_t> played = PlayedBytes(*backend, 0);
  ASSERT_EQ(played.size(), 450u * 4);
  for (uint32_t f = 0; f < 450; ++f) {
    int left = GetLEi16(&played[4 * f]), right = GetLEi16(&played[4 * f + 2]);
    // Frames 0 to 299 are the first ramp, 300 to 399 the silence, and the rest the second ramp,
    // which starts at 300. Frame 420 should thus hold 420 - 100 = 320.
    int want = f < 300 ? int(f) : f < 400 ? 0 : int(f) - 100;
    ASSERT_EQ(left, want) << "frame " << f;
    ASSERT_EQ(right, -want) << "frame " << f;
  }

  // Queued while stopped, dropped by Reset.
  QueueRamp(*c, 0, 100);
  ASSERT_EQ(c->Reset(), kAudioOk);
  ASSERT_EQ(c->GetCurrentPadding(&padding), kAudioOk);
  EXPECT_EQ(padding, 0u);
}

TEST(RenderClientTest, EventDrivenExclusiveStreamQueuesTwoBuffers) {
  auto backend = Backend(kMix16);
  auto c = Client(backend);
  const PcmFormat f{44100, 2, 16, false};
  // A 1 ms period is too short for the device.
  EXPECT_EQ(c->Initialize(ShareMode::Exclusive, kStreamFlagsEventCallback, 10000, 10000, f), kAudioInvalidDevicePeriod);
  // An event-driven exclusive stream needs its buffer duration and period to be equal; here they
  // are 10 ms and 5 ms.
  EXPECT_EQ(c->Initialize(ShareMode::Exclusive, kStreamFlagsEventCallback, 100000, 50000, f), kAudioInvalidArg);
  ASSERT_EQ(c->Initialize(ShareMode::Exclusive, kStreamFlagsEventCallback, 100000, 100000, f), kAudioOk);
  uint32_t frames = 0;
  ASSERT_EQ(c->GetBufferSize(&frames), kAudioOk);
  // 10 ms at 44100 Hz is 441 frames.
  EXPECT_EQ(frames, 441u);
  // The stream would have no way to ask for data, so it refuses to start until an event is set.
  EXPECT_EQ(c->Start(), kAudioEventHandleNotSet);
  auto event = std::make_shared<TEvent>(false);
  ASSERT_EQ(c->SetEventHandle(event), kAudioOk);

  // The first buffer is queued before Start, so there is something to play at once.
  QueueRamp(*c, 0, frames);
  ASSERT_EQ(c->Start(), kAudioOk);
  ASSERT_TRUE(event->WaitFor(5000)) << "Start asks for the next buffer";
  QueueRamp(*c, frames, frames);  // the second of the double buffer
  uint8_t* data = nullptr;
  // With both buffers queued not even one frame fits.
  EXPECT_EQ(c->GetBuffer(1, &data), kAudioBufferTooLarge);
  ASSERT_TRUE(event->WaitFor(5000)) << "a played buffer asks for the next";
  QueueRamp(*c, 2 * frames, frames);
  ASSERT_TRUE(WaitUntil([&] { return Drained(*c); }));
  c->Stop();
  // Three buffers of 441 frames at 4 bytes make 5292 bytes.
  EXPECT_EQ(PlayedBytes(*backend, 0).size(), 3u * frames * 4);
}

TEST(RenderClientTest, FloatMixPlaysOnTheVirtualOutputAndIntoItsWaveFile) {
  testing::TempDir dir;
  VirtualSettings vs;
  vs.outputs[0].waveFile = dir.File("out.wav");
  auto backend = Backend(kMixFloat, vs);
  auto c = Client(backend);
  ASSERT_EQ(c->Initialize(ShareMode::Shared, 0, 200000, 0, kMixFloat), kAudioOk);
  uint8_t* data = nullptr;
  ASSERT_EQ(c->GetBuffer(480, &data), kAudioOk);
  // The index counts samples, not frames: even ones are left and get 0.5, odd ones are right and
  // get -1.25.
  for (int i = 0; i < 960; ++i) PutLEFloat(data + 4 * i, i % 2 ? -1.25f : 0.5f);  // beyond full scale passes
  ASSERT_EQ(c->ReleaseBuffer(480, 0), kAudioOk);
  ASSERT_EQ(c->Start(), kAudioOk);
  ASSERT_TRUE(WaitUntil([&] { return Drained(*c); }));
  // Destroying the client ends the stream before the file is read, so the size and header checked
  // below are final.
  c.reset();
  std::vector<uint8_t> played = PlayedBytes(*backend, 0);
  ASSERT_EQ(played.size(), 480u * 8);
  EXPECT_EQ(GetLEFloat(&played[0]), 0.5f);
  EXPECT_EQ(GetLEFloat(&played[4]), -1.25f);
  std::string wave = testing::ReadFile(dir.File("out.wav"));
  // A 44-byte header, then 480 frames of 8 bytes: 3884 in all.
  ASSERT_EQ(wave.size(), 44u + 480 * 8);
  auto* h = reinterpret_cast<const uint8_t*>(wave.data());
  EXPECT_EQ(GetLE16(h + 20), 3);  // IEEE float
  // Bytes per second, 48000 × 8. The next two fields are the bytes per frame and the bits per
  // sample.
  EXPECT_EQ(GetLE32(h + 28), 384000u);
  EXPECT_EQ(GetLE16(h + 32), 8);
  EXPECT_EQ(GetLE16(h + 34), 32);
}

TEST(RenderClientTest, VolumeScalesWhatPlaysWhileTheMeterShowsTheStream) {
  auto backend = Backend(kMix16);
  auto endpoint = backend->Endpoint(AudioDirection::Output, -1);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint, backend->Endpoint(AudioDirection::Output, 0)) << "the default is the first output";
  EXPECT_EQ(endpoint->FriendlyName(), "Virtual Output 1");
  ASSERT_EQ(endpoint->SetMasterScalar(0.5f), kAudioOk);
  // Channel and master levels multiply: the left plays at 0.5 and the right at 0.5 × 0.5 = 0.25.
  ASSERT_EQ(endpoint->SetChannelScalar(1, 0.5f), kAudioOk);

  auto c = Client(backend);
  ASSERT_EQ(c->Initialize(ShareMode::Shared, 0, 1000000, 0, kMix16), kAudioOk);
  uint8_t* data = nullptr;
  ASSERT_EQ(c->GetBuffer(4800, &data), kAudioOk);
  for (int f = 0; f < 4800; ++f) {
    // Odd frames are positive and even ones negative, so frame 1 (bytes 4 to 7) and frame 0 show
    // rounding in both directions.
    PutLE16(data + 4 * f, uint16_t(f % 2 ? 16000 : -16000));
    PutLE16(data + 4 * f + 2, uint16_t(f % 2 ? 32767 : -32767));
  }
  ASSERT_EQ(c->ReleaseBuffer(4800, 0), kAudioOk);
  // Starting from 1 shows that the call really writes the zeros.
  float peaks[2] = {1, 1};
  ASSERT_EQ(endpoint->GetChannelsPeakValues(2, peaks), kAudioOk);
  EXPECT_EQ(peaks[0], 0.0f) << "nothing played yet";
  ASSERT_EQ(c->Start(), kAudioOk);
  ASSERT_TRUE(WaitUntil([&] { return Drained(*c); }));
  ASSERT_EQ(endpoint->GetChannelsPeakValues(2, peaks), kAudioOk);
  // The meter reads the samples before the volume is applied; after it the left would show half of
  // this.
  EXPECT_NEAR(peaks[0], 16000 / 32767.0, 1e-6);
  EXPECT_FLOAT_EQ(peaks[1], 1.0f);
  EXPECT_FLOAT_EQ(endpoint->PeakValue(), 1.0f);
  // The count must equal the endpoint's two channels.
  EXPECT_EQ(endpoint->GetChannelsPeakValues(1, peaks), kAudioInvalidArg);

  std::vector<uint8_t> played = PlayedBytes(*backend, 0);
  ASSERT_EQ(played.size(), 4800u * 4);
  EXPECT_EQ(GetLEi16(&played[4]), 8000);     // left × 0.5
  // 32767 × 0.25 is 8191.75, which rounds to 8192, and the negative sample rounds alike to -8192.
  EXPECT_EQ(GetLEi16(&played[6]), 8192);     // right × 0.25, to the nearest
  EXPECT_EQ(GetLEi16(&played[2]), -8192);

  ASSERT_EQ(endpoint->SetMute(true), kAudioOk);
  QueueRamp(*c, 1000, 100);
  ASSERT_TRUE(WaitUntil([&] { return Drained(*c); }));
  played = PlayedBytes(*backend, 0);
  // The check starts at byte 19200, behind the first 4800 frames. The ramp from 1000 has no zero
  // samples, so zeros can only come from the mute.
  for (size_t i = 4800 * 4; i < played.size(); ++i) ASSERT_EQ(played[i], 0) << "muted";
  c->Stop();
  EXPECT_EQ(endpoint->PeakValue(), 0.0f) << "a stopped stream shows no level";
}

TEST(EndpointTest, ChangesAreCheckedAndNotified) {
  AudioEndpoint e(AudioDirection::Output, 0, "Out", "Out", 2, 480);
  std::vector<AudioEndpoint::VolumeState> seen;
  // The list is read right after the setters without waiting, so the callback has to run before a
  // setter returns.
  uint64_t id = e.RegisterNotify([&](const AudioEndpoint::VolumeState& s) { seen.push_back(s); });
  EXPECT_EQ(e.SetMasterScalar(0.25f), kAudioOk);
  EXPECT_EQ(e.SetMasterScalar(1.5f), kAudioInvalidArg);
  EXPECT_EQ(e.SetMasterScalar(-0.1f), kAudioInvalidArg);
  EXPECT_EQ(e.SetChannelScalar(2, 0.5f), kAudioInvalidArg);
  EXPECT_EQ(e.SetChannelScalar(1, 0.5f), kAudioOk);
  EXPECT_EQ(e.SetMute(true), kAudioOk);
  // Six calls but three notifications: a refused value changes nothing and tells nobody.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FLOAT_EQ(seen[0].master, 0.25f);
  EXPECT_FALSE(seen[1].muted);
  // Each notification carries the whole state, so the untouched left channel is there too.
  EXPECT_EQ(seen[1].channels, (std::vector<float>{1.0f, 0.5f}));
  EXPECT_TRUE(seen[2].muted);
  EXPECT_EQ(e.Gain(1), 0.0f);
  e.SetMute(false);
  // 0.25 × 0.5. Muting forces the gain to zero but keeps the levels for later.
  EXPECT_FLOAT_EQ(e.Gain(1), 0.125f);
  e.UnregisterNotify(id);
  e.SetMute(true);
  // Unmuting added the fourth entry; the mute after unregistering added none.
  EXPECT_EQ(seen.size(), 4u);

  // The meter keeps at least one period of the newest packets.
  e.MeterPlayed({0.9f, 0.1f}, 480);
  e.MeterPlayed({0.2f, 0.3f}, 100);
  // The newest packet covers only 100 of the 480 frames of a period, so the older 0.9 still
  // counts.
  EXPECT_FLOAT_EQ(e.PeakValue(), 0.9f);
  // The two newest packets now cover 400 + 100 = 500 frames, more than a period, and the first one
  // drops out.
  e.MeterPlayed({0.2f, 0.3f}, 400);
  float p[2];
  ASSERT_EQ(e.GetChannelsPeakValues(2, p), kAudioOk);
  EXPECT_FLOAT_EQ(p[0], 0.2f);
  EXPECT_FLOAT_EQ(p[1], 0.3f);
}

TEST(RenderSettingsTest, ReadFromTheSoundSettings) {
  RenderSettings d = ReadRenderSettings(AudioSettings::Parse(""));
  EXPECT_EQ(d.mixFormat, kMix16);
  EXPECT_EQ(d.defaultPeriod, 100000);
  EXPECT_EQ(d.minimumPeriod, 30000);
  RenderSettings r = ReadRenderSettings(
      AudioSettings::Parse("[render]\nmix_rate = 44100\nmix_channels = 1\nmix_sample = float\nperiod_ms = 2,5\n"));
  EXPECT_EQ(r.mixFormat, (PcmFormat{44100, 1, 32, true}));
  // The comma is read as a decimal point: 2.5 ms is 25000 units. The minimum period comes down
  // from its default of 3 ms so that it does not exceed the period.
  EXPECT_EQ(r.defaultPeriod, 25000);
  EXPECT_EQ(r.minimumPeriod, 25000);
  VirtualSettings v = VirtualSettings::FromSettings(AudioSettings::Parse("[Virtual Output 2]\nformats = s16, float\n"));
  // Sections count from 1 and the map from 0, so "Virtual Output 2" is entry 1.
  EXPECT_EQ(v.outputs.at(1).sampleTypes, uint32_t(kVirtualS16 | kVirtualFloat));
}

TEST(RenderClientTest, PlaysToTheAlsaNullDevice) {
  AlsaSettings s;
  // ALSA's "null" device discards what it is given, so no sound card is needed.
  s.outputPins[0] = "null";
  auto backend = std::make_shared<AlsaAudioBackend>(s);
  for (const PcmFormat& mix : {kMix16, kMixFloat}) {
    SCOPED_TRACE(mix.isFloat ? "float" : "16-bit");
    RenderSettings r;
    r.mixFormat = mix;
    backend->SetRenderSettings(r);
    // The client lives for one pass of the loop, so the output is released before the next format
    // opens it.
    auto c = Client(backend, 0);
    ASSERT_EQ(c->Initialize(ShareMode::Shared, 0, 500000, 0, mix), kAudioOk);
    uint32_t frames = 0;
    ASSERT_EQ(c->GetBufferSize(&frames), kAudioOk);
    uint8_t* data = nullptr;
    ASSERT_EQ(c->GetBuffer(frames, &data), kAudioOk);
    // Zero bytes are silence in both formats; only the block size differs.
    std::memset(data, 0, size_t(frames) * mix.BlockAlign());
    ASSERT_EQ(c->ReleaseBuffer(frames, 0), kAudioOk);
    ASSERT_EQ(c->Start(), kAudioOk);
    EXPECT_TRUE(WaitUntil([&] { return Drained(*c); }));
    EXPECT_EQ(c->Stop(), kAudioOk);
  }
}

}  // namespace
}  // namespace tw::audio
