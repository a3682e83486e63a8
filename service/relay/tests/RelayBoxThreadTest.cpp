/*
 * Runs a THERelayBoxThread against a simulated relay box and checks the bytes on the wire, the
 * callbacks and how the thread ends. Start wires a Reports to the driver, hands over the first
 * relay word and runs it; the test then changes the simulator or the requested word and waits for
 * a condition. Two command dialects occur: addressed ones such as "@01 WR 8" for the USB boxes and
 * bare ones such as "R1F" for ibt_ORIGINAL. Because the driver polls on its own thread, a test
 * that expects nothing to happen lets a number of further commands pass before it looks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/serial/ComPortTable.h"
#include "platform/serial/SerialPort.h"
#include "core/testing/TempDir.h"
#include "service/relay/RelayBoxThread.h"
#include "service/relay/sim/RelayBoxSimulator.h"

using namespace tw;

namespace {

// Upper bound for one wait, so a driver that stalls fails the test instead of hanging it. The
// slow-write test needs it to stay above its 2000 ms answer time.
constexpr uint32_t kWaitMs = 5000;

// What the driver reported through its callbacks.
struct Reports {
  // The callbacks write these members while the test thread reads them, so both sides take this
  // lock.
  std::mutex m;
  std::vector<std::pair<THERelayBoxInputs, THERelayBoxInputs>> changes;
  int done = 0;
  bool wasOpen = false, failed = false;

  // The callbacks capture this, so a Reports has to outlive its driver. The tests declare it
  // before the box, which destroys it after the box.
  void Attach(THERelayBoxThread& box) {
    box.SetOnInputsChanged([this](THERelayBoxThread&, THERelayBoxInputs prior, THERelayBoxInputs now) {
      std::lock_guard<std::mutex> lock(m);
      changes.emplace_back(prior, now);
    });
    box.SetOnThreadDone([this](THERelayBoxThread& sender) {
      std::lock_guard<std::mutex> lock(m);
      // done, wasOpen and failed change under one lock hold. Tests read the two flags without the
      // lock, but only after Done() has returned 1, which guarantees that they see the final
      // values.
      ++done;
      wasOpen = sender.ComPortWasOpen();
      failed = sender.EndedOnFailure();
    });
  }
  // Returns a copy, so the caller can compare or index it while the driver goes on adding changes.
  std::vector<std::pair<THERelayBoxInputs, THERelayBoxInputs>> Changes() {
    std::lock_guard<std::mutex> lock(m);
    return changes;
  }
  int Done() {
    std::lock_guard<std::mutex> lock(m);
    return done;
  }
};

// dataMs is how long the driver waits for an answer. Tests use 30 to have a silent box given up
// soon, 2000 to outlast a delayed answer and 60000 to keep the driver waiting.
TRelayBoxTiming Timing(uint32_t dataMs = 200) { return {dataMs, 1, 2}; }

std::unique_ptr<THERelayBoxThread> Start(RelayBoxSimulator& sim, TAudioLoggerIOBoxType type, TRelayBoxIdList ids,
                                         Reports& reports, THERelayBoxRelays initial = 0,
                                         TRelayBoxTiming timing = Timing()) {
  auto box = std::make_unique<THERelayBoxThread>(sim.DevicePath(), ids, type, Com_br9600, timing);
  reports.Attach(*box);
  // Callbacks and first word must be in place before Run: the driver writes this word right after
  // the first check of a box, and the opening sequences the tests compare contain it.
  box->SetRequestedRelayBoxRelays(initial);
  box->Run();
  return box;
}

// Waits until the driver sent `n` more commands.
bool WaitCommands(RelayBoxSimulator& sim, size_t n) {
  // Counted from the moment of the call, so commands sent earlier do not satisfy the wait.
  size_t target = sim.CommandCount() + n;
  return RelayBoxSimulator::WaitUntil([&] { return sim.CommandCount() >= target; }, kWaitMs);
}

bool HasCommand(RelayBoxSimulator& sim, const std::string& cmd) {
  for (const std::string& c : sim.Commands())
    if (c == cmd) return true;
  return false;
}

// Picks the relay writes of both dialects out of the log. Input reads such as "@01 IS 0" and "I0"
// match neither pattern, and the RS-232 ping, a lone CR, is an empty command.
std::vector<std::string> Writes(RelayBoxSimulator& sim) {
  std::vector<std::string> out;
  for (const std::string& c : sim.Commands())
    if (c.find(" WR ") != std::string::npos || (!c.empty() && c[0] == 'R')) out.push_back(c);
  return out;
}

}  // namespace

TEST(RelayBoxAddressTest, TwoDigitsAtLeast) {
  EXPECT_EQ(THERelayBoxThread::UsbBoxAddress(7), "@07");
  EXPECT_EQ(THERelayBoxThread::UsbBoxAddress(12), "@12");
  EXPECT_EQ(THERelayBoxThread::UsbBoxAddress(123), "@123");
}

TEST(RelayBoxThreadConcurrencyTest, UsbChainOfTwoOnTheWire) {
  // The line carries four boxes while the driver is told of two, so a command to box 3 or 4 would
  // reach a real listener and show in the log.
  RelayBoxSimulator sim(ibt_USB_4_BOXES, {1, 2, 3, 4});
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  Reports reports;
  auto box = Start(sim, ibt_USB_2_BOXES, {1, 2, 3, 4}, reports, RelayBit(rly_10));
  // Six commands of nine characters each, CR included, make up the 54 characters compared below.
  ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return sim.CommandCount() >= 6; }, kWaitMs));
  // Each box is checked and at once given its byte of the word asked for
  // before the port opened; then both are polled. Boxes 3 and 4 are not on
  // a chain of two.
  EXPECT_EQ(sim.Received().substr(0, 54), "@01 IS 0\r@01 WR 0\r@02 IS 0\r@02 WR 4\r@01 IS 0\r@02 IS 0\r");
  // Box 2 holds the upper byte: the 4 it was sent stands for 0x0400 in the whole word.
  EXPECT_EQ(sim.Relays(), 0x0400u);

  sim.ClearReceived();
  // 0x0008 + 0x0200 + 0x0400 = 0x0608, which splits into 8 for box 1 and 6 for box 2, so each box
  // gets one write.
  box->SetRequestedRelayBoxRelays(RelayBit(rly_3) | RelayBit(rly_9) | RelayBit(rly_10));
  ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return sim.Relays() == 0x0608u; }, kWaitMs));
  EXPECT_EQ(Writes(sim), (std::vector<std::string>{"@01 WR 8", "@02 WR 6"}));

  // The same word again writes nothing.
  sim.ClearReceived();
  box->SetRequestedRelayBoxRelays(0x0608u);
  // Eight commands are four polling rounds over two boxes, time enough for a needless write to
  // appear.
  ASSERT_TRUE(WaitCommands(sim, 8));
  EXPECT_TRUE(Writes(sim).empty());
  // rfind with position 0 is a prefix test.
  for (const std::string& c : sim.Commands()) EXPECT_TRUE(c.rfind("@01 ", 0) == 0 || c.rfind("@02 ", 0) == 0) << c;
  box->Terminate();
  box->WaitFor();
  EXPECT_EQ(reports.Done(), 1);
  EXPECT_FALSE(reports.failed);
}

TEST(RelayBoxThreadConcurrencyTest, Rs232BoxOnTheWire) {
  RelayBoxSimulator sim(ibt_ORIGINAL);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  Reports reports;
  auto box = Start(sim, ibt_ORIGINAL, {1, 0, 0, 0}, reports, 31);
  // The ping counts as a command of its own, so four commands cover the whole opening. The initial
  // 31 goes out in hex as 1F.
  ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return sim.CommandCount() >= 4; }, kWaitMs));
  // Ping, the word asked for before the port opened, then input polls.
  const std::string opening = "\rR1F\rI0\rI0\r";
  EXPECT_EQ(sim.Received().substr(0, opening.size()), opening);
  EXPECT_EQ(sim.Relays(), 31u);

  sim.ClearReceived();
  // Unlike a USB chain, this box takes both bytes in a single command.
  box->SetRequestedRelayBoxRelays(0x1234);
  ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return sim.Relays() == 0x1234u; }, kWaitMs));
  EXPECT_EQ(Writes(sim), std::vector<std::string>{"R1234"});
  sim.ClearReceived();
  box->SetRequestedRelayBoxRelays(0x1234);
  ASSERT_TRUE(WaitCommands(sim, 6));
  EXPECT_TRUE(Writes(sim).empty());
}

TEST(RelayBoxThreadConcurrencyTest, InputsAreReportedAfterFourEqualReads) {
  RelayBoxSimulator sim(ibt_USB_SINGLE, {1});
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  Reports reports;
  auto box = Start(sim, ibt_USB_SINGLE, {1, 0, 0, 0}, reports);
  // Check, write and two polls: the opening is over, so the script below meets steady polling.
  ASSERT_TRUE(WaitCommands(sim, 4));

  // Three reads of a new value: never reported.
  sim.ScriptInputs({5, 5, 5});
  ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return sim.ScriptLeft() == 0; }, kWaitMs));
  // After the script the inputs read 0 again. The extra polls would bring out a late report of the
  // 5.
  ASSERT_TRUE(WaitCommands(sim, 8));
  EXPECT_TRUE(reports.Changes().empty());
  EXPECT_EQ(box->GetShadowRelayBoxInputs(), 0);

  // Four reads: reported once with the old and the new word, then the
  // return to 0 after four more.
  sim.ScriptInputs({5, 5, 5, 5});
  // The second change needs no further action here: once the four 5s are used up, the reads give 0
  // again.
  ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return reports.Changes().size() >= 2; }, kWaitMs));
  // Leaves room for a surplus third report, which the exact comparison below would catch.
  ASSERT_TRUE(WaitCommands(sim, 8));
  using Change = std::pair<THERelayBoxInputs, THERelayBoxInputs>;
  EXPECT_EQ(reports.Changes(), (std::vector<Change>{{0, 5}, {5, 0}}));
  EXPECT_EQ(box->GetShadowRelayBoxInputs(), 0);
}

TEST(RelayBoxThreadConcurrencyTest, InputWordsOfEachBoxKind) {
  struct Case {
    TAudioLoggerIOBoxType type;
    std::vector<uint16_t> simIds;
    TRelayBoxIdList ids;
    uint16_t inputs;
    THERelayBoxInputs expected;
  } cases[] = {
      {ibt_ORIGINAL, {}, {1, 0, 0, 0}, 0xA5, 0xA5},
      {ibt_USB_SINGLE, {1}, {1, 0, 0, 0}, 0x0007, 0x0007},
      {ibt_USB_2_BOXES, {1, 2}, {1, 2, 0, 0}, 0x0035, 0x0035},
      // Only the first two boxes of the chain count.
      {ibt_USB_2_BOXES, {1, 2, 3}, {1, 2, 3, 0}, 0x0412, 0x0012},
  };
  for (const Case& c : cases) {
    RelayBoxSimulator sim(c.type, c.simIds);
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    // Set before the driver starts, so the first report must go from the initial 0 straight to the
    // full word, with no partial word in between.
    sim.SetInputs(c.inputs);
    Reports reports;
    auto box = Start(sim, c.type, c.ids, reports);
    ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return !reports.Changes().empty(); }, kWaitMs)) << c.inputs;
    EXPECT_EQ(reports.Changes().front(), std::make_pair(THERelayBoxInputs(0), c.expected)) << c.inputs;
    EXPECT_EQ(box->GetShadowRelayBoxInputs(), c.expected) << c.inputs;
  }
}

TEST(RelayBoxThreadConcurrencyTest, WrongInputReplyMakesTheBoxBeCheckedAgain) {
  struct Case {
    TAudioLoggerIOBoxType type;
    // The relay word 5 as a write in the format of that box.
    const char* rewrite;
  } cases[] = {{ibt_USB_SINGLE, "@01 WR 5"}, {ibt_ORIGINAL, "R05"}};
  for (const Case& c : cases) {
    RelayBoxSimulator sim(c.type, {1});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    Reports reports;
    auto box = Start(sim, c.type, {1, 0, 0, 0}, reports, 5);
    ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return sim.Relays() == 5u; }, kWaitMs));
    ASSERT_TRUE(WaitCommands(sim, 3));
    // Drops the first write of the 5 from the log. The requested word stays the same, so a write
    // found from here on can only come from a renewed check.
    sim.ClearReceived();
    sim.SetInputs(0x03);
    sim.SetWrongInputReplies(true);
    // The box is checked again and, answering, is given the word again.
    ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return HasCommand(sim, c.rewrite); }, kWaitMs)) << c.rewrite;
    // The inputs are already 3, but while the replies are wrong the value must not get through,
    // however many polls pass.
    ASSERT_TRUE(WaitCommands(sim, 12));
    EXPECT_TRUE(reports.Changes().empty()) << c.rewrite;
    sim.SetWrongInputReplies(false);
    ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return !reports.Changes().empty(); }, kWaitMs)) << c.rewrite;
    EXPECT_EQ(box->GetShadowRelayBoxInputs(), 0x03) << c.rewrite;
  }
}

TEST(RelayBoxThreadConcurrencyTest, BoxThatComesBackGetsTheCurrentWord) {
  struct Case {
    TAudioLoggerIOBoxType type;
    std::vector<uint16_t> ids;
    // 0x0201 has a bit in each byte, so it is complete only when both boxes have been written
    // again.
    THERelayBoxRelays word;
  } cases[] = {{ibt_USB_2_BOXES, {1, 2}, 0x0201}, {ibt_ORIGINAL, {}, 0x81}};
  for (const Case& c : cases) {
    RelayBoxSimulator sim(c.type, c.ids);
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    Reports reports;
    auto box = Start(sim, c.type, {1, 2, 0, 0}, reports, c.word, Timing(30));
    ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return sim.Relays() == c.word; }, kWaitMs));
    // The box goes silent and loses its relays (power cycle); the word asked
    // for does not change.
    sim.SetAnswering(false);
    // The driver must meet the silence before the box returns. Otherwise it would have no reason
    // to write an unchanged word again and the relays would stay off.
    ASSERT_TRUE(WaitCommands(sim, 4));
    sim.PowerCycle();
    sim.SetAnswering(true);
    EXPECT_TRUE(RelayBoxSimulator::WaitUntil([&] { return sim.Relays() == c.word; }, kWaitMs)) << c.word;
  }
}

TEST(RelayBoxThreadConcurrencyTest, ChangeWhileOneChainedBoxIsLostReachesBoth) {
  RelayBoxSimulator sim(ibt_USB_2_BOXES, {1, 2});
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  Reports reports;
  auto box = Start(sim, ibt_USB_2_BOXES, {1, 2, 0, 0}, reports, 0x0101, Timing(30));
  ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return sim.Relays() == 0x0101u; }, kWaitMs));
  // The index counts from 0, so this silences box 2, the upper byte.
  sim.SetBoxAnswering(1, false);
  ASSERT_TRUE(WaitCommands(sim, 4));
  box->SetRequestedRelayBoxRelays(0x0303);
  // Looks at box 1's byte alone, since box 2 is still silent.
  ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return (sim.Relays() & 0xFF) == 0x03u; }, kWaitMs));
  ASSERT_TRUE(WaitCommands(sim, 4));
  sim.SetBoxAnswering(1, true);
  ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return sim.Relays() == 0x0303u; }, kWaitMs));
  // Box 1 got the change once the write to box 2 had failed, and keeps it.
  ASSERT_TRUE(WaitCommands(sim, 6));
  EXPECT_EQ(sim.Relays(), 0x0303u);
}

TEST(RelayBoxThreadConcurrencyTest, RequestDuringASlowWriteIsNotLost) {
  struct Case {
    TAudioLoggerIOBoxType type;
    const char* firstWrite;
  } cases[] = {{ibt_USB_SINGLE, "@01 WR 1"}, {ibt_ORIGINAL, "R01"}};
  for (const Case& c : cases) {
    RelayBoxSimulator sim(c.type, {1});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    Reports reports;
    // The answer time is well above the 300 ms delay set below, so a slow answer is not taken for
    // a lost box, whose renewed check would write the current word anyway and hide a lost request.
    auto box = Start(sim, c.type, {1, 0, 0, 0}, reports, 0, Timing(2000));
    ASSERT_TRUE(WaitCommands(sim, 3));
    sim.SetWriteReplyDelayMs(300);
    box->SetRequestedRelayBoxRelays(1);
    // The box has the write but has not answered it yet.
    ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return HasCommand(sim, c.firstWrite); }, kWaitMs));
    // Arrives while the driver waits for the answer to the 1. When that answer comes, the driver
    // may count only the 1 as written, or the 2 would never be sent.
    box->SetRequestedRelayBoxRelays(2);
    EXPECT_TRUE(RelayBoxSimulator::WaitUntil([&] { return sim.Relays() == 2u; }, kWaitMs)) << c.firstWrite;
  }
}

TEST(RelayBoxThreadConcurrencyTest, PortThatCannotOpenEndsWithoutHavingBeenOpen) {
  RelayBoxSimulator sim(ibt_ORIGINAL);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  SerialPort holder;
  RelayBoxSimulator busy(ibt_ORIGINAL);
  // Keeps the second simulator's port open for the whole test, for the "port in use" case.
  ASSERT_TRUE(holder.Open(busy.DevicePath()));
  tw::testing::TempDir dir;
  // A registry file in a fresh folder and a sysfs path that does not exist keep COM9 unknown
  // whatever ports the machine has.
  ComPortTable table(dir.File("registry.txt"), dir.File("no-sysfs"), "/dev");
  struct Case {
    const char* what;
    std::string port;
    TComBaudRate rate;
  } cases[] = {
      {"missing device", "/dev/tw-no-such-tty", Com_br9600},
      {"unknown COM number", "COM9", Com_br9600},
      {"port in use", busy.DevicePath(), Com_br9600},
      {"rate without a Linux speed", sim.DevicePath(), Com_br14400},
  };
  for (const Case& c : cases) {
    Reports reports;
    THERelayBoxThread box(c.port, {1, 0, 0, 0}, ibt_ORIGINAL, c.rate, Timing());
    box.SetPortResolver([&](const std::string& name, std::string* dev, std::string* err) {
      return table.ResolvePortName(name, dev, err);
    });
    reports.Attach(box);
    box.Run();
    ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return reports.Done() == 1; }, kWaitMs)) << c.what;
    box.WaitFor();
    EXPECT_TRUE(box.Finished()) << c.what;
    // A port that never opened is not flagged as a failure; callers tell this case by
    // ComPortWasOpen being false and find the reason in FailureText.
    EXPECT_FALSE(reports.wasOpen) << c.what;
    EXPECT_FALSE(reports.failed) << c.what;
    EXPECT_FALSE(box.FailureText().empty()) << c.what;
  }
  // This simulator's port is used only with the unsupported rate, so a count of 0 shows that the
  // driver gave up before sending anything.
  EXPECT_EQ(sim.CommandCount(), 0u);
}

TEST(RelayBoxThreadConcurrencyTest, EndingOnAFailureAfterOpeningIsFlagged) {
  // The line goes away under the driver.
  {
    // On the heap so that the test can destroy the far end of the line while the driver is still
    // polling.
    auto sim = std::make_unique<RelayBoxSimulator>(ibt_ORIGINAL);
    ASSERT_TRUE(sim->Ok()) << sim->Error();
    Reports reports;
    auto box = Start(*sim, ibt_ORIGINAL, {1, 0, 0, 0}, reports);
    ASSERT_TRUE(WaitCommands(*sim, 3));
    sim.reset();
    ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return reports.Done() == 1; }, kWaitMs));
    EXPECT_TRUE(reports.wasOpen);
    EXPECT_TRUE(reports.failed);
    EXPECT_FALSE(box->FailureText().empty());
  }
  // An exception inside the loop.
  {
    RelayBoxSimulator sim(ibt_USB_SINGLE, {1});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    // A nonzero input makes the driver report a change, and that report is what throws.
    sim.SetInputs(1);
    Reports reports;
    auto box = std::make_unique<THERelayBoxThread>(sim.DevicePath(), TRelayBoxIdList{1, 0, 0, 0}, ibt_USB_SINGLE,
                                                   Com_br9600, Timing());
    reports.Attach(*box);
    // Replaces the handler set by Attach; the one for the end of the thread stays and must still
    // be called after the exception.
    box->SetOnInputsChanged([](THERelayBoxThread&, THERelayBoxInputs, THERelayBoxInputs) {
      throw std::runtime_error("receiver broke");
    });
    box->Run();
    ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return reports.Done() == 1; }, kWaitMs));
    EXPECT_TRUE(reports.wasOpen);
    EXPECT_TRUE(reports.failed);
    EXPECT_NE(box->FailureText().find("receiver broke"), std::string::npos) << box->FailureText();
  }
}

TEST(RelayBoxThreadConcurrencyTest, TerminateCutsALongWaitShort) {
  RelayBoxSimulator sim(ibt_USB_SINGLE, {1});
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  // Silent before the driver starts, so its very first command already goes unanswered.
  sim.SetAnswering(false);
  Reports reports;
  auto box = Start(sim, ibt_USB_SINGLE, {1, 0, 0, 0}, reports, 0, Timing(60000));
  // Its first command, which it may have sent already: after it the box
  // waits a minute for the answer and sends nothing more.
  ASSERT_TRUE(RelayBoxSimulator::WaitUntil([&] { return sim.CommandCount() >= 1; }, kWaitMs));
  auto start = std::chrono::steady_clock::now();
  box->Terminate();
  box->WaitFor();
  // Far below the 60 s answer time, so it can only hold if Terminate interrupts the wait; the
  // margin allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(reports.Done(), 1);
  EXPECT_TRUE(reports.wasOpen);
  // A requested end is no failure, even though the box never answered.
  EXPECT_FALSE(reports.failed);
}
