#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/testing/TempDir.h"
#include "core/testing/Wait.h"
#include "platform/audio/VirtualAudio.h"
#include "service/group/LoggerMod.h"

using tw::testing::WaitUntil;

namespace tw {
namespace {

// The insert recorder goes through the same slot routines as the recorder:
// a stop that gives up takes it out of the group, but no second insert is
// cued on the spool before its thread has ended.
class LoggerModInsertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Input 1 stops delivering after 300 ms and then keeps its buffers, so
    // closing it takes its recorder a second per wait.
    audio::VirtualSettings vs;
    vs.inputCount = 2;
    vs.inputs[1] = {.stallAfterMs = 300, .stallReportsError = false, .stallHoldsBuffers = true};
    audio::InstallVirtualBackend(vs);
    spool = dir.File("Channels_1_2.qal");
    TAudioLogFifoWritter::CreateLogFile(spool, false, 10, 48000, 2, 4, 2);
  }
  void TearDown() override { audio::SetAudioBackend(nullptr); }

  testing::TempDir dir{"tw-group-insert"};
  std::string spool;
};

TEST_F(LoggerModInsertTest, AStopThatGivesUpKeepsTheNextInsertWaitingForTheThread) {
  TLoggerModuleTimings timings;
  timings.InsertStopWaitMs = 50;
  timings.RecorderStallTimeoutMs = 10000;
  auto m = std::make_unique<TLoggerModule>();
  m->SetTimings(timings);
  m->SetLogFileName(spool);

  // Two seconds of one session, recorded from input 0.
  m->StartLogging(0, 48000);
  ASSERT_TRUE(m->IsLogging());
  const int64_t first = [&] {
    int64_t t = 0;
    EXPECT_TRUE(WaitUntil([&] { return (t = m->GetLastRecordTime()) > 0; }));
    return t;
  }();
  ASSERT_TRUE(WaitUntil([&] { return m->GetLastRecordTime() > first + 2 * kTicksPerSecond; }));
  m->StopLogging();
  // An end between two blocks (they are 1/60 s long): one on a block's own stamp is refused.
  const int64_t duration = kTicksPerSecond + kTicksPerSecond / 120;

  // Device 0 + 1: the stuck input. The insert writes until the input stalls.
  ASSERT_TRUE(m->CueForInsert(0, first, duration));
  ASSERT_TRUE(WaitUntil([&] { return m->GetLastInsertTime() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the stall, counted from the input's start

  m->StopInsert();
  EXPECT_FALSE(m->IsInsertActive());
  EXPECT_EQ(m->GetLastInsertTime(), 0);
  TQUVAudioDelayStatus s;
  m->UpdateStatus(s);
  EXPECT_EQ(s.Inserter.State, dos_Stopped);

  // Its thread still closes the input: no second insert until it has ended.
  EXPECT_FALSE(m->CueForInsert(0, first, duration));
  EXPECT_FALSE(m->IsInsertActive());
  // Device 255 + 1: no such input, so the insert that is cued ends at once.
  ASSERT_TRUE(WaitUntil([&] { return m->CueForInsert(255, first, duration); }));
  ASSERT_TRUE(WaitUntil([&] { return !m->IsInsertActive(); }));
  EXPECT_EQ(m->LastInsertErrorCode(), -9);  // "The selected audio device is not available!"
  m->UpdateStatus(s);
  EXPECT_EQ(s.Inserter.State, dos_Failed);
  EXPECT_EQ(s.Inserter.LastErrorCode, -9);
}

}  // namespace
}  // namespace tw
