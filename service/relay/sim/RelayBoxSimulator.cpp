/*
 * Plays the box side of the serial line on the master end of a pseudo-terminal. One worker thread
 * runs Loop, which gathers bytes into a line until a CR, lets Answer build the reply and passes it
 * to Send. The setters and getters run on the callers' threads and share the inputs, relays, fault
 * switches and traffic log with the worker through fMutex. The lock is released before a reply is
 * delayed or sent, so a slow line does not hold up a caller. Teardown has to stop and join the
 * worker before the descriptors close.
 */
#include "service/relay/sim/RelayBoxSimulator.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/thread/WorkerThread.h"
#include "platform/time/Clock.h"

namespace tw {

// The RS232 box has no address, so it gets the single placeholder id 0. That gives the per-box
// vectors one element, and AnswerRs232 can read fAnswering[0] without a size check.
RelayBoxSimulator::RelayBoxSimulator(TAudioLoggerIOBoxType type, std::vector<uint16_t> usbIds)
    : fType(type), fIds(type == ibt_ORIGINAL ? std::vector<uint16_t>{0} : std::move(usbIds)) {
  fUsbRelays.assign(fIds.size(), 0);
  fAnswering.assign(fIds.size(), true);
  // Non-blocking, so a full line makes write fail with EAGAIN and Send can wait in poll, where the
  // wake handle reaches it. O_NOCTTY keeps the terminal from becoming the controlling terminal of
  // the process.
  fMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fMaster < 0 || ::grantpt(fMaster) != 0 || ::unlockpt(fMaster) != 0) {
    fError = std::string("Unable to create a pseudo-terminal: ") + std::strerror(errno);
  } else {
    char name[128];
    if (::ptsname_r(fMaster, name, sizeof name) == 0) fSlavePath = name;
    fSlave = ::open(fSlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    termios t{};
    // Raw mode is needed in both directions: a terminal in its usual mode would echo the replies
    // back to the master, where Loop would read them as commands, and could turn CR into LF.
    if (fSlave >= 0 && ::tcgetattr(fSlave, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(fSlave, TCSANOW, &t);
    }
    if (fSlave < 0) fError = std::string("Unable to open the pseudo-terminal: ") + std::strerror(errno);
  }
  fWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // After a failure no worker is started. Setting fMaster back to kNoHandle makes Ok() false and
  // keeps the destructor from closing the descriptor a second time.
  if (!fError.empty()) {
    if (fMaster >= 0) ::close(fMaster);
    fMaster = kNoHandle;
    return;
  }
  // fWorker is set before Start because the new thread reads it at once through Stopping.
  fWorker = std::make_unique<TWorkerThread>();
  fWorker->Start([this] { Loop(); });
}

// The order matters: Terminate sets the flag, the write to fWake ends a poll in progress, and Join
// returns once the thread no longer uses the descriptors. Only then may they be closed.
RelayBoxSimulator::~RelayBoxSimulator() {
  if (fWorker) {
    fWorker->Terminate();
    uint64_t one = 1;
    if (fWake >= 0) (void)!::write(fWake, &one, sizeof one);
    fWorker->Join();
  }
  if (fSlave >= 0) ::close(fSlave);
  if (fMaster >= 0) ::close(fMaster);
  if (fWake >= 0) ::close(fWake);
}

void RelayBoxSimulator::SetInputs(uint16_t inputs) {
  std::lock_guard<std::mutex> lock(fMutex);
  fInputs = inputs;
}

void RelayBoxSimulator::ScriptInputs(const std::vector<uint16_t>& words) {
  std::lock_guard<std::mutex> lock(fMutex);
  // Replaces what is left of an earlier script; an empty list ends scripting at once.
  fScript.assign(words.begin(), words.end());
}

size_t RelayBoxSimulator::ScriptLeft() const {
  std::lock_guard<std::mutex> lock(fMutex);
  // A word counts as gone when a read takes it, which is shortly before its reply is on the line.
  return fScript.size();
}

uint32_t RelayBoxSimulator::Relays() const {
  std::lock_guard<std::mutex> lock(fMutex);
  return fType == ibt_ORIGINAL ? fRs232Relays : UsbRelayWord();
}

void RelayBoxSimulator::PowerCycle() {
  std::lock_guard<std::mutex> lock(fMutex);
  fRs232Relays = 0;
  fUsbRelays.assign(fUsbRelays.size(), 0);
}

void RelayBoxSimulator::SetAnswering(bool on) {
  std::lock_guard<std::mutex> lock(fMutex);
  fAnswering.assign(fAnswering.size(), on);
}

void RelayBoxSimulator::SetBoxAnswering(size_t box, bool on) {
  std::lock_guard<std::mutex> lock(fMutex);
  // A position beyond the id list is ignored.
  if (box < fAnswering.size()) fAnswering[box] = on;
}

void RelayBoxSimulator::SetWrongInputReplies(bool on) {
  std::lock_guard<std::mutex> lock(fMutex);
  fWrongInputs = on;
}

void RelayBoxSimulator::SetWrongWriteReplies(bool on) {
  std::lock_guard<std::mutex> lock(fMutex);
  fWrongWrites = on;
}

void RelayBoxSimulator::SetWriteReplyDelayMs(uint32_t ms) {
  std::lock_guard<std::mutex> lock(fMutex);
  fWriteDelayMs = ms;
}

std::string RelayBoxSimulator::Received() const {
  std::lock_guard<std::mutex> lock(fMutex);
  return fReceived;
}

std::vector<std::string> RelayBoxSimulator::Commands() const {
  std::lock_guard<std::mutex> lock(fMutex);
  return fCommands;
}

size_t RelayBoxSimulator::CommandCount() const {
  std::lock_guard<std::mutex> lock(fMutex);
  return fCommandCount;
}

void RelayBoxSimulator::ClearReceived() {
  std::lock_guard<std::mutex> lock(fMutex);
  // An unfinished line in fLine stays, so a command whose CR is still to come is logged whole
  // afterwards.
  fReceived.clear();
  fCommands.clear();
}

void RelayBoxSimulator::SetOnRelaysChanged(std::function<void(uint32_t)> proc) {
  std::lock_guard<std::mutex> lock(fMutex);
  // The callback runs with fMutex held, and that mutex is not recursive: a callback that calls
  // Relays() or another locking method would deadlock. It gets the new word as its argument
  // instead.
  fOnRelaysChanged = std::move(proc);
}

bool RelayBoxSimulator::WaitUntil(const std::function<bool()>& pred, uint32_t timeoutMs) {
  // On the system clock, not the shared one: what is waited for is real
  // traffic on the line, also while a test has put in a clock of its own.
  SystemClock clock;
  const int64_t end = clock.MonotonicTicks() + int64_t{timeoutMs} * kTicksPerMs;
  // The predicate is tested before the deadline, so a timeout of 0 still tests it once. No lock is
  // held here, so it may call the getters.
  for (;;) {
    if (pred()) return true;
    if (clock.MonotonicTicks() >= end) return false;
    clock.SleepMs(2);
  }
}

bool RelayBoxSimulator::Stopping() const { return fWorker && fWorker->Terminated(); }

// Needs fMutex held. Each read command takes one script word, not each pass over the chain: with
// the script 0x0001, 0x0020, a read of box 0 shows 1 and the following read of box 1 shows 2.
uint16_t RelayBoxSimulator::InputWordForRead() {
  if (fScript.empty()) return fInputs;
  uint16_t w = fScript.front();
  fScript.pop_front();
  return w;
}

// The reply to one command line (called with fMutex held).
std::string RelayBoxSimulator::Answer(const std::string& line, uint32_t* delayMs) {
  *delayMs = 0;
  return fType == ibt_ORIGINAL ? AnswerRs232(line, delayMs) : AnswerUsb(line, delayMs);
}

// The RS232 box repeats the command and ends a good reply with the prompt "#". With inputs 0x01A5,
// "I0" gives "I0", CR LF, "A5", CR LF, "#". An unknown command gets a "?" and no prompt.
std::string RelayBoxSimulator::AnswerRs232(const std::string& line, uint32_t* delayMs) {
  char buf[64];
  if (!fAnswering[0]) return {};
  std::string echo = line + "\r\n";
  if (line.empty()) return echo + "#";
  if (line == "I0") {
    // Taken before the wrong-reply test, so a script also moves on when the read is answered
    // wrongly.
    uint16_t w = InputWordForRead();
    if (fWrongInputs) return line + "\r?\r\n";
    std::snprintf(buf, sizeof buf, "%02X\r\n#", static_cast<unsigned>(w & 0xFF));
    return echo + buf;
  }
  if (line.size() > 1 && line[0] == 'R') {
    char* end = nullptr;
    unsigned long v = std::strtoul(line.c_str() + 1, &end, 16);
    // The number must reach the end of the line; "R1G" falls through to the "?" reply.
    if (end && *end == '\0') {
      *delayMs = fWriteDelayMs;
      // A wrongly answered write leaves the relays as they were, but still gets the delay.
      if (fWrongWrites) return line + "\r?\r\n";
      fRs232Relays = static_cast<uint32_t>(v);
      if (fOnRelaysChanged) fOnRelaysChanged(fRs232Relays);
      return echo + "#";
    }
  }
  return line + "\r?\r\n";
}

std::string RelayBoxSimulator::AnswerUsb(const std::string& line, uint32_t* delayMs) {
  // "@NN IS 0" or "@NN WR v"; boxes answer only their own address.
  if (line.size() < 2 || line[0] != '@') return {};
  size_t sp = line.find(' ');
  if (sp == std::string::npos) return {};
  std::string addr = line.substr(1, sp - 1);
  char* end = nullptr;
  // The address is compared as a number but returned as received: "@01 WR 5" reaches id 1 and is
  // answered with "#01".
  unsigned long id = std::strtoul(addr.c_str(), &end, 10);
  if (addr.empty() || *end != '\0') return {};
  size_t box = 0;
  while (box < fIds.size() && fIds[box] != id) ++box;
  // An empty reply means silence, so the driver runs into its time-out as with an absent box.
  if (box == fIds.size() || !fAnswering[box]) return {};
  std::string rest = line.substr(sp + 1);
  if (rest == "IS 0") {
    // With inputs 0x0035, box 0 shows 5 and box 1 shows 3.
    unsigned digit = (InputWordForRead() >> (4 * box)) & 0x0F;
    if (digit > 9) digit = 9;
    if (fWrongInputs) return "#" + addr + " X\r\n";
    return "#" + addr + " " + std::to_string(digit) + "\r\n";
  }
  if (rest.rfind("WR ", 0) == 0) {
    unsigned long v = std::strtoul(rest.c_str() + 3, &end, 10);
    // One box has eight relays, so 255 is the highest value; "WR 256" changes nothing.
    if (*end != '\0' || v > 255) return "?\r\n";
    *delayMs = fWriteDelayMs;
    if (fWrongWrites) return "?\r\n";
    fUsbRelays[box] = static_cast<uint8_t>(v);
    if (fOnRelaysChanged) fOnRelaysChanged(UsbRelayWord());
    return "#" + addr + "\r\n";
  }
  return "?\r\n";
}

uint32_t RelayBoxSimulator::UsbRelayWord() const {
  uint32_t word = 0;
  // The limit of four keeps the shift below 32 bits. A value of 5 on box 1 gives 0x0500.
  for (size_t i = 0; i < fUsbRelays.size() && i < 4; ++i) word |= static_cast<uint32_t>(fUsbRelays[i]) << (8 * i);
  return word;
}

// Called without fMutex. A write may take only part of the bytes, so off marks where to go on; on
// EAGAIN it waits for room, on other errors but EINTR the rest is dropped.
void RelayBoxSimulator::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size() && !Stopping()) {
    ssize_t r = ::write(fMaster, bytes.data() + off, bytes.size() - off);
    if (r > 0) {
      off += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EINTR) return;
    pollfd p[2] = {{fMaster, POLLOUT, 0}, {fWake, POLLIN, 0}};
    ::poll(p, 2, 100);
  }
}

void RelayBoxSimulator::Loop() {
  while (!Stopping()) {
    pollfd p[2] = {{fMaster, POLLIN, 0}, {fWake, POLLIN, 0}};
    int r = ::poll(p, 2, 200);
    if (r < 0 && errno != EINTR) return;
    // The wake counter is never read back, so once written it stays readable and also ends later
    // waits.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    char buf[256];
    ssize_t n = ::read(fMaster, buf, sizeof buf);
    if (n <= 0) continue;
    // A read may hold part of a command or several; fLine carries the unfinished part over to the
    // next read.
    for (ssize_t i = 0; i < n && !Stopping(); ++i) {
      std::string reply;
      uint32_t delay = 0;
      {
        std::lock_guard<std::mutex> lock(fMutex);
        fReceived += buf[i];
        if (buf[i] != '\r') {
          fLine += buf[i];
          continue;
        }
        std::string line;
        line.swap(fLine);
        fCommands.push_back(line);
        ++fCommandCount;
        reply = Answer(line, &delay);
      }
      // The relays have changed by now; only the reply is late. A driver that gives up waiting can
      // therefore still find its word in Relays().
      if (delay > 0) {
        // A late reply, in real time as the driver's port waits are; the wake
        // handle ends the wait when the simulator goes.
        pollfd w = {fWake, POLLIN, 0};
        if (::poll(&w, 1, static_cast<int>(delay)) > 0) return;
      }
      if (!reply.empty()) Send(reply);
    }
  }
}

}  // namespace tw
