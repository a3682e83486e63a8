#pragma once
// The driver of one serial port with its relay and input boxes: it opens the
// port, checks that the boxes answer, writes the relay word the service asks
// for, polls and filters the inputs and reports their changes. Two box
// generations: USB boxes (up to four on a chain, addressed by id) and the
// original RS232 box.
//
// The owner owns the object and its thread: Run starts it, Terminate asks it
// to end, WaitFor (or the destructor) joins it. The done notice only tells the
// owner that the thread is ending; it runs on the box thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/serial/SerialPort.h"
#include "service/relay/ComRxOptions.h"
#include "shared/config/LoggerTypes.h"

namespace tw {

class TEvent;
class TWorkerThread;

enum THERelayBoxInput : uint8_t {
  inp_0, inp_1, inp_2, inp_3, inp_4, inp_5, inp_6, inp_7,
  inp_8, inp_9, inp_10, inp_11, inp_12, inp_13, inp_14, inp_15
};
enum THERelayBoxRelay : uint8_t {
  rly_0, rly_1, rly_2, rly_3, rly_4, rly_5, rly_6, rly_7, rly_8, rly_9, rly_10, rly_11, rly_12, rly_13, rly_14, rly_15,
  rly_16, rly_17, rly_18, rly_19, rly_20, rly_21, rly_22, rly_23, rly_24, rly_25, rly_26, rly_27, rly_28, rly_29, rly_30, rly_31
};
// Sets: bit i stands for inp_i / rly_i. USB box i (0-based position on the
// chain) owns inputs 4i … 4i+3 and relays 8i … 8i+7; the RS232 box fills
// inputs 0 … 7 and gets the whole relay word.
using THERelayBoxInputs = uint16_t;
using THERelayBoxRelays = uint32_t;
constexpr THERelayBoxInputs InputBit(THERelayBoxInput i) { return static_cast<THERelayBoxInputs>(1u << i); }
constexpr THERelayBoxRelays RelayBit(THERelayBoxRelay r) { return 1u << r; }

// Four box addresses; the first 0 ends the chain.
using TRelayBoxIdList = std::array<uint16_t, 4>;
using TRelayBoxInitializedList = std::array<bool, 4>;

class THERelayBoxThread;
using THERelayBoxThreadDoneProc = std::function<void(THERelayBoxThread& sender)>;
using THERelayBoxThreadInputsChangedProc =
    std::function<void(THERelayBoxThread& sender, THERelayBoxInputs priorInputs, THERelayBoxInputs currentInputs)>;
// Maps a configured port name to a device path; false with a message when none.
using TComPortResolver = std::function<bool(const std::string& name, std::string* device, std::string* error)>;

struct TRelayBoxTiming {
  uint32_t DataTimeOutMS = 50;  // for each write and each byte read
  uint32_t DrainTimeOutMS = 1;  // per byte while dropping stale input
  uint32_t PassWaitMS = 5;      // wait for a relay request between passes
};

class THERelayBoxThread {
 public:
  THERelayBoxThread(std::string aComPortName, TRelayBoxIdList aBoxIdList, TAudioLoggerIOBoxType aRelayBoxVersion,
                    TComBaudRate aBaudRate, TRelayBoxTiming timing = {});
  // Terminates and joins the thread.
  ~THERelayBoxThread();
  THERelayBoxThread(const THERelayBoxThread&) = delete;
  THERelayBoxThread& operator=(const THERelayBoxThread&) = delete;

  // Callbacks may be set or cleared at any time; once a setter has returned
  // the old callback is no longer running and is not called again.
  void SetOnThreadDone(THERelayBoxThreadDoneProc proc);
  void SetOnInputsChanged(THERelayBoxThreadInputsChangedProc proc);
  // How "COMn" names become devices; default: the COM port table of the
  // registry store. Set before Run.
  void SetPortResolver(TComPortResolver resolver);

  void Run();
  // Asks the thread to end and cuts short any wait on the port.
  void Terminate();
  // Joins the thread (after Terminate, or once it ended by itself). A join
  // under the name its callers know, not a bounded wait.
  void WaitFor();
  bool Finished() const;

  // Stores the relay word the boxes shall show; a changed word is written
  // on the next pass.
  void SetRequestedRelayBoxRelays(THERelayBoxRelays relayBoxRelays);
  THERelayBoxRelays GetRequestedRelayBoxRelays() const;
  // The last filtered input word.
  THERelayBoxInputs GetShadowRelayBoxInputs() const;

  // The port has been opened at least once.
  bool ComPortWasOpen() const { return fComPortWasOpen.load(); }
  // The thread ended on a failure while the port was open (an exception, or
  // the device went away), so the relays are no longer driven. Valid in the
  // done notice and after it.
  bool EndedOnFailure() const { return fEndedOnFailure.load(); }
  std::string FailureText() const;

  const std::string& ComPortName() const { return fComPortName; }
  TAudioLoggerIOBoxType RelayBoxVersion() const { return fRelayBoxVersion; }

  // Boxes on a USB chain of this type: 2, 3, 4 for the chained types, else 1.
  static int GetBoxCount(TAudioLoggerIOBoxType type);
  // "@" + the address in decimal, at least two digits.
  static std::string UsbBoxAddress(uint16_t id);
  // The display text of a box type ("Original RS232", …).
  static const char* BoxTypeText(TAudioLoggerIOBoxType type);

 private:
  void Execute();
  // The worker's done handler: the owner's done notice.
  void NotifyDone();
  void Fail(const std::string& text, bool afterOpen);
  bool OpenComPort();
  void CloseComPort();
  bool Terminated() const;
  bool PortUsable() const { return fPort.IsOpen() && !fPort.Broken(); }

  size_t ReadComData(void* buf, size_t n, uint32_t t);
  size_t WriteComData(const std::string& data, uint32_t t);
  void Drain();
  bool ReadUntilText(std::string& reply, uint32_t t, const std::string& terminator);
  bool SendCommand(const std::string& command);

  bool InitUsbBox(uint16_t id);
  bool WriteUsbBoxRelays(uint16_t id, uint8_t value);
  bool ReadUsbBoxInputs(uint16_t id, uint8_t* value);
  bool PingRs232Box();
  bool ReadRs232Inputs(uint8_t* value);
  bool WriteRs232Relays(THERelayBoxRelays value);

  void UsbLoop();
  // The steps of a USB pass over the first boxCount boxes: greet the boxes
  // that have not answered yet, write a pending request, read the inputs.
  void CheckUsbBoxes(int boxCount);
  void WriteUsbRequest(int boxCount);
  void ReadUsbInputs(int boxCount);
  int InitialisedUsbBoxes(int boxCount) const;
  void Rs232Loop();
  // Feeds one input read into the four-read filter; a failed read resets it.
  void FilterInputs(bool readOk, THERelayBoxInputs value);
  // Takes the requested word; when `clearChange`, also clears the pending change.
  THERelayBoxRelays TakeRequest(bool clearChange);
  bool TakePendingRequest(THERelayBoxRelays* word);
  void KeepRequestPending();
  void WaitForChange(bool boxAnswered);

  const std::string fComPortName;
  THERelayBoxThreadDoneProc fRelayBoxThreadDoneProc;
  THERelayBoxThreadInputsChangedProc fRelayBoxThreadInputsChangedProc;
  std::recursive_mutex fCallbackMutex;
  TComPortResolver fResolver;

  SerialPort fPort;

  // The pass waits run in real time on these events, not on the shared
  // clock: the driver talks to a real port, also while a test drives the
  // service with a clock of its own.
  const std::unique_ptr<TEvent> fStopEvent;  // set by Terminate: ends a pause without a box at once
  mutable std::mutex fRelayMutex;            // guards the three fields below
  const std::unique_ptr<TEvent> fChangeRelayEvent;  // a requested word waits to be written
  THERelayBoxInputs ShadowRelayBoxInputs = 0;
  THERelayBoxRelays RequestedRelayBoxRelays = 0;

  std::atomic<bool> fComPortWasOpen{false};
  std::atomic<bool> fEndedOnFailure{false};
  mutable std::mutex fFailureMutex;
  std::string fFailureText;

  TRelayBoxIdList fBoxIdList;
  TRelayBoxInitializedList fBoxInitializedList{};
  const TRelayBoxTiming fTiming;
  const TAudioLoggerIOBoxType fRelayBoxVersion;
  const TComBaudRate fBaudRate;

  // Filter state (box thread only).
  THERelayBoxInputs fCandidate = 0;
  int fCount = 0;
  THERelayBoxInputs fReported = 0;
  bool fNeedCheck = true;

  // Last: it ends (and is joined) before the fields its thread uses go.
  const std::unique_ptr<TWorkerThread> fWorker;
};

}  // namespace tw
