/*
 * Checks how the engine's settings are read from text: the list of spool stalls, and single
 * numbers taken from environment variables. Both tests walk a table of inputs with expected
 * results, placing values on and just beyond a limit. A bad stall item is dropped while its
 * neighbours stay, whereas a bad variable leaves its setting at the default.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "service/engine/EngineSettings.h"

using namespace tw;

namespace {

constexpr int64_t kUnixMs = 1767225600000;  // 2026-01-01
// Milliseconds times 1000000 gives the nanoseconds the conversion takes; the product, about
// 1.77e18, still fits in 64 signed bits.
const FileTimeTicks kAt = UnixNsToTicks(kUnixMs * 1000000);

// Sets an environment variable for the life of a scope.
class ScopedEnv {
 public:
  // Only the pointer is kept, so the name must outlive the object; the string literals in the
  // table do.
  ScopedEnv(const char* name, const char* value) : fName(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(fName); }

 private:
  const char* fName;
};

}  // namespace

TEST(EngineSettingsTest, SpoolStallsAreReadInTimeOrderAndBadItemsLeftOut) {
  const std::string at = std::to_string(kUnixMs), later = std::to_string(kUnixMs + 5);
  // An item reads "<Unix ms>:<stall ms>". In the third case the item 5 ms later comes first in the
  // text but second in the result. 86400000 ms, exactly 24 hours, is still accepted, and a
  // trailing comma adds no item.
  struct Case {
    std::string text;
    std::vector<TFifoWriteStall> expected;
  } cases[] = {
      {"", {}},
      {at + ":1500", {{kAt, 1500}}},
      {later + ":20," + at + ":10", {{kAt, 10}, {kAt + 5 * kTicksPerMs, 20}}},
      {at + ":86400000", {{kAt, 86400000}}},
      // Longer than a day, negative, not a number, without a colon.
      {at + ":86400001," + at + ":-5," + at + ":5x,x:5," + at, {}},
      {"junk," + at + ":7,", {{kAt, 7}}},
  };
  for (const Case& c : cases) {
    const std::vector<TFifoWriteStall> got = ParseSpoolStalls(c.text);
    // Has to stop the test on a mismatch, since the loop below indexes the expected list by the
    // size of the parsed one.
    ASSERT_EQ(got.size(), c.expected.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].At, c.expected[i].At) << c.text;
      EXPECT_EQ(got[i].Ms, c.expected[i].Ms) << c.text;
    }
  }
}

TEST(EngineSettingsTest, EnvironmentValuesOutsideTheirRangesKeepTheDefaults) {
  const TArchiveModuleSettings defaults;
  struct Case {
    const char* name;
    const char* value;
    uint64_t expected;
    // Widens the setting under test to one common type, so a single table can cover fields of
    // different types.
    uint64_t (*read)(const TArchiveModuleSettings&);
  } cases[] = {
      {"TAPEWARDEN_TEST_SETTLE_MS", "0", 0, [](const TArchiveModuleSettings& s) -> uint64_t { return s.SettleMs; }},
      {"TAPEWARDEN_TEST_SETTLE_MS", "5x", defaults.SettleMs,
       [](const TArchiveModuleSettings& s) -> uint64_t { return s.SettleMs; }},
      {"TAPEWARDEN_TEST_SPOOL_MINUTES", "65535", 65535,
       [](const TArchiveModuleSettings& s) -> uint64_t { return s.SpoolMinutes; }},
      {"TAPEWARDEN_TEST_SPOOL_MINUTES", "65536", defaults.SpoolMinutes,
       [](const TArchiveModuleSettings& s) -> uint64_t { return s.SpoolMinutes; }},
      {"TAPEWARDEN_TEST_SPOOL_MINUTES", "0", defaults.SpoolMinutes,
       [](const TArchiveModuleSettings& s) -> uint64_t { return s.SpoolMinutes; }},
      {"TAPEWARDEN_TEST_SEGMENT_MINUTES", "1440", 1440,
       [](const TArchiveModuleSettings& s) -> uint64_t { return s.SegmentMinutes; }},
      {"TAPEWARDEN_TEST_SEGMENT_MINUTES", "1441", 0,
       [](const TArchiveModuleSettings& s) -> uint64_t { return s.SegmentMinutes; }},
      {"TAPEWARDEN_TEST_ARCHIVER_RETRY_MS", "86400000", 86400000,
       [](const TArchiveModuleSettings& s) -> uint64_t { return s.ArchiverRetryMs; }},
      {"TAPEWARDEN_TEST_RECORDER_RETRY_MS", "86400001", defaults.RecorderRetryMs,
       [](const TArchiveModuleSettings& s) -> uint64_t { return s.RecorderRetryMs; }},
      {"TAPEWARDEN_TEST_RECORDER_RETRY_MS", "1", 1,
       [](const TArchiveModuleSettings& s) -> uint64_t { return s.RecorderRetryMs; }},
  };
  for (const Case& c : cases) {
    // Set before FromEnvironment reads it and removed at the end of the pass, so one case's value
    // can't reach the next.
    ScopedEnv env(c.name, c.value);
    EXPECT_EQ(c.read(TArchiveModuleSettings::FromEnvironment()), c.expected) << c.name << "=" << c.value;
  }
}
