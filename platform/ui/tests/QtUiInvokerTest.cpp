/*
 * Checks that calls from a worker thread run on the application thread in the order given, and
 * that calls for a deleted context object never run.
 */
#include "platform/ui/QtUiInvoker.h"

#include <QApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/ui/UiTesting.h"

namespace tw {
namespace {

TEST(QtUiInvokerTest, WorkerCallsRunOnTheApplicationThreadInOrder) {
  QApplication* app = EnsureTestApplication();
  TQtUiInvoker ui;
  TUiCallGate gate(ui);
  std::vector<int> order;
  std::atomic<bool> finished{false};
  bool allOnUiThread = true;
  const auto uiThread = std::this_thread::get_id();
  std::thread worker([&] {
    for (int i = 0; i < 10; ++i) {
      ui.Post([&, i] {
        allOnUiThread = allOnUiThread && std::this_thread::get_id() == uiThread;
        order.push_back(i);
      });
      gate.Call([&, i] { order.push_back(100 + i); });
    }
    ui.Post([&] { finished = true; });
  });
  // Events are pumped before the join because the posted work can run only on this thread; the
  // limit of 60 s ends the loop if the last post never arrives.
  QElapsedTimer timer;
  timer.start();
  while (!finished && timer.elapsed() < 60000) app->processEvents(QEventLoop::AllEvents, 50);
  worker.join();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(allOnUiThread);
  ASSERT_EQ(order.size(), 20u);
  // For i = 3, order[6] must be 3 and order[7] must be 103.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(order[2 * i], i);
    EXPECT_EQ(order[2 * i + 1], 100 + i);
  }
}

TEST(QtUiInvokerTest, CallsToAContextThatIsGoneAreDropped) {
  QApplication* app = EnsureTestApplication();
  bool ran = false;
  auto* context = new QObject;
  TQtUiInvoker ui(context);
  ui.Post([&] { ran = true; });
  delete context;
  // One call was pending at the deletion and this one comes after it; neither may run.
  ui.Post([&] { ran = true; });
  app->processEvents();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tw
