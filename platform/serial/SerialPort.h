#pragma once
// A serial port on a termios device: opened raw, exclusive and close-on-exec,
// with reads and writes bounded by time-outs (poll) that the owner can cut
// short from another thread.
#include <termios.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tw {

// The termios speed for a rate in bit/s; false when Linux has none for it.
bool BaudRateToSpeed(uint32_t baud, speed_t* speed);
// The rate in bit/s of a termios speed; 0 for an unknown one.
uint32_t SpeedToBaudRate(speed_t speed);

class SerialPort {
 public:
  SerialPort();
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens the device for reading and writing, raw (8N1, no flow control,
  // modem status lines ignored), exclusive against other opens and closed
  // across exec. A device that does not exist, is not a terminal or is held
  // by another program fails with a message in *error.
  bool Open(const std::string& device, std::string* error = nullptr);
  // Drops pending input and output, then closes the device.
  void Close();
  bool IsOpen() const { return fFd >= 0; }
  const std::string& Device() const { return fDevice; }
  int Handle() const { return fFd; }

  bool GetAttributes(termios* t, std::string* error = nullptr) const;
  bool SetAttributes(const termios& t, std::string* error = nullptr);

  // Sets DTR and RTS. A device without modem lines (a pseudo-terminal)
  // refuses the calls; that is not a failure, and HasModemLines() tells it.
  bool SetModemLines(bool dtr, bool rts, std::string* error = nullptr);
  // Reads DTR and RTS; false when the device has no modem lines.
  bool GetModemLines(bool* dtr, bool* rts) const;
  bool HasModemLines() const { return fHasModemLines; }

  // Reads n bytes, waiting at most timeoutMs for all of them. Returns the
  // number of bytes read, fewer than n on a time-out, an interrupt or a
  // broken line.
  size_t Read(void* buf, size_t n, uint32_t timeoutMs);
  // Writes n bytes within timeoutMs; on a time-out what is still queued is
  // dropped. Returns the number of bytes handed to the device.
  size_t Write(const void* buf, size_t n, uint32_t timeoutMs);
  // Drops what is queued in either direction.
  void Purge();

  // Safe from any thread: ends the current wait and every later one at once,
  // until ClearInterrupt().
  void Interrupt();
  void ClearInterrupt();
  bool Interrupted() const { return fInterrupted.load(); }

  // The device hung up or reported an I/O error; no later transfer can work.
  bool Broken() const { return fBroken; }
  const std::string& LastError() const { return fLastError; }

 private:
  int WaitFor(short events, int64_t deadlineMs);

  int fFd = -1;
  int fWakeFd = -1;
  std::atomic<bool> fInterrupted{false};
  bool fBroken = false;
  bool fHupSeen = false;
  bool fHasModemLines = true;
  std::string fDevice;
  std::string fLastError;
};

}  // namespace tw
