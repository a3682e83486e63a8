#pragma once
// A command module on a drained UI queue, with its completions counted.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "client/fileshare/CommandMod.h"
#include "shared/util/UiCalls.h"

namespace tw::testing {

struct TModuleRun {
  TUiCallQueue ui;
  TCommandModule module{ui.Poster()};
  int completions = 0;
  std::string lastError;
  std::thread::id uiThread = std::this_thread::get_id();
  bool eventsOnUiThread = true;

  TModuleRun() {
    module.CommandModuleCompletedProc = [this](TCommandModule&, const std::string& error) {
      eventsOnUiThread = eventsOnUiThread && std::this_thread::get_id() == uiThread;
      ++completions;
      lastError = error;
    };
  }

  // Starts a request and drains the UI queue until its completion; the
  // completion's error text.
  template <typename Start>
  std::string Run(Start start, int ms = 120000) {
    const int before = completions;
    start(module);
    EXPECT_TRUE(ui.RunUntil([&] { return completions > before; }, ms)) << "no completion";
    EXPECT_FALSE(module.Busy());
    return lastError;
  }
};

}  // namespace tw::testing
