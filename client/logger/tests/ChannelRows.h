#pragma once
// The channel list a test expects of the request module, one row per entry.
#include <gtest/gtest.h>

#include <vector>

#include "client/logger/SentrovaRequestModule.h"

namespace tw::testing {

struct TChannelRow {
  int ChannelIdx;
  const char* DisplayName;
  int Mode, BitRate;
};

inline void ExpectChannels(const TSentrovaRequestMod& mod, const std::vector<TChannelRow>& rows) {
  ASSERT_EQ(mod.ChannelCount(), static_cast<int>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const TSentrovaChannelInfo c = mod.GetChannelInfo(static_cast<int>(i));
    EXPECT_EQ(c.ChannelIdx, rows[i].ChannelIdx);
    EXPECT_EQ(c.DisplayName, rows[i].DisplayName);
    EXPECT_EQ(c.Mode, rows[i].Mode);
    EXPECT_EQ(c.BitRate, rows[i].BitRate);
  }
}

}  // namespace tw::testing
