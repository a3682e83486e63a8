#pragma once
// A relay box on a pseudo-terminal, for tests and for trying the service by
// hand: the driver opens DevicePath() as its serial port. It speaks the USB
// box protocol (boxes by address on one line) or the original RS232 box
// protocol, and can stop answering, answer wrongly, or answer relay writes
// late.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/config/LoggerTypes.h"

namespace tw {

class TWorkerThread;

class RelayBoxSimulator {
 public:
  // ibt_ORIGINAL: one RS232 box; any other type: USB boxes with these addresses.
  explicit RelayBoxSimulator(TAudioLoggerIOBoxType type, std::vector<uint16_t> usbIds = {1});
  ~RelayBoxSimulator();
  RelayBoxSimulator(const RelayBoxSimulator&) = delete;
  RelayBoxSimulator& operator=(const RelayBoxSimulator&) = delete;

  bool Ok() const { return fMaster >= 0; }
  const std::string& Error() const { return fError; }
  const std::string& DevicePath() const { return fSlavePath; }

  // The inputs the boxes show: USB box i (position in the id list) shows
  // (inputs >> 4i) & 15 as one decimal digit (values above 9 show 9); the
  // RS232 box shows the low 8 bits.
  void SetInputs(uint16_t inputs);
  // The next input reads answer these words in turn, then SetInputs' word again.
  void ScriptInputs(const std::vector<uint16_t>& words);
  size_t ScriptLeft() const;
  // The relay word the boxes show: USB box i in bits 8i … 8i+7.
  uint32_t Relays() const;
  // Relays back to off, as after a power cycle.
  void PowerCycle();

  void SetAnswering(bool on);                // every box
  void SetBoxAnswering(size_t box, bool on);  // one USB box
  void SetWrongInputReplies(bool on);
  void SetWrongWriteReplies(bool on);
  void SetWriteReplyDelayMs(uint32_t ms);

  // Everything the driver sent, and its commands (lines without the CR).
  std::string Received() const;
  std::vector<std::string> Commands() const;
  size_t CommandCount() const;  // commands since the start (not cleared)
  void ClearReceived();

  // Polls `pred` until it holds or the time is up, on the system clock
  // whatever clock a test has put in: the line carries real traffic.
  static bool WaitUntil(const std::function<bool()>& pred, uint32_t timeoutMs);

  // Called on the simulator's thread after each relay change (for the tool).
  void SetOnRelaysChanged(std::function<void(uint32_t relays)> proc);

 private:
  void Loop();
  std::string Answer(const std::string& line, uint32_t* delayMs);
  std::string AnswerRs232(const std::string& line, uint32_t* delayMs);
  std::string AnswerUsb(const std::string& line, uint32_t* delayMs);
  // The relay word of the USB boxes (called with fMutex held).
  uint32_t UsbRelayWord() const;
  uint16_t InputWordForRead();
  void Send(const std::string& bytes);

  bool Stopping() const;

  static constexpr int kNoHandle = -1;

  const TAudioLoggerIOBoxType fType;
  std::vector<uint16_t> fIds;
  int fMaster = kNoHandle;
  int fSlave = kNoHandle;  // kept open so the line stays up while no driver has it
  int fWake = kNoHandle;   // cuts short the thread's waits on the line
  std::string fSlavePath, fError;
  std::unique_ptr<TWorkerThread> fWorker;

  mutable std::mutex fMutex;
  uint16_t fInputs = 0;
  std::deque<uint16_t> fScript;
  std::vector<uint8_t> fUsbRelays;
  uint32_t fRs232Relays = 0;
  std::vector<bool> fAnswering;
  bool fWrongInputs = false, fWrongWrites = false;
  uint32_t fWriteDelayMs = 0;
  std::string fReceived, fLine;
  std::vector<std::string> fCommands;
  size_t fCommandCount = 0;
  std::function<void(uint32_t)> fOnRelaysChanged;
};

}  // namespace tw
