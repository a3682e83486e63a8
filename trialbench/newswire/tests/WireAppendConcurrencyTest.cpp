/*
 * Lets two writers append to one store at the same time, once as processes and once as threads,
 * and then reads the store back. Each append opens the file anew, so the turns are taken between
 * separate opens. Every body names its writer and sequence number, from which the reader can tell
 * a lost, doubled, reordered or mixed-up item.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "trialbench/testing/WireTestSupport.h"
#include "core/testing/TempDir.h"
#include "trialbench/newswire/WirePostApi.h"

using namespace tw;
using namespace tw::testing;

namespace {

constexpr int kItemsPerWriter = 250;

// The length runs from 200 to 999 bytes and follows from the sequence number, so the reader can
// rebuild the exact body: number 30 gives 200 + 1110 % 800 = 510.
std::string Body(int writer, int seq) {
  std::string b = "W" + std::to_string(writer) + " S" + std::to_string(seq) + " ";
  b.resize(200 + static_cast<size_t>(seq * 37 % 800), '0');
  return b;
}

// Appends this writer's items one call (and one open of the file) each;
// true when every append succeeded.
bool Appender(const std::string& path, int writer) {
  bool ok = true;
  for (int seq = 0; seq < kItemsPerWriter; ++seq) {
    TWireTransferObject item;
    item.SetBody(Body(writer, seq));
    // The append stands before the &&, so the writer goes on after a failure.
    ok = AppendItemToFile(path, &item) && ok;
  }
  return ok;
}

// Every item of every writer is stored once, in each writer's order, and
// the rings add up.
void ExpectEveryItem(const std::string& path, int writers) {
  std::string problem;
  const auto items = ReadStore(path, &problem);
  EXPECT_EQ(problem, "");
  ASSERT_EQ(items.size(), static_cast<size_t>(writers * kItemsPerWriter));
  std::map<int, int> next;
  for (const TStoredItem& it : items) {
    // Takes one digit, so writer numbers must stay below 10.
    const int writer = it.Body[1] - '0';
    const int seq = std::stoi(it.Body.substr(it.Body.find('S') + 1));
    ASSERT_EQ(seq, next[writer]) << "writer " << writer;
    ASSERT_EQ(it.Body, Body(writer, seq));
    ++next[writer];
  }
  for (int w = 0; w < writers; ++w) EXPECT_EQ(next[w], kItemsPerWriter) << w;
}

}  // namespace

TEST(WireAppendConcurrencyTest, TwoProcessesAppendingToOneStore) {
  TempDir tmp("wire");
  const std::string path = tmp.File("shared.gxq");
  // 600 slots for 500 items, so none has to be removed for space.
  MakeStoreFile(path, 600, 1024);
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit keeps the child from running the parent's destructors and the rest of the tests.
    if (pid == 0) ::_exit(Appender(path, writer) ? 0 : 1);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer's append failed";
  }
  ExpectEveryItem(path, 2);
}

TEST(WireAppendConcurrencyTest, ThreadsWithTheirOwnFilesTakeTurnsToo) {
  TempDir tmp("wire");
  const std::string path = tmp.File("shared.gxq");
  MakeStoreFile(path, 600, 1024);
  bool ok[2] = {false, false};
  std::thread a([&] { ok[0] = Appender(path, 0); });
  std::thread b([&] { ok[1] = Appender(path, 1); });
  a.join();
  b.join();
  EXPECT_TRUE(ok[0] && ok[1]);
  ExpectEveryItem(path, 2);
}
