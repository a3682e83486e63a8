#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "service/player/tests/PlayerTestUtil.h"

namespace tw {
namespace {

using namespace playertest;

TEST(AudioLogPlayerLockTest, CorrectionSwitchesBeyondTwoMsAndHoldsUntilZeroIsCrossed) {
  struct Row {
    TAudioLogPlayerTimeAdustMode from;
    int64_t lateUs;
    TAudioLogPlayerTimeAdustMode to;
  };
  const Row rows[] = {
      {tam_None, 3000, tam_Backwards},  {tam_None, 2000, tam_None},       {tam_None, 2001, tam_Backwards},
      {tam_None, -2000, tam_None},      {tam_None, -2001, tam_Forward},   {tam_Backwards, 500, tam_Backwards},
      {tam_Backwards, 0, tam_None},     {tam_Backwards, -500, tam_None},  {tam_Forward, -500, tam_Forward},
      {tam_Forward, 0, tam_None},       {tam_Forward, 3000, tam_None},    {tam_None, 0, tam_None},
  };
  for (const Row& r : rows)
    EXPECT_EQ(NextTimeAdustMode(r.from, r.lateUs * 10), r.to) << "from " << int(r.from) << " late " << r.lateUs;
}

class AudioLogPlayerTest : public ::testing::Test {
 protected:
  void TearDown() override { audio::SetAudioBackend(nullptr); }
  testing::TempDir fDir{"player"};
};

// A click recorded on every whole UTC second and played 2 s later leaves the
// output at that second + 2 s; the time status shows nothing played while the
// player finds its place, then the block it played last and how long after
// its stamp that was.
// The real-time checks (sync within a few ms, drift over 30 s) run on their own.
using AudioLogPlayerTimingTest = AudioLogPlayerTest;

TEST_F(AudioLogPlayerTimingTest, ClicksLeaveTheOutputAtTheirSecondPlusTheDelay) {
  auto backend = InstallClickBackend();
  Recording rec(fDir);
  rec.Start();
  SleepFor(kSpoolLeadMs);
  StandInOwner owner(rec.File(), rec.Writer());
  TAudioLogPlayer player(PlayFormat(), 0, kDelay2s, rec.Header().TotalDataBlockSize);
  owner.Attach(player);
  player.Start();

  // The first buffer comes back no sooner than 10 ms + one block after the lookup.
  int64_t stamp = -1, delta = -1;
  uint32_t gpi = 1;
  TAudioLogPlayerTimeAdustMode mode = tam_Backwards;
  player.GetTimeStatus(stamp, delta, gpi, mode);
  EXPECT_EQ(stamp, 0);
  EXPECT_EQ(mode, tam_None);

  ASSERT_TRUE(WaitPlaying(player, 4000));
  const int64_t playingFrom = GetClock().NowTicks();
  SleepFor(3300);
  player.GetTimeStatus(stamp, delta, gpi, mode);
  EXPECT_GT(stamp, playingFrom - kDelay2s);
  EXPECT_EQ(gpi & 0xFFFF, kGpiWord);
  EXPECT_EQ(player.BufferCount(), 16u);
  EXPECT_EQ(player.BufferBytes(), rec.Header().TotalDataBlockSize + 16);

  uint32_t left = 0, right = 0;
  player.GetAudioLevel(left, right);  // a click was played since the levels were last read
  EXPECT_EQ(left, uint32_t(audio::PeakForLevel(-12)));
  EXPECT_EQ(right, uint32_t(audio::PeakForLevel(-12)));
  SleepFor(1500 + WorkOffMs(StartLate(owner, kDelay2s), kSyncTolerance));

  player.Terminate();
  ASSERT_TRUE(owner.WaitDone(2000));
  EXPECT_EQ(owner.DoneCode(), 0);
  EXPECT_EQ(player.LastErrorCode(), 0);
  EXPECT_EQ(rec.RecorderError(), 0);

  const std::vector<StandInOwner::Placement> placements = owner.Placements();
  ASSERT_EQ(placements.size(), 1u);
  const std::vector<audio::PlayedBuffer> played = backend->Played(0);
  // The status named a block served (its GPI word counts the blocks), which
  // the output played as the same in the order of the buffers, and it was
  // played when the output handed that buffer back, before the next one.
  const std::vector<StandInOwner::Served>& served = placements[0].blocks;
  size_t k = 0;
  while (k < served.size() && served[k].gpi != gpi) ++k;
  ASSERT_LT(k, served.size()) << "GPI word " << gpi;
  EXPECT_EQ(served[k].stamp, stamp);
  ASSERT_LT(k + 1, played.size());
  EXPECT_GE(delta, played[k].returnedAt - stamp - kTicksPerMs);
  EXPECT_LE(delta, played[k + 1].returnedAt - stamp + kTicksPerMs);

  const auto onsets = ClickOnsets(played, kRate);
  EXPECT_GE(ExpectPlacedThenHeld(onsets, placements[0], 0, INT64_MAX, kDelay2s, kSyncTolerance, "no drift"), 2u);
}

// Outputs whose clocks run 300 ppm fast and slow drift 9 ms in 30 s; the
// one-frame corrections keep each within 3 ms of time stamp + delay.
TEST_F(AudioLogPlayerTimingTest, CorrectionsHoldTheDelayOnFastAndSlowOutputs) {
  audio::VirtualOutputSettings fast, slow;
  fast.driftPpm = 300;
  slow.driftPpm = -300;
  auto backend = InstallClickBackend({{0, fast}, {1, slow}});
  Recording rec(fDir);
  rec.Start();
  SleepFor(kSpoolLeadMs);
  const uint32_t blockSize = rec.Header().TotalDataBlockSize;
  StandInOwner fastOwner(rec.File(), rec.Writer()), slowOwner(rec.File(), rec.Writer());
  TAudioLogPlayer fastPlayer(PlayFormat(), 0, kDelay2s, blockSize);
  TAudioLogPlayer slowPlayer(PlayFormat(), 1, kDelay2s, blockSize);
  fastOwner.Attach(fastPlayer);
  slowOwner.Attach(slowPlayer);
  fastPlayer.Start();
  slowPlayer.Start();
  ASSERT_TRUE(WaitPlaying(fastPlayer, 4000));
  ASSERT_TRUE(WaitPlaying(slowPlayer, 1000));

  constexpr int64_t kHold = 3 * kTicksPerMs;
  const int64_t late = std::max(StartLate(fastOwner, kDelay2s), StartLate(slowOwner, kDelay2s));
  std::map<int, int> fastModes, slowModes;  // samples of each correction
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30500 + WorkOffMs(late, kHold));
  while (std::chrono::steady_clock::now() < until) {
    int64_t stamp, delta;
    uint32_t gpi;
    TAudioLogPlayerTimeAdustMode mode;
    fastPlayer.GetTimeStatus(stamp, delta, gpi, mode);
    ++fastModes[mode];
    slowPlayer.GetTimeStatus(stamp, delta, gpi, mode);
    ++slowModes[mode];
    SleepFor(20);
  }
  fastPlayer.Terminate();
  slowPlayer.Terminate();
  ASSERT_TRUE(fastOwner.WaitDone(2000));
  ASSERT_TRUE(slowOwner.WaitDone(2000));
  EXPECT_EQ(fastOwner.DoneCode(), 0);
  EXPECT_EQ(slowOwner.DoneCode(), 0);

  // A fast output plays early: blocks are lengthened; a slow one shortened.
  // (Jitter of the time stamps may ask for the other correction now and then.)
  EXPECT_GT(fastModes[tam_Forward], 0);
  EXPECT_GT(slowModes[tam_Backwards], 0);

  // The first click shows where the player found its place; once within
  // 3 ms, the corrections hold it there to the end. (Without them the drift
  // would cross the whole band of 6 ms in 20 s.)
  for (int output : {0, 1}) {
    const std::string what = output == 0 ? "+300 ppm" : "-300 ppm";
    const std::vector<StandInOwner::Placement> placements = (output == 0 ? fastOwner : slowOwner).Placements();
    ASSERT_EQ(placements.size(), 1u) << what;
    const auto onsets = ClickOnsets(backend->Played(output), kRate);
    EXPECT_GE(ExpectPlacedThenHeld(onsets, placements[0], 0, INT64_MAX, kDelay2s, kHold, what), 20u);
  }
}

// A new recording session: the player plays out what it queued, finds its
// place again and goes on with the new session at time stamp + delay, with
// nothing left of the old session before it.
TEST_F(AudioLogPlayerTimingTest, NewSessionMakesThePlayerSynchroniseAgain) {
  auto backend = InstallClickBackend();
  Recording rec(fDir);
  rec.Start();
  SleepFor(kSpoolLeadMs);
  StandInOwner owner(rec.File(), rec.Writer());
  TAudioLogPlayer player(PlayFormat(), 0, kDelay2s, rec.Header().TotalDataBlockSize);
  owner.Attach(player);
  player.Start();
  ASSERT_TRUE(WaitPlaying(player, 4000));
  SleepFor(1200 + WorkOffMs(StartLate(owner, kDelay2s), kSyncTolerance));
  EXPECT_EQ(player.SyncCount(), 1u);

  owner.Bind(nullptr);
  rec.Stop();
  rec.Start();  // a new session
  const int64_t newSession = GetClock().NowTicks();
  owner.Bind(rec.Writer());

  SleepFor(2000 + 3300);
  SleepFor(WorkOffMs(StartLate(owner, kDelay2s), kSyncTolerance));
  EXPECT_FALSE(player.Finished());
  EXPECT_EQ(player.LastErrorCode(), 0);
  EXPECT_EQ(owner.SessionChanges(), 1);
  EXPECT_EQ(player.SyncCount(), 2u);
  int64_t stamp, delta;
  uint32_t gpi;
  TAudioLogPlayerTimeAdustMode mode;
  player.GetTimeStatus(stamp, delta, gpi, mode);
  EXPECT_GT(stamp, newSession);

  player.Terminate();
  ASSERT_TRUE(owner.WaitDone(2000));
  EXPECT_EQ(owner.Done(), 1);
  EXPECT_EQ(owner.DoneCode(), 0);

  // Each session starts where the player found its place in it, and then
  // holds the delay.
  const std::vector<StandInOwner::Placement> placements = owner.Placements();
  ASSERT_EQ(placements.size(), 2u);
  const auto onsets = ClickOnsets(backend->Played(0), kRate);
  const int64_t switched = newSession + kDelay2s;
  EXPECT_GE(ExpectPlacedThenHeld(onsets, placements[0], 0, switched, kDelay2s, kSyncTolerance, "first session"), 1u);
  EXPECT_GE(ExpectPlacedThenHeld(onsets, placements[1], switched, INT64_MAX, kDelay2s, kSyncTolerance, "new session"),
            2u);
}

// Stamps as a loaded recorder and a clock set back give them: the player
// finds its place at the first of a run of 30 equal stamps and then plays
// every block once, in order, across the run and a stamp that steps back
// 1.2 s. Each block carries its number as its samples.
TEST_F(AudioLogPlayerTest, PlaysEveryBlockInOrderOverEqualStampsAndAStepBack) {
  auto backend = InstallClickBackend();
  Recording rec(fDir);
  const int64_t run = GetClock().NowTicks() / kTicksPerMs * kTicksPerMs - 500 * kTicksPerMs;
  const int64_t block = kTicksPerSecond / 60 / kTicksPerMs * kTicksPerMs;
  auto stampOf = [&](int k) {
    if (k < 60) return run - 5 * kTicksPerSecond - (60 - k) * block;  // a second, ending 5 s before
    if (k < 90) return run;                                            // handed back together
    if (k < 150) return run + (k - 89) * block;
    return run - 200 * kTicksPerMs + (k - 149) * block;  // the clock set back
  };
  constexpr int kBlocks = 210;
  {
    TAudioLogFifoWritter w(rec.File());
    std::vector<uint8_t> pcm(kRate / 60 * 4);
    for (int k = 0; k < kBlocks; ++k) {
      for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        const uint16_t v = static_cast<uint16_t>(1000 + 10 * k);
        pcm[i] = static_cast<uint8_t>(v & 0xFF);
        pcm[i + 1] = static_cast<uint8_t>(v >> 8);
      }
      w.AddData(pcm.data(), static_cast<uint16_t>(pcm.size()), 0, TicksToDays(stampOf(k)));
    }
  }
  StandInOwner owner(rec.File(), nullptr);
  TAudioLogPlayer player(PlayFormat(), 0, kDelay2s, rec.Header().TotalDataBlockSize);
  owner.Attach(player);
  // The player looks for the block of now + 10 ms - 2 s: before the equal
  // run and after the second before it, for as long as it starts within 1.5 s.
  player.Start();
  auto lastPlayed = [&] {
    int64_t stamp = 0, delta = 0;
    uint32_t gpi = 0;
    TAudioLogPlayerTimeAdustMode mode;
    player.GetTimeStatus(stamp, delta, gpi, mode);
    return stamp;
  };
  for (int waited = 0; waited < 15000 && lastPlayed() != stampOf(kBlocks - 1); waited += 20) SleepFor(20);
  EXPECT_EQ(lastPlayed(), stampOf(kBlocks - 1));
  player.Terminate();
  ASSERT_TRUE(owner.WaitDone(2000));
  EXPECT_EQ(owner.DoneCode(), 0);

  // The blocks as played: a new number wherever the samples change. A
  // correction repeats or drops one frame, never a block.
  std::vector<int> played;
  for (const audio::PlayedBuffer& b : backend->Played(0))
    for (size_t f = 0; f + 3 < b.data.size(); f += 4) {
      const int v = int16_t(uint16_t(b.data[f] | (b.data[f + 1] << 8)));
      if (v < 1000 || (v - 1000) % 10 != 0) continue;
      const int k = (v - 1000) / 10;
      if (played.empty() || played.back() != k) played.push_back(k);
    }
  std::vector<int> expected;
  for (int k = 61; k < kBlocks; ++k) expected.push_back(k);  // after the block found, the run's first
  EXPECT_EQ(played, expected);
}

// Failures end the player with the code of its table, then the done notice.
TEST_F(AudioLogPlayerTest, FailuresEndWithTheirCodeThenTheDoneNotice) {
  enum class Owner { None, NoRead, ReadFails, ReadRaises };
  struct Row {
    const char* what;
    std::optional<audio::PcmFormat> format;
    int device;
    uint32_t blockSize;
    bool occupy;  // the output is held by another client
    Owner owner;
    int code;
  };
  const uint32_t block = 1600 + 20;
  const Row rows[] = {
      {"96000 Hz", PlayFormat(96000), 0, block, false, Owner::None, -16},
      {"7000 Hz", PlayFormat(7000), 0, block, false, Owner::None, -16},
      {"no such device", PlayFormat(), 99, block, false, Owner::None, -9},
      {"no format", std::nullopt, 0, block, false, Owner::None, -6},
      {"device in use", PlayFormat(), 0, block, true, Owner::None, -8},
      {"buffer below 512 bytes", PlayFormat(), 0, 400, false, Owner::None, -15},
      {"no read handler", PlayFormat(), 0, block, false, Owner::NoRead, -1},
      {"spool read fails", PlayFormat(), -1, block, false, Owner::ReadFails, -3},
      {"read handler raises", PlayFormat(), 0, block, false, Owner::ReadRaises, -21},
  };
  InstallClickBackend();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::unique_ptr<audio::OutputDevice> holder;
    if (r.occupy) {
      ASSERT_EQ(audio::OpenOutputDevice(0, PlayFormat(), nullptr, &holder), audio::AudioResult::Ok);
    }
    TAudioLogPlayer player(r.format, r.device, kDelay2s, r.blockSize);
    std::mutex m;
    std::condition_variable cv;
    int done = 0, doneCode = 1;
    player.SetOnPlayerDone([&](TAudioLogPlayer* p) {
      std::lock_guard<std::mutex> g(m);
      ++done;
      doneCode = p->LastErrorCode();
      cv.notify_all();
    });
    if (r.owner != Owner::None) {
      // The spool always has a block at the time asked for.
      player.SetOnFindClosestTimeProc(
          [](TAudioLogPlayer*, int64_t requested, int32_t& index, uint32_t& session, int64_t& stamp) {
            index = 0;
            session = 1;
            stamp = requested;
          });
    }
    if (r.owner == Owner::ReadFails)
      player.SetOnReadData([](TAudioLogPlayer*, PAudioLogFifoDataBlock, uint32_t, bool&, int& rc) { rc = -3; });
    if (r.owner == Owner::ReadRaises)
      player.SetOnReadData([](TAudioLogPlayer*, PAudioLogFifoDataBlock, uint32_t, bool&, int&) {
        throw std::runtime_error("spool gone");
      });
    player.Start();
    ASSERT_TRUE(player.WaitFor(2000));
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(doneCode, r.code);
    EXPECT_EQ(player.LastErrorCode(), r.code);
    EXPECT_FALSE(AudioLogPlayerErrorText(r.code).empty());
  }
  // The devices were closed again: output 0 opens.
  std::unique_ptr<audio::OutputDevice> again;
  EXPECT_EQ(audio::OpenOutputDevice(0, PlayFormat(), nullptr, &again), audio::AudioResult::Ok);
}

}  // namespace
}  // namespace tw
