/*
 * Drives relay boxes on a serial port from a worker thread. Execute opens the port, runs the loop
 * for the box type until a stop or an unusable port, and closes it again. Each pass checks boxes
 * that have not answered, writes a changed relay word, reads the inputs and waits. Callers hand
 * over the relay word through RequestedRelayBoxRelays and fChangeRelayEvent, both handled under
 * fRelayMutex so that no request is lost. Inputs go through FilterInputs, which reports a value
 * once it has held steady. A failed exchange sets fNeedCheck, so the next pass makes contact
 * again.
 */
#include "service/relay/RelayBoxThread.h"

#include <cstdio>

#include "platform/serial/ComPortTable.h"
#include "platform/thread/WorkerThread.h"

namespace tw {

namespace {

// Bounds the memory a reply can take; ReadUntilText drops text beyond it but goes on looking for
// the terminator.
constexpr size_t kMaxReplyLength = 512;
constexpr int kNotHexDigit = -1;
// The first byte of a box's reply: the command was taken.
constexpr char kReplyTaken = '#';

// Why the driver stopped, as its failure text says.
enum class TRelayBoxFailure { StoppedOnError, StoppedOnUnknownError, PortSettingsUnreadable };

std::string FailureMessage(TRelayBoxFailure failure, const std::string& port, const std::string& detail = {}) {
  switch (failure) {
    case TRelayBoxFailure::StoppedOnError:
      return "The relay box driver of port " + port + " stopped on an error: " + detail;
    case TRelayBoxFailure::StoppedOnUnknownError:
      return "The relay box driver of port " + port + " stopped on an unknown error.";
    case TRelayBoxFailure::PortSettingsUnreadable:
      return "Unable to read the settings of the serial port " + port + ".";
  }
  return {};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return kNotHexDigit;
}

// An empty reply, where the box sent just the terminator, counts as not taken.
bool Taken(const std::string& reply) { return !reply.empty() && reply[0] == kReplyTaken; }

}  // namespace

// Only stores the settings; the port is opened on the worker after Run.
THERelayBoxThread::THERelayBoxThread(std::string aComPortName, TRelayBoxIdList aBoxIdList,
                                     TAudioLoggerIOBoxType aRelayBoxVersion, TComBaudRate aBaudRate,
                                     TRelayBoxTiming timing)
    : fComPortName(std::move(aComPortName)),
      fStopEvent(std::make_unique<TEvent>()),
      fChangeRelayEvent(std::make_unique<TEvent>()),
      fBoxIdList(aBoxIdList),
      fTiming(timing),
      fRelayBoxVersion(aRelayBoxVersion),
      fBaudRate(aBaudRate),
      fWorker(std::make_unique<TWorkerThread>()) {}

// The worker uses this object's members, so it must be stopped and joined before they are
// destroyed.
THERelayBoxThread::~THERelayBoxThread() {
  Terminate();
  WaitFor();
}

// Waits for a callback running on another thread to return, because NotifyDone and FilterInputs
// hold the same lock during the call. After that the old callback is no longer in use.
void THERelayBoxThread::SetOnThreadDone(THERelayBoxThreadDoneProc proc) {
  std::lock_guard<std::recursive_mutex> lock(fCallbackMutex);
  fRelayBoxThreadDoneProc = std::move(proc);
}

void THERelayBoxThread::SetOnInputsChanged(THERelayBoxThreadInputsChangedProc proc) {
  std::lock_guard<std::recursive_mutex> lock(fCallbackMutex);
  fRelayBoxThreadInputsChangedProc = std::move(proc);
}

// Stored without a lock while OpenComPort reads it on the worker, so it must be set before Run.
void THERelayBoxThread::SetPortResolver(TComPortResolver resolver) { fResolver = std::move(resolver); }

void THERelayBoxThread::Run() {
  fWorker->Start([this] { Execute(); }, [this] { NotifyDone(); });
}

void THERelayBoxThread::WaitFor() { fWorker->Join(); }
bool THERelayBoxThread::Finished() const { return fWorker->Finished(); }
bool THERelayBoxThread::Terminated() const { return fWorker->Terminated(); }

// The flag is set first, so a worker woken by the event or the port interrupt finds Terminated()
// true and leaves its loop.
void THERelayBoxThread::Terminate() {
  fWorker->Terminate();
  fStopEvent->Set();
  fPort.Interrupt();
}

// A word equal to the last request is ignored and causes no write. The event is set under the same
// lock as the word, so TakePendingRequest sees both or neither.
void THERelayBoxThread::SetRequestedRelayBoxRelays(THERelayBoxRelays relayBoxRelays) {
  std::lock_guard<std::mutex> lock(fRelayMutex);
  if (relayBoxRelays == RequestedRelayBoxRelays) return;
  RequestedRelayBoxRelays = relayBoxRelays;
  fChangeRelayEvent->Set();
}

THERelayBoxRelays THERelayBoxThread::GetRequestedRelayBoxRelays() const {
  std::lock_guard<std::mutex> lock(fRelayMutex);
  return RequestedRelayBoxRelays;
}

// Gives the last value that passed FilterInputs, not the latest raw reading.
THERelayBoxInputs THERelayBoxThread::GetShadowRelayBoxInputs() const {
  std::lock_guard<std::mutex> lock(fRelayMutex);
  return ShadowRelayBoxInputs;
}

std::string THERelayBoxThread::FailureText() const {
  std::lock_guard<std::mutex> lock(fFailureMutex);
  return fFailureText;
}

// The original RS232 box and the single USB box both fall under the default of 1.
int THERelayBoxThread::GetBoxCount(TAudioLoggerIOBoxType type) {
  switch (type) {
    case ibt_USB_2_BOXES: return 2;
    case ibt_USB_3_BOXES: return 3;
    case ibt_USB_4_BOXES: return 4;
    default: return 1;
  }
}

// Pads to at least two digits: 7 gives "@07" and 123 gives "@123". The longest result, "@65535",
// fits the buffer.
std::string THERelayBoxThread::UsbBoxAddress(uint16_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "@%02u", static_cast<unsigned>(id));
  return buf;
}

const char* THERelayBoxThread::BoxTypeText(TAudioLoggerIOBoxType type) {
  switch (type) {
    case ibt_ORIGINAL: return "Original RS232";
    case ibt_USB_SINGLE: return "USB no chained boxes";
    case ibt_USB_2_BOXES: return "USB plus 1 chained box";
    case ibt_USB_3_BOXES: return "USB plus 2 chained boxes";
    case ibt_USB_4_BOXES: return "USB plus 3 chained boxes";
  }
  return "";
}

// ---- thread ----

void THERelayBoxThread::Execute() {
  // Tells the handlers below whether an exception came after the port was open, which decides if
  // Fail also sets fEndedOnFailure.
  bool opened = false;
  try {
    if (!Terminated() && OpenComPort()) {
      opened = true;
      fComPortWasOpen.store(true);
      {
        // A fresh start: what the boxes show is written when each answers.
        std::lock_guard<std::mutex> lock(fRelayMutex);
        fChangeRelayEvent->Reset();
      }
      if (fRelayBoxVersion == ibt_ORIGINAL) Rs232Loop();
      else UsbLoop();
      // The loops end without an exception when the port breaks, so the cause is picked up here. A
      // requested stop is not recorded as a failure.
      if (!Terminated() && fPort.Broken()) Fail(fPort.LastError(), true);
    }
  } catch (const std::exception& e) {
    Fail(FailureMessage(TRelayBoxFailure::StoppedOnError, fComPortName, e.what()), opened);
  } catch (...) {
    // Reported: the owner reads the failure in the done notice.
    Fail(FailureMessage(TRelayBoxFailure::StoppedOnUnknownError, fComPortName), opened);
  }
  // Placed after the handlers so the port is closed on each way out, including a failed open.
  CloseComPort();
}

void THERelayBoxThread::NotifyDone() {
  std::lock_guard<std::recursive_mutex> lock(fCallbackMutex);
  if (fRelayBoxThreadDoneProc) fRelayBoxThreadDoneProc(*this);
}

// A later failure replaces the earlier text. fEndedOnFailure stays unset when the port could not
// be opened, which lets the two cases be told apart.
void THERelayBoxThread::Fail(const std::string& text, bool afterOpen) {
  std::lock_guard<std::mutex> lock(fFailureMutex);
  fFailureText = text;
  if (afterOpen) fEndedOnFailure.store(true);
}

// Finds the device, opens it and applies the line settings: fBaudRate, 8 data bits, no parity, one
// stop bit, no flow control. A failure at any step leaves its message in error, which is recorded
// once at the end.
bool THERelayBoxThread::OpenComPort() {
  std::string device, error;
  bool resolved = false;
  if (fResolver) {
    resolved = fResolver(fComPortName, &device, &error);
  } else {
    ComPortTable table;
    resolved = table.ResolvePortName(fComPortName, &device, &error);
  }
  if (resolved && fPort.Open(device, &error)) {
    TComOptions options;
    options.SetBaudRate(fBaudRate);
    options.SetDataBits(Com_dbEight);
    options.SetParity(Com_pNone);
    options.SetStopBits(Com_sbOne);
    // The new options start with a zero flag word, so of these flow setters only
    // SetTxAfterRxOff(true) changes anything. With SetPassNulls below, the flag word becomes
    // 0x0080 | 0x0800 = 0x0880; its DTR and RTS fields are 0, so ApplyComSettings switches both
    // lines off.
    TComSoftwareFlow& sw = options.SoftwareFlow();
    sw.SetRxFlow(false);
    sw.SetTxFlow(false);
    sw.SetTxAfterRxOff(true);
    TComHardwareFlow& hw = options.HardwareFlow();
    hw.SetTxUseCtsFlow(false);
    hw.SetTxUseDsrFlow(false);
    hw.SetTxDsrSensitivity(false);
    hw.SetTxDtrState(Com_dtrDisabled);
    hw.SetRxRTSState(Com_rtsDisabled);
    options.SetPassNulls(true);
    options.SetReplaceOnError(false);
    options.SetAbortOnError(false);
    options.SetInQueueSize(1024);
    options.SetOutQueueSize(1024);
    TDCB dcb;
    if (!options.GetComSettings(fPort, dcb)) error = FailureMessage(TRelayBoxFailure::PortSettingsUnreadable, device);
    else if (ApplyComSettings(fPort, dcb, &error)) return true;
    fPort.Close();
  }
  Fail(error, false);
  return false;
}

void THERelayBoxThread::CloseComPort() { fPort.Close(); }

// ---- port I/O ----

size_t THERelayBoxThread::ReadComData(void* buf, size_t n, uint32_t t) {
  if (Terminated()) return 0;
  return fPort.Read(buf, n, t);
}

size_t THERelayBoxThread::WriteComData(const std::string& data, uint32_t t) {
  if (Terminated()) return 0;
  return fPort.Write(data.data(), data.size(), t);
}

// Discards late bytes of an earlier exchange so they are not taken for the next reply. It ends
// when no byte arrives within DrainTimeOutMS, or on a stop.
void THERelayBoxThread::Drain() {
  char c;
  while (!Terminated() && ReadComData(&c, 1, fTiming.DrainTimeOutMS) == 1) {
  }
}

// Reads byte by byte until the terminator, which is left out of reply and must not be empty. The
// timeout t applies to each byte, not to the whole reply. On false, reply may hold the part
// received so far.
bool THERelayBoxThread::ReadUntilText(std::string& reply, uint32_t t, const std::string& terminator) {
  reply.clear();
  size_t matched = 0;
  auto append = [&reply](char c) {
    if (reply.size() < kMaxReplyLength) reply += c;
  };
  while (!Terminated()) {
    char c;
    if (ReadComData(&c, 1, t) != 1) return false;
    if (c == terminator[matched]) {
      if (++matched == terminator.size()) return true;
      continue;
    }
    // The bytes matched so far were ordinary text after all and go into the reply. For "\r\r\n"
    // the first "\r" is added here, the second starts a new match, and the reply ends up as "\r".
    if (matched > 0) {
      for (size_t i = 0; i < matched; ++i) append(terminator[i]);
      matched = 0;
      // The byte that broke a partial terminator may begin the real one ("\r\r\n").
      if (c == terminator[0]) {
        matched = 1;
        if (matched == terminator.size()) return true;
        continue;
      }
    }
    append(c);
  }
  return false;
}

// A partly written command counts as a failure.
bool THERelayBoxThread::SendCommand(const std::string& command) {
  return WriteComData(command, fTiming.DataTimeOutMS) == command.size();
}

// ---- USB boxes ----

bool THERelayBoxThread::InitUsbBox(uint16_t id) {
  Drain();
  std::string reply;
  if (!SendCommand(UsbBoxAddress(id) + " IS 0\r")) return false;
  return ReadUntilText(reply, fTiming.DataTimeOutMS, "\r\n") && Taken(reply);
}

// The relay byte is sent in decimal: id 1 with value 5 sends "@01 WR 5\r".
bool THERelayBoxThread::WriteUsbBoxRelays(uint16_t id, uint8_t value) {
  std::string reply;
  if (!SendCommand(UsbBoxAddress(id) + " WR " + std::to_string(value) + "\r")) return false;
  return ReadUntilText(reply, fTiming.DataTimeOutMS, "\r\n") && Taken(reply);
}

// The value is the single decimal digit at index 4 of the reply; a shorter reply or another
// character there is a failure and leaves *value unchanged.
bool THERelayBoxThread::ReadUsbBoxInputs(uint16_t id, uint8_t* value) {
  std::string reply;
  if (!SendCommand(UsbBoxAddress(id) + " IS 0\r")) return false;
  if (!ReadUntilText(reply, fTiming.DataTimeOutMS, "\r\n")) return false;
  if (reply.size() < 5 || reply[4] < '0' || reply[4] > '9') return false;
  *value = static_cast<uint8_t>(reply[4] - '0');
  return true;
}

void THERelayBoxThread::UsbLoop() {
  // Counts the ids up to the first 0, at most as many as the box type allows. An id after a 0 is
  // not used.
  int boxCount = 0;
  while (boxCount < GetBoxCount(fRelayBoxVersion) && fBoxIdList[boxCount] != 0) ++boxCount;
  fBoxInitializedList = {};
  fNeedCheck = true;
  while (!Terminated() && PortUsable()) {
    if (fNeedCheck) CheckUsbBoxes(boxCount);
    if (!Terminated() && InitialisedUsbBoxes(boxCount) > 0) {
      WriteUsbRequest(boxCount);
      ReadUsbInputs(boxCount);
    }
    if (!Terminated()) WaitForChange(InitialisedUsbBoxes(boxCount) > 0);
  }
}

// Contacts the boxes that are not initialised and keeps fNeedCheck set until a pass finds none
// missing. With no boxes configured it stays set, and the loop just waits for a stop.
void THERelayBoxThread::CheckUsbBoxes(int boxCount) {
  bool allAnswered = boxCount > 0;
  for (int i = 0; i < boxCount && !Terminated(); ++i) {
    if (fBoxInitializedList[i]) continue;
    // A box that answers gets the current word at once: it may have lost
    // its relays (power cycle) or never had them (request before start).
    if (InitUsbBox(fBoxIdList[i]) &&
        WriteUsbBoxRelays(fBoxIdList[i], static_cast<uint8_t>(TakeRequest(false) >> (8 * i)))) {
      fBoxInitializedList[i] = true;
    } else {
      allAnswered = false;
    }
  }
  if (allAnswered) fNeedCheck = false;
}

// One failing box does not hold up the others. It is marked uninitialised, so CheckUsbBoxes
// contacts it again, and the request is made pending once more, so the next pass repeats the word
// to all initialised boxes.
void THERelayBoxThread::WriteUsbRequest(int boxCount) {
  THERelayBoxRelays word;
  if (!TakePendingRequest(&word)) return;
  bool ok = true;
  for (int i = 0; i < boxCount && !Terminated(); ++i) {
    if (!fBoxInitializedList[i]) continue;
    if (!WriteUsbBoxRelays(fBoxIdList[i], static_cast<uint8_t>(word >> (8 * i)))) {
      fBoxInitializedList[i] = false;
      ok = false;
    }
  }
  if (!ok) {
    KeepRequestPending();
    fNeedCheck = true;
  }
}

// Packs four bits per box, box 0 lowest: readings 5 and 3 give 0x35. A box that is skipped or
// fails leaves its bits at 0, and the value still goes to the filter while at least one box
// remains initialised.
void THERelayBoxThread::ReadUsbInputs(int boxCount) {
  THERelayBoxInputs value = 0;
  for (int i = 0; i < boxCount && !Terminated(); ++i) {
    if (!fBoxInitializedList[i] || fBoxIdList[i] > 99) continue;
    uint8_t v = 0;
    if (ReadUsbBoxInputs(fBoxIdList[i], &v)) {
      value |= static_cast<THERelayBoxInputs>((v & 0x0F) << (4 * i));
    } else {
      fBoxInitializedList[i] = false;
      fNeedCheck = true;
    }
  }
  // A stop may have cut the loop short, so the incomplete value is not passed on.
  if (!Terminated()) FilterInputs(InitialisedUsbBoxes(boxCount) > 0, value);
}

int THERelayBoxThread::InitialisedUsbBoxes(int boxCount) const {
  int n = 0;
  for (int i = 0; i < boxCount; ++i) n += fBoxInitializedList[i];
  return n;
}

// ---- RS232 box ----

bool THERelayBoxThread::PingRs232Box() {
  Drain();
  if (!SendCommand("\r")) return false;
  for (char expected : {'\r', '\n', kReplyTaken}) {
    char c;
    if (ReadComData(&c, 1, fTiming.DataTimeOutMS) != 1 || c != expected) return false;
  }
  return true;
}

bool THERelayBoxThread::ReadRs232Inputs(uint8_t* value) {
  auto readBytes = [this](size_t n) {
    std::string s;
    char c;
    while (s.size() < n && ReadComData(&c, 1, fTiming.DataTimeOutMS) == 1) s += c;
    return s;
  };
  // The box echoes the three command bytes and adds one more: '\n' when data follows, '?' when it
  // refuses.
  if (!SendCommand("I0\r")) return false;
  std::string echo = readBytes(4);
  if (echo.size() < 4) return false;
  if (echo[3] == '?') {
    // Takes the rest of the refusal off the line so it does not run into the next reply.
    readBytes(2);
    return false;
  }
  if (echo[3] != '\n') return false;
  // The data is two hex digits, one unchecked byte, '\n' and '#'. Digits "3A" give 3 * 16 + 10 =
  // 58.
  std::string data = readBytes(5);
  if (data.size() < 5 || data[3] != '\n' || data[4] != kReplyTaken) return false;
  int hi = HexDigit(data[0]), lo = HexDigit(data[1]);
  if (hi == kNotHexDigit || lo == kNotHexDigit) return false;
  *value = static_cast<uint8_t>(hi * 16 + lo);
  return true;
}

// Sends the word as at least two hex digits: 10 becomes "R0A\r", whose echo is five bytes with the
// added '\n'. A larger word gives a longer command, so the echo length is taken from the command's
// size. Success needs the closing '#'.
bool THERelayBoxThread::WriteRs232Relays(THERelayBoxRelays value) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(value));
  std::string command = std::string("R") + hex + "\r";
  if (!SendCommand(command)) return false;
  std::string echo;
  char c;
  while (echo.size() < command.size() + 1 && ReadComData(&c, 1, fTiming.DataTimeOutMS) == 1) echo += c;
  if (echo.size() < command.size() + 1) return false;
  if (echo.back() != '\n') {
    for (int i = 0; i < 2 && ReadComData(&c, 1, fTiming.DataTimeOutMS) == 1; ++i) {
    }
    return false;
  }
  return ReadComData(&c, 1, fTiming.DataTimeOutMS) == 1 && c == kReplyTaken;
}

void THERelayBoxThread::Rs232Loop() {
  fNeedCheck = true;
  bool boxAnswered = false;
  while (!Terminated() && PortUsable()) {
    if (fNeedCheck) {
      boxAnswered = false;
      if (PingRs232Box()) {
        // The box answered: it gets the current word whether or not it changed.
        if (WriteRs232Relays(TakeRequest(true))) {
          boxAnswered = true;
          fNeedCheck = false;
        } else {
          KeepRequestPending();
        }
      }
    }
    if (!Terminated() && boxAnswered) {
      bool ok = true;
      THERelayBoxRelays word;
      // After a failed write the inputs are not read in this pass. The request is pending again,
      // so the wait below ends at once and the next pass starts with a ping.
      if (TakePendingRequest(&word) && !WriteRs232Relays(word)) {
        KeepRequestPending();
        fNeedCheck = true;
        ok = false;
      }
      uint8_t v = 0;
      if (ok) ok = ReadRs232Inputs(&v);
      if (!Terminated()) {
        if (!ok) fNeedCheck = true;
        FilterInputs(ok, v);
      }
    }
    if (!Terminated()) WaitForChange(boxAnswered);
  }
}

// ---- shared ----

void THERelayBoxThread::FilterInputs(bool readOk, THERelayBoxInputs value) {
  if (!readOk) {
    fCount = 0;
    fNeedCheck = true;
    return;
  }
  if (value != fCandidate) {
    fCandidate = value;
    fCount = 0;
    return;
  }
  if (++fCount < 3) return;
  fCount = 0;
  if (value == fReported) return;
  THERelayBoxInputs prior = fReported;
  {
    // This lock is released before the callback runs, so the callback can call
    // GetShadowRelayBoxInputs or SetRequestedRelayBoxRelays without blocking on fRelayMutex.
    std::lock_guard<std::mutex> lock(fRelayMutex);
    ShadowRelayBoxInputs = value;
  }
  fReported = value;
  std::lock_guard<std::recursive_mutex> lock(fCallbackMutex);
  if (fRelayBoxThreadInputsChangedProc) fRelayBoxThreadInputsChangedProc(*this, prior, value);
}

THERelayBoxRelays THERelayBoxThread::TakeRequest(bool clearChange) {
  std::lock_guard<std::mutex> lock(fRelayMutex);
  if (clearChange) fChangeRelayEvent->Reset();
  return RequestedRelayBoxRelays;
}

// Returns false and leaves *word unchanged when no change is pending.
bool THERelayBoxThread::TakePendingRequest(THERelayBoxRelays* word) {
  // The change is cleared as the word is taken, so a request that comes
  // while the word is being written is written on the next pass.
  std::lock_guard<std::mutex> lock(fRelayMutex);
  if (!fChangeRelayEvent->IsSet()) return false;
  fChangeRelayEvent->Reset();
  *word = RequestedRelayBoxRelays;
  return true;
}

// Restores just the signal, not the word that failed: the next take reads RequestedRelayBoxRelays
// again and so writes the newest request.
void THERelayBoxThread::KeepRequestPending() {
  std::lock_guard<std::mutex> lock(fRelayMutex);
  fChangeRelayEvent->Set();
}

// PassWaitMS is the longest pause between passes. The wait must leave fChangeRelayEvent set,
// because TakePendingRequest tests it on the next pass.
void THERelayBoxThread::WaitForChange(bool boxAnswered) {
  // A request ends the wait at once (a stop, at the end of this short
  // wait); without a box a request cannot be written, so only a stop ends it.
  if (boxAnswered)
    fChangeRelayEvent->WaitFor(fTiming.PassWaitMS);
  else
    fStopEvent->WaitFor(fTiming.PassWaitMS);
}

}  // namespace tw
