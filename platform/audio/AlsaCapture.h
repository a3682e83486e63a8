#pragma once
// The ALSA calls a capture makes on its PCM once it is open, behind a small
// interface: the ALSA backend's inputs run on a PCM of the machine, and a
// test stands a fake device in for it (one that overruns on cue) to run the
// capture's own loop without a sound card.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/AudioDevice.h"

namespace tw::audio {

// Each call answers as ALSA's does: 0 or a count, or a negative errno
// (-EPIPE an overrun, -ESTRPIPE a suspend, -EAGAIN "not now").
class AlsaCapturePcm {
 public:
  virtual ~AlsaCapturePcm() = default;  // closes the PCM
  virtual int Prepare() = 0;            // snd_pcm_prepare
  virtual int Start() = 0;              // snd_pcm_start
  virtual int Drop() = 0;               // snd_pcm_drop
  virtual int Resume() = 0;             // snd_pcm_resume
  // snd_pcm_wait: above 0 when frames can be read, 0 after timeoutMs.
  virtual int Wait(int timeoutMs) = 0;
  // snd_pcm_readi: up to `frames` frames into dst; the frames read.
  virtual int64_t Read(uint8_t* dst, uint64_t frames) = 0;
  // snd_pcm_delay: the frames recorded and not yet read (negative: not known).
  virtual int64_t Delay() { return -1; }
};

// An input that captures from pcm as the ALSA backend's inputs do, named
// label in its messages; the Open event has been sent when it returns.
std::unique_ptr<InputDevice> MakeAlsaInput(std::unique_ptr<AlsaCapturePcm> pcm, const PcmFormat& format,
                                           std::string label, DeviceCallback callback);

}  // namespace tw::audio
