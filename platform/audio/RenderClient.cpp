/*
 * Queues PCM packets on an output device and keeps count of what has not been played yet. Activate
 * binds a client to a backend and an endpoint, and Initialize opens the device and fixes the
 * format and sizes. After that GetBuffer lends a packet, ReleaseBuffer scales it, splits it into
 * chunks and writes them, and OnDevice takes each chunk back, lowers the padding, feeds the meter
 * and wakes the feeder. The packet lists, the padding and the flags that OnDevice touches are
 * guarded by fM, and a packet returns to fFree once its last chunk is back. A device failure sets
 * fInvalidated, which this code never clears.
 */
#include "platform/audio/RenderClient.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/LittleEndian.h"
#include "core/Numbers.h"
#include "core/TextCodec.h"
#include "platform/thread/WorkerThread.h"

namespace tw::audio {

// Values out of range are clamped rather than refused, and an unknown mix_sample text gives 16-bit
// integers, so the mix format always passes ValidFormat.
RenderSettings ReadRenderSettings(const AudioSettings& s) {
  RenderSettings r;
  r.mixFormat.sampleRate = uint32_t(std::clamp<int64_t>(s.GetInt("render", "mix_rate", 48000), 4000, 384000));
  r.mixFormat.channels = uint16_t(std::clamp<int64_t>(s.GetInt("render", "mix_channels", 2), 1, 8));
  std::string sample = AsciiLower(std::string(Trim(s.GetString("render", "mix_sample", "s16"))));
  r.mixFormat.isFloat = sample == "float" || sample == "f32";
  r.mixFormat.bitsPerSample = r.mixFormat.isFloat || sample == "s32" ? 32 : 16;
  auto periodOf = [&](const char* key, double defMs) {
    double ms = std::clamp(s.GetFloat("render", key, defMs), 0.5, 1000.0);
    // Milliseconds become 100-ns units: 10 ms is 100000.
    return int64_t(std::llround(ms * 10000.0));
  };
  r.defaultPeriod = periodOf("period_ms", 10);
  // The minimum may not exceed the default: period_ms = 2 with min_period_ms = 3 gives 20000 for
  // both.
  r.minimumPeriod = std::min(r.defaultPeriod, periodOf("min_period_ms", 3));
  return r;
}

namespace {

bool ValidFormat(const PcmFormat& f) {
  if (f.channels < 1 || f.channels > 16 || f.sampleRate < 1 || f.sampleRate > 768000) return false;
  if (f.isFloat) return f.bitsPerSample == 32;
  return f.bitsPerSample == 8 || f.bitsPerSample == 16 || f.bitsPerSample == 24 || f.bitsPerSample == 32;
}

// Both ways of being occupied become one code, and results without a case of their own count as a
// lost device.
int32_t OpenResult(AudioResult r) {
  switch (r) {
    case AudioResult::Ok: return kAudioOk;
    case AudioResult::BadFormat: return kAudioUnsupportedFormat;
    case AudioResult::Allocated:
    case AudioResult::AlreadyOpen: return kAudioDeviceInUse;
    default: return kAudioDeviceInvalidated;
  }
}

// One sample as a magnitude of full scale.
float Magnitude(const PcmFormat& f, const uint8_t* p) {
  if (f.isFloat) {
    float v = GetLEFloat(p);
    // A NaN or infinity counts as silence so that it cannot stick in the peak. Finite floats are
    // not capped and may exceed 1.0.
    return std::isfinite(v) ? std::fabs(v) : 0.0f;
  }
  switch (f.bitsPerSample) {
    // Unsigned 8-bit samples have their zero at 128. The negative side reaches one step further,
    // so byte 0 gives 128 / 127 and is capped to 1.0; the other integer widths are capped for the
    // same reason.
    case 8: return std::min(1.0f, std::fabs(float(int(p[0]) - 128)) / 127.0f);
    case 16: return std::min(1.0f, std::fabs(float(int16_t(GetLE16(p)))) / 32767.0f);
    case 24: {
      // The three bytes go to the top of the word and are shifted back down to spread the sign: FF
      // FF FF becomes 0xFFFFFF00, then -1.
      int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
      return std::min(1.0f, float(std::fabs(double(v)) / 8388607.0));
    }
    default: return std::min(1.0f, float(std::fabs(double(int32_t(GetLE32(p)))) / 2147483647.0));
  }
}

// One sample times a gain, clamped to the sample's range.
void Scale(const PcmFormat& f, uint8_t* p, float gain) {
  if (f.isFloat) {
    PutLEFloat(p, GetLEFloat(p) * gain);
    return;
  }
  switch (f.bitsPerSample) {
    // The offset of 128 is taken off before scaling and put back after: byte 192 at gain 0.5 is
    // 64, then 32, stored as 160.
    case 8: p[0] = uint8_t(std::clamp<int64_t>(RoundHalfEven((int(p[0]) - 128) * double(gain)), -128, 127) + 128); break;
    case 16: PutLE16(p, uint16_t(int16_t(std::clamp<int64_t>(RoundHalfEven(int16_t(GetLE16(p)) * double(gain)), -32768, 32767)))); break;
    case 24: {
      int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
      auto s = uint32_t(int32_t(std::clamp<int64_t>(RoundHalfEven(v * double(gain)), -8388608, 8388607)));
      p[0] = uint8_t(s);
      p[1] = uint8_t(s >> 8);
      p[2] = uint8_t(s >> 16);
      break;
    }
    default:
      PutLE32(p, uint32_t(int32_t(std::clamp<int64_t>(RoundHalfEven(int32_t(GetLE32(p)) * double(gain)), INT32_MIN, INT32_MAX))));
  }
}

}  // namespace

int32_t RenderClient::Activate(const std::string& endpointId, std::unique_ptr<RenderClient>* out) {
  int index = kDefaultOutput;
  int32_t r = FindEndpoint(AudioDirection::Output, endpointId, &index);
  if (r != kAudioOk) return r;
  return Activate(CurrentAudioBackend(), index, out);
}

int32_t RenderClient::Activate(std::shared_ptr<AudioBackend> backend, int index, std::unique_ptr<RenderClient>* out) {
  if (!out) return kAudioPointer;
  // Cleared before the lookups, so a failure from here on leaves the caller with an empty pointer.
  out->reset();
  if (!backend) return kAudioNotFound;
  std::shared_ptr<AudioEndpoint> endpoint = backend->Endpoint(AudioDirection::Output, index);
  if (!endpoint) return kAudioNotFound;
  // Read before the endpoint is moved into the constructor call, where the order of the arguments
  // is not fixed. It also replaces -1 by the index the endpoint itself reports.
  const int resolved = endpoint->Index();
  out->reset(new RenderClient(std::move(backend), resolved, std::move(endpoint)));
  return kAudioOk;
}

// fSettings is read through fBackend, so fBackend must stay declared before it. The settings are
// held by value for the client's life, so periods and mix format do not shift under a stream.
RenderClient::RenderClient(std::shared_ptr<AudioBackend> backend, int index, std::shared_ptr<AudioEndpoint> endpoint)
    : fBackend(std::move(backend)), fIndex(index), fEndpoint(std::move(endpoint)),
      fSettings(fBackend->GetRenderSettings()) {}

RenderClient::~RenderClient() {
  // The device's thread ends with it; after that no callback comes.
  bool metered = fInitialized;
  // The device must go first: OnDevice uses fM and the packets, which are declared after fDevice
  // and would otherwise be destroyed before it. It also keeps a late chunk from filling the meter
  // again after MeterIdle.
  fDevice.reset();
  if (metered) fEndpoint->MeterIdle();
}

int32_t RenderClient::GetMixFormat(PcmFormat* format) const {
  if (!format) return kAudioPointer;
  *format = fSettings.mixFormat;
  return kAudioOk;
}

int32_t RenderClient::IsFormatSupported(ShareMode mode, const PcmFormat& format, std::optional<PcmFormat>* closest) {
  if (closest) closest->reset();
  if (!ValidFormat(format)) return kAudioUnsupportedFormat;
  if (mode == ShareMode::Shared) {
    if (format == fSettings.mixFormat) return kAudioOk;
    if (!closest) return kAudioUnsupportedFormat;
    *closest = fSettings.mixFormat;
    return kAudioFalse;
  }
  // The format of the client's own open stream is answered without opening the device a second
  // time.
  if (fInitialized && format == fFormat) return kAudioOk;
  // Exclusive mode finds out by really opening the device, with no callback, and closing it at
  // once. A device in use therefore gives kAudioDeviceInUse, not a verdict on the format.
  std::unique_ptr<OutputDevice> probe;
  AudioResult r = fBackend->OpenOutput(fIndex, format, nullptr, &probe);
  if (probe) probe->Close();
  return OpenResult(r);
}

int32_t RenderClient::GetDevicePeriod(int64_t* defaultPeriod, int64_t* minimumPeriod) const {
  if (!defaultPeriod && !minimumPeriod) return kAudioPointer;
  if (defaultPeriod) *defaultPeriod = fSettings.defaultPeriod;
  if (minimumPeriod) *minimumPeriod = fSettings.minimumPeriod;
  return kAudioOk;
}

// The client's state changes only after the device has opened, apart from fOpenError, so a failed
// call can be repeated with other arguments. Shared mode raises a short duration to the default
// period and ignores periodicity.
int32_t RenderClient::Initialize(ShareMode mode, uint32_t streamFlags, int64_t bufferDuration, int64_t periodicity,
                                 const PcmFormat& format) {
  if (fInitialized) return kAudioAlreadyInitialized;
  if (!ValidFormat(format)) return kAudioUnsupportedFormat;
  if (mode == ShareMode::Shared) {
    if (!(format == fSettings.mixFormat)) return kAudioUnsupportedFormat;
    bufferDuration = std::max(bufferDuration, fSettings.defaultPeriod);
  } else {
    if (bufferDuration < fSettings.minimumPeriod) return kAudioInvalidDevicePeriod;
    if ((streamFlags & kStreamFlagsEventCallback) && periodicity != 0 && periodicity != bufferDuration)
      return kAudioInvalidArg;
  }
  // 100000 units (10 ms) at 44100 Hz make 441 frames. The upper limit also lets Capacity double
  // the count within 32 bits.
  int64_t frames = RoundHalfEven(double(bufferDuration) * format.sampleRate / double(kReferenceTimePerSecond));
  if (frames < 1 || frames > 0x7FFFFFF) return kAudioInvalidArg;
  std::unique_ptr<OutputDevice> dev;
  // The callback holds a bare this pointer, so the client must outlive the device and stay at its
  // address.
  AudioResult r = fBackend->OpenOutput(fIndex, format, [this](DeviceEvent ev, AudioBuffer* b) { OnDevice(ev, b); },
                                       &dev);
  if (r != AudioResult::Ok) {
    fOpenError = LastOpenErrorText();
    if (fOpenError.empty()) fOpenError = std::string("the sound output cannot be opened: ") + AudioResultText(r);
    return OpenResult(r);
  }
  fOpenError.clear();
  fMode = mode;
  fFlags = streamFlags;
  fFormat = format;
  fBufferFrames = uint32_t(frames);
  // An event-driven exclusive stream plays each buffer whole (the event asks
  // for the next); otherwise the device takes a period at a time.
  const bool wholeBuffers = mode == ShareMode::Exclusive && (streamFlags & kStreamFlagsEventCallback);
  // 0 means no splitting. Otherwise a default period of 100000 units at 48000 Hz gives chunks of
  // 480 frames, and the lower bound of 1 keeps ReleaseBuffer from seeing a computed size of 0 as
  // "whole".
  fChunkFrames = wholeBuffers ? 0
                              : uint32_t(std::max<int64_t>(
                                    1, RoundHalfEven(double(fSettings.defaultPeriod) * format.sampleRate /
                                                     double(kReferenceTimePerSecond))));
  fDevice = std::move(dev);
  fInitialized = true;
  fEndpoint->SetChannelCount(format.channels);
  return kAudioOk;
}

// This is the limit GetBuffer checks the padding against. It can be twice what GetBufferSize
// reports, since an exclusive event-driven stream has one buffer playing while the next is filled.
uint32_t RenderClient::Capacity() const {
  bool doubleBuffer = fMode == ShareMode::Exclusive && (fFlags & kStreamFlagsEventCallback);
  return doubleBuffer ? 2 * fBufferFrames : fBufferFrames;
}

std::string RenderClient::ErrorText() const {
  if (!fInitialized) return fOpenError;
  {
    std::lock_guard<std::mutex> g(fM);
    if (!fInvalidated) return {};
  }
  // The device is asked after fM is released; the fallback text makes sure that a lost stream
  // never reports an empty reason.
  std::string text = fDevice->ErrorText();
  return text.empty() ? std::string("the sound output stopped playing") : text;
}

int32_t RenderClient::GetBufferSize(uint32_t* frames) const {
  if (!frames) return kAudioPointer;
  if (!fInitialized) return kAudioNotInitialized;
  *frames = fBufferFrames;
  return kAudioOk;
}

int32_t RenderClient::GetCurrentPadding(uint32_t* frames) const {
  if (!frames) return kAudioPointer;
  if (!fInitialized) return kAudioNotInitialized;
  std::lock_guard<std::mutex> g(fM);
  if (fInvalidated) return kAudioDeviceInvalidated;
  *frames = fPadding;
  return kAudioOk;
}

// Works only after Initialize, and must come before Start when the stream was opened with
// kStreamFlagsEventCallback. The event is shared, so a wake in progress keeps the old one alive
// when it is replaced.
int32_t RenderClient::SetEventHandle(std::shared_ptr<TEvent> event) {
  if (!event) return kAudioInvalidArg;
  if (!fInitialized) return kAudioNotInitialized;
  std::lock_guard<std::mutex> g(fM);
  fEvent = std::move(event);
  return kAudioOk;
}

// Only one packet may be out at a time; a second call before ReleaseBuffer gives kAudioOutOfOrder.
// Packets are reused through fFree and their data only grows, so a steady stream soon stops
// allocating.
int32_t RenderClient::GetBuffer(uint32_t frames, uint8_t** data) {
  if (!data) return kAudioPointer;
  *data = nullptr;
  if (!fInitialized) return kAudioNotInitialized;
  std::lock_guard<std::mutex> g(fM);
  if (fInvalidated) return kAudioDeviceInvalidated;
  if (fPending) return kAudioOutOfOrder;
  // The sum is taken in 64 bits so that a huge request cannot wrap round and pass. With a capacity
  // of 960 and a padding of 480, 480 frames fit and 481 do not.
  if (uint64_t(fPadding) + frames > Capacity()) return kAudioBufferTooLarge;
  // A request for 0 frames still gets room for one, so that *data points at real storage.
  const size_t bytes = size_t(std::max<uint32_t>(frames, 1)) * fFormat.BlockAlign();
  Packet* p = nullptr;
  if (!fFree.empty()) {
    p = fFree.back();
    fFree.pop_back();
  } else {
    // fPackets owns the packets while fFree and fPending only point at them. Each lives in its own
    // allocation, so growing the vector does not move it while the device holds pointers into it.
    fPackets.push_back(std::make_unique<Packet>());
    p = fPackets.back().get();
  }
  if (p->data.size() < bytes) p->data.resize(bytes);
  fPending = p;
  fPendingFrames = frames;
  *data = p->data.data();
  return kAudioOk;
}

// Gains are read once per chunk, at release time, so a volume change does not touch frames already
// queued. The peak is taken before scaling, and at gain 1.0 on every channel the samples stay bit
// for bit as delivered.
void RenderClient::ApplyGainAndMeasure(uint8_t* samples, uint32_t frames, std::vector<float>& peaks) {
  const uint32_t channels = fFormat.channels;
  const uint32_t sampleBytes = fFormat.bitsPerSample / 8;
  peaks.assign(channels, 0.0f);
  std::vector<float> gains(channels);
  bool unity = true;
  for (uint32_t c = 0; c < channels; ++c) {
    gains[c] = fEndpoint->Gain(c);
    unity = unity && gains[c] == 1.0f;
  }
  uint8_t* s = samples;
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < channels; ++c, s += sampleBytes) {
      peaks[c] = std::max(peaks[c], Magnitude(fFormat, s));
      if (!unity) Scale(fFormat, s, gains[c]);
    }
  }
}

int32_t RenderClient::ReleaseBuffer(uint32_t frames, uint32_t flags) {
  if (!fInitialized) return kAudioNotInitialized;
  Packet* p = nullptr;
  {
    std::lock_guard<std::mutex> g(fM);
    if (!fPending) return kAudioOutOfOrder;
    // Too large a count leaves the packet pending, so the caller can release it again with a valid
    // one.
    if (frames > fPendingFrames) return kAudioInvalidSize;
    p = fPending;
    fPending = nullptr;
    if (frames == 0) {
      fFree.push_back(p);
      return kAudioOk;
    }
    if (fInvalidated) {
      fFree.push_back(p);
      return kAudioDeviceInvalidated;
    }
  }
  const uint32_t align = fFormat.BlockAlign();
  // Silence is byte 0x80 for unsigned 8-bit samples and 0 for the others. It is written before
  // measuring, so the meter sees peaks of 0.
  if (flags & kBufferFlagsSilent)
    std::memset(p->data.data(), fFormat.bitsPerSample == 8 && !fFormat.isFloat ? 0x80 : 0, size_t(frames) * align);
  const uint32_t per = fChunkFrames ? fChunkFrames : frames;
  // Rounds up: 1000 frames in chunks of 480 give three, of 480, 480 and 40 frames.
  const size_t count = (frames + per - 1) / per;
  p->chunks.resize(count);  // the packet is not with the device: its chunks may move
  for (size_t i = 0; i < count; ++i) {
    Chunk& c = p->chunks[i];
    const uint32_t first = uint32_t(i) * per;
    c.packet = p;
    c.frames = std::min(per, frames - first);
    c.header.data = p->data.data() + size_t(first) * align;
    c.header.length = c.frames * align;
    // The chunk's address travels with the buffer and is how OnDevice finds it again, so p->chunks
    // must not be resized until the device has returned them all.
    c.header.user = reinterpret_cast<uintptr_t>(&c);
    ApplyGainAndMeasure(c.header.data, c.frames, c.peaks);
    fDevice->Prepare(&c.header);
  }
  {
    std::lock_guard<std::mutex> g(fM);
    // All the bookkeeping is done before the first Write, because the device's thread may return a
    // chunk while later ones are still being written. OnDevice would ignore a chunk not marked as
    // queued, and the padding would stay too high.
    for (Chunk& c : p->chunks) c.queued = true;
    p->outstanding = uint32_t(count);
    fPadding += frames;
  }
  for (size_t i = 0; i < count; ++i) {
    if (fDevice->Write(&p->chunks[i].header) == AudioResult::Ok) continue;
    // The device failed: what it did not take is not queued.
    std::lock_guard<std::mutex> g(fM);
    // Chunks from the failed one onwards are taken back; earlier ones still return through
    // OnDevice. If the third of four fails, outstanding drops by two, and the packet is freed here
    // only if the first two are already back.
    for (size_t k = i; k < count; ++k) {
      p->chunks[k].queued = false;
      fPadding -= std::min(fPadding, p->chunks[k].frames);
      --p->outstanding;
    }
    if (p->outstanding == 0) fFree.push_back(p);
    fInvalidated = true;
    return kAudioDeviceInvalidated;
  }
  return kAudioOk;
}

// Runs for the device's events and shares fM with the client's thread. An error only marks the
// stream and wakes the feeder, whose next call then gets kAudioDeviceInvalidated.
void RenderClient::OnDevice(DeviceEvent ev, AudioBuffer* b) {
  std::shared_ptr<TEvent> wake;
  if (ev == DeviceEvent::Data && b) {
    auto* c = reinterpret_cast<Chunk*>(b->user);
    std::lock_guard<std::mutex> g(fM);
    // A chunk that ReleaseBuffer has taken back, or that was already returned, must not be counted
    // twice.
    if (!c->queued) return;
    c->queued = false;
    fPadding -= std::min(fPadding, c->frames);
    if (fMetering) fEndpoint->MeterPlayed(c->peaks, c->frames);
    // Once the packet is in fFree, GetBuffer may hand it out again, so the chunk must not be used
    // after fM is released.
    if (--c->packet->outstanding == 0) fFree.push_back(c->packet);
    wake = fEvent;
  } else if (ev == DeviceEvent::Error) {
    std::lock_guard<std::mutex> g(fM);
    fInvalidated = true;
    wake = fEvent;
  }
  // Signalled after fM is released, so the woken thread does not run straight into the lock. The
  // local shared_ptr keeps the event alive until then.
  if (wake) wake->Set();
}

int32_t RenderClient::Start() {
  if (!fInitialized) return kAudioNotInitialized;
  if (fStarted) return kAudioNotStopped;
  std::shared_ptr<TEvent> wake;
  {
    std::lock_guard<std::mutex> g(fM);
    if (fInvalidated) return kAudioDeviceInvalidated;
    if ((fFlags & kStreamFlagsEventCallback) && !fEvent) return kAudioEventHandleNotSet;
    // Set before the device runs, so that the first chunk played already reaches the meter.
    fMetering = true;
    wake = fEvent;
  }
  if (fDevice->Restart() != AudioResult::Ok) return kAudioDeviceInvalidated;
  fStarted = true;
  // This first wake lets an event-driven feeder fill the buffer before any chunk has been played.
  if (wake) wake->Set();
  return kAudioOk;
}

int32_t RenderClient::Stop() {
  if (!fInitialized) return kAudioNotInitialized;
  if (!fStarted) return kAudioFalse;
  fDevice->Pause();
  fStarted = false;
  {
    std::lock_guard<std::mutex> g(fM);
    // OnDevice feeds the meter while holding fM, so once this block is done no chunk can add peaks
    // after MeterIdle has cleared them.
    fMetering = false;
  }
  fEndpoint->MeterIdle();
  return kAudioOk;
}

int32_t RenderClient::Reset() {
  if (!fInitialized) return kAudioNotInitialized;
  if (fStarted) return kAudioNotStopped;
  {
    std::lock_guard<std::mutex> g(fM);
    // A packet still lent out must be released first. The lock ends before the device is reset,
    // because OnDevice takes fM for each chunk handed back and would deadlock.
    if (fPending) return kAudioOutOfOrder;
  }
  fDevice->Reset();  // hands every queued packet back through OnDevice
  return kAudioOk;
}

// The old policy and priority are saved first; if they cannot be read, nothing is changed. The
// priority is clamped to the system's SCHED_FIFO range, which on Linux turns 0 into 1.
RealtimeScheduling::RealtimeScheduling(int priority) {
  sched_param old{};
  if (pthread_getschedparam(pthread_self(), &fOldPolicy, &old) != 0) return;
  fOldPriority = old.sched_priority;
  sched_param p{};
  p.sched_priority = std::clamp(priority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
  fRaised = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
}

// Acts on the calling thread, so the object must be destroyed on the thread that created it.
RealtimeScheduling::~RealtimeScheduling() {
  if (!fRaised) return;
  sched_param old{};
  old.sched_priority = fOldPriority;
  pthread_setschedparam(pthread_self(), fOldPolicy, &old);
}

}  // namespace tw::audio
