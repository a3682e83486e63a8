/*
 * Checks the event log sinks: one that keeps records in memory, one that appends lines to a text
 * file, and one that passes each message on to several others. Messages go in through Info,
 * Warning and Error and are read back from the records or the file. The last test writes from
 * several threads at once, where no message may be lost.
 */
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "platform/service/EventLog.h"
#include "core/testing/TempDir.h"

using namespace tw;
using tw::testing::TempDir;

TEST(EventLogTest, MemorySinkKeepsEveryMessageInOrder) {
  MemoryEventLog log;
  log.Info("Logger working path: /srv/tw/", 100, 256);
  log.Warning("No wave input devices are ready, waiting for audio devices...", 100, 256);
  log.Error("The GPI control  reported an error. x", 101, 512);
  log.Info("Logger working path: /srv/tw/", 100, 256);

  auto r = log.Records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].type, EventType::Information);
  EXPECT_EQ(r[1].type, EventType::Warning);
  EXPECT_EQ(r[2].type, EventType::Error);
  EXPECT_EQ(r[2].category, 101);
  EXPECT_EQ(r[2].id, 512);
  EXPECT_EQ(r[2].text, "The GPI control  reported an error. x");
  EXPECT_EQ(log.Count("Logger working path: /srv/tw/"), 2u);
  // Contains compares whole messages, so the beginning of a logged text is no match.
  EXPECT_FALSE(log.Contains("Logger working path:"));
  log.Clear();
  EXPECT_TRUE(log.Texts().empty());
}

TEST(EventLogTest, TextSinkAppendsOneLinePerMessage) {
  TempDir dir;
  std::string path = dir.File("events.log");
  {
    TextEventLog a("TapewardenService", path);
    ASSERT_TRUE(a.Ok());
    // The line break must become a space, or one message would take two lines and the count below
    // would be 3.
    a.Error("first\nsecond", 101, 512);
  }
  {
    TextEventLog b("TapewardenService", path);
    // The first sink is closed by now, so finding both lines later proves that opening the file
    // again appends to it.
    b.Info("again", 100, 768);
  }
  std::string text = tw::testing::ReadFile(path);
  std::string pid = std::to_string(::getpid());
  EXPECT_NE(text.find("TapewardenService[" + pid + "] Error 101/512: first second\n"), std::string::npos) << text;
  EXPECT_NE(text.find("TapewardenService[" + pid + "] Information 100/768: again\n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  TextEventLog bad("x", dir.File("missing/folder/events.log"));
  EXPECT_FALSE(bad.Ok());
  bad.Error("goes nowhere");  // no crash
}

TEST(EventLogTest, TeeAndDefaultLogReachEverySink) {
  auto a = std::make_shared<MemoryEventLog>();
  auto b = std::make_shared<MemoryEventLog>();
  TeeEventLog tee;
  tee.Add(a);
  tee.Add(b);
  // A null sink is dropped when added, so the size stays 2 and the warning below does not reach
  // it.
  tee.Add(nullptr);
  EXPECT_EQ(tee.Size(), 2u);
  tee.Warning("w", 1, 2);
  EXPECT_EQ(a->Texts(), std::vector<std::string>{"w"});
  EXPECT_EQ(b->Records().at(0).id, 2);

  TempDir dir;
  tw::testing::ScopedEnv env("TAPEWARDEN_EVENT_LOG_FILE", dir.File("svc.log"));
  // The variable has to be set before this call for the file to be among the sinks.
  auto log = MakeDefaultEventLog("TwEventLogTest");
  log->Error("Unable to start QUV audio logger service, no configuration file was found!", 100, 256);
  EXPECT_NE(tw::testing::ReadFile(dir.File("svc.log"))
                .find("Error 100/256: Unable to start QUV audio logger service, no configuration file was found!"),
            std::string::npos);
}

TEST(EventLogConcurrencyTest, MemorySinkTakesMessagesFromManyThreads) {
  MemoryEventLog log;
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) log.Info(std::to_string(t) + ":" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  auto texts = log.Texts();
  ASSERT_EQ(texts.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& s : texts) {
    // Messages of different threads may mix, but those of one thread must keep their order. "2:17"
    // is accepted only when next[2] is 17, which then becomes 18.
    int t = std::stoi(s.substr(0, s.find(':')));
    EXPECT_EQ(std::stoi(s.substr(s.find(':') + 1)), next[t]++);
  }
}
