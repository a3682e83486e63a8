// The ALSA capture's loop over a stand-in for the sound card: a PCM that
// overruns, is suspended or is lost on cue, so that what the capture does
// then shows without a card that misbehaves.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/AlsaCapture.h"
#include "platform/audio/tests/AudioTestUtil.h"
#include "platform/time/FakeClock.h"

namespace tw::audio {
namespace {
namespace capturetest {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kBufferFrames = 480;  // 10 ms
constexpr uint32_t kReadFrames = 160;    // what one read gives
constexpr size_t kFaultRead = 6;         // the read that fails: where the third buffer begins
constexpr uint32_t kHeldMs = 50;         // the capture was held up this long before it

// What the stand-in was asked and does, shared with the test (the device
// owns the stand-in and destroys it as it closes).
struct Script {
  int fault = -EPIPE;    // what the faulty read answers
  int resumeAgain = 0;   // Resume answers -EAGAIN this often first
  std::mutex m;
  std::vector<std::string> calls;
  size_t reads = 0;
  int frame = 0;  // the next frame the card hands out; its sample is its number
  void Note(const std::string& call) {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(call);
  }
};

class StandInPcm final : public AlsaCapturePcm {
 public:
  explicit StandInPcm(std::shared_ptr<Script> s) : fS(std::move(s)) {}
  int Prepare() override { return Noted("prepare", 0); }
  int Start() override { return Noted("start", 0); }
  int Drop() override { return Noted("drop", 0); }
  int Resume() override {
    std::lock_guard<std::mutex> g(fS->m);
    if (fS->resumeAgain > 0) {
      --fS->resumeAgain;
      fS->calls.push_back("resume later");
      return -EAGAIN;
    }
    fS->calls.push_back("resume");
    return 0;
  }
  int Wait(int) override {
    size_t reads;
    {
      std::lock_guard<std::mutex> g(fS->m);
      reads = fS->reads;
    }
    // The capture is held up before the faulty read: the card's own buffer ran full.
    if (reads == kFaultRead) GetClock().SleepMs(kHeldMs);
    if (reads > kFaultRead + 6) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0;  // nothing more to read
    }
    return 1;
  }
  int64_t Read(uint8_t* dst, uint64_t frames) override {
    std::lock_guard<std::mutex> g(fS->m);
    if (fS->reads++ == kFaultRead) {
      fS->calls.push_back("read fails");
      return fS->fault;
    }
    const uint64_t n = std::min<uint64_t>(frames, kReadFrames);
    for (uint64_t i = 0; i < n; ++i, ++fS->frame) {
      dst[2 * i] = uint8_t(fS->frame);
      dst[2 * i + 1] = uint8_t(fS->frame >> 8);
    }
    fS->calls.push_back("read");
    return int64_t(n);
  }

 private:
  int Noted(const char* call, int result) {
    fS->Note(call);
    return result;
  }
  std::shared_ptr<Script> fS;
};

// A buffer as it came back: its frames lost before it and its samples.
struct Returned {
  uint32_t framesLost = 0;
  std::vector<int16_t> samples;
};

struct Returns {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Returned> buffers;
  int errors = 0;
  DeviceCallback Callback() {
    return [this](DeviceEvent ev, AudioBuffer* b) {
      std::lock_guard<std::mutex> g(m);
      if (ev == DeviceEvent::Error) ++errors;
      if (ev == DeviceEvent::Data && b->bytesRecorded > 0) {
        const std::vector<uint8_t> bytes(b->data, b->data + b->bytesRecorded);
        Returned r{b->framesLost, {}};
        for (size_t i = 0; i < bytes.size() / 2; ++i) r.samples.push_back(testutil::SampleAt(bytes, i));
        buffers.push_back(std::move(r));
      }
      cv.notify_all();
    };
  }
  // Waits until `count` buffers came back or an error was told.
  void Wait(size_t count) {
    std::unique_lock<std::mutex> lk(m);
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return buffers.size() >= count || errors > 0; });
  }
};

// An overrun (-EPIPE) and a suspend (-ESTRPIPE) restart the capture and are
// no failure: the frames of the time the capture was held up (and the
// suspended card took to resume) are told in the buffer after them, and
// the capture goes on into it. A card that is gone is the device's Error.
TEST(AlsaCaptureTest, AnOverrunRestartsTheCaptureAndTellsTheFramesLost) {
  struct Row {
    const char* what;
    int fault;
    int resumeAgain;
    std::vector<std::string> recovery;  // the calls after the faulty read, before the next read
    uint32_t lost;                      // frames told in the third buffer
  } rows[] = {
      {"overrun", -EPIPE, 0, {"prepare", "start"}, kHeldMs * kRate / 1000},
      {"suspend", -ESTRPIPE, 2, {"resume later", "resume later", "resume"}, (kHeldMs + 10) * kRate / 1000},
      {"card gone", -ENODEV, 0, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeClock clock;  // times the hold-up exactly
    ScopedClock use(&clock);
    auto script = std::make_shared<Script>();
    script->fault = row.fault;
    script->resumeAgain = row.resumeAgain;
    Returns returns;
    testutil::Buffers bufs(4, kBufferFrames * 2);  // outlive the device
    std::unique_ptr<InputDevice> dev =
        MakeAlsaInput(std::make_unique<StandInPcm>(script), PcmFormat{kRate, 1, 16}, "stand-in", returns.Callback());
    for (AudioBuffer& h : bufs.headers) {
      ASSERT_EQ(dev->Prepare(&h), AudioResult::Ok);
      ASSERT_EQ(dev->AddBuffer(&h), AudioResult::Ok);
    }
    ASSERT_EQ(dev->Start(), AudioResult::Ok);
    returns.Wait(4);
    dev->Stop();
    dev->Reset();
    const std::string errorText = dev->ErrorText();
    dev.reset();  // its thread has ended: what it did is all in the script

    const std::vector<std::string>& calls = script->calls;
    std::vector<std::string> expected = {"prepare", "start", "read", "read", "read", "read", "read", "read",
                                         "read fails"};
    expected.insert(expected.end(), row.recovery.begin(), row.recovery.end());
    std::lock_guard<std::mutex> g(returns.m);
    if (row.lost == 0) {
      // Told once, and nothing more is read.
      EXPECT_EQ(returns.errors, 1);
      EXPECT_EQ(returns.buffers.size(), 2u);
      expected.push_back("drop");
      EXPECT_EQ(calls, expected);
      EXPECT_NE(errorText.find("stand-in stopped working"), std::string::npos) << errorText;
      continue;
    }
    EXPECT_EQ(returns.errors, 0);
    ASSERT_EQ(returns.buffers.size(), 4u);
    ASSERT_GE(calls.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + expected.size()), expected);
    EXPECT_EQ(calls[expected.size()], "read");  // the capture goes on
    // Each buffer holds the frames the card handed out, in order; the third,
    // which the capture restarted into, tells what the hold-up lost.
    int next = 0;
    for (size_t k = 0; k < returns.buffers.size(); ++k) {
      const Returned& r = returns.buffers[k];
      EXPECT_EQ(r.framesLost, k == 2 ? row.lost : 0u) << "buffer " << k;
      ASSERT_EQ(r.samples.size(), kBufferFrames);
      for (uint32_t f = 0; f < kBufferFrames; ++f, ++next) ASSERT_EQ(r.samples[f], int16_t(next)) << "buffer " << k;
    }
  }
}

}  // namespace capturetest
}  // namespace
}  // namespace tw::audio
