#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "shared/mp3/PcmToLameMp3.h"
#include "shared/mp3/tests/Mp3TestSupport.h"

namespace tw {
namespace {

// Each archiver and live stream owns its own encoder; streams on different
// threads must not disturb each other. Every thread's output must be the
// same as that of the stream encoded alone.
TEST(Mp3StreamConcurrencyTest, StreamsOnManyThreadsEncodeAlike) {
  SetLameLibraryCandidates({"libmp3lame.so.0"});
  if (!InitLameEncoderLib()) GTEST_SKIP() << "libmp3lame.so.0 is not installed";
  auto pcm = testing::TonePcm(48000, 2, 1.5);
  TWAVEFORMATEX f = MakePcmFormat(48000, 2);
  auto encode = [&] {
    TMemoryDataStream dest;
    TPcmToLameMp3Stream s(&dest, &f, br_128, em_JointStrereo, false);
    s.SetAudioQuality(wlq_Worst);
    for (size_t at = 0; at < pcm.size(); at += 3200) s.Write(pcm.data() + at, std::min<size_t>(3200, pcm.size() - at));
    s.Flush();
    return dest.Data();
  };
  const std::vector<uint8_t> alone = encode();
  ASSERT_FALSE(alone.empty());
  std::vector<std::vector<uint8_t>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&r, &encode] { r = encode(); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, alone);
  SetLameLibraryCandidates({});
  InitLameEncoderLib();
}

}  // namespace
}  // namespace tw
