#pragma once
// The settings of a serial line held as a device control block (the 28-byte
// DCB image of the Windows communications interface, which stored settings and
// the relay-box driver speak), shown as typed properties, and mapped onto
// termios when a port is set up.
#include <termios.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace tw {

class SerialPort;

enum TComBaudRate : uint8_t {
  Com_br110, Com_br300, Com_br600, Com_br1200, Com_br2400, Com_br4800, Com_br9600,
  Com_br14400, Com_br19200, Com_br38400, Com_br57600, Com_br115200, Com_br128000, Com_br256000
};
enum TComParity : uint8_t { Com_pNone, Com_pEven, Com_pOdd, Com_pMark };
enum TComDataBits : uint8_t { Com_dbFive, Com_dbSeven, Com_dbEight };
enum TComStopBits : uint8_t { Com_sbOne, Com_sbOneAndHalf, Com_sbTwo };
enum TComDtrState : uint8_t { Com_dtrDisabled, Com_dtrEnabled, Com_dtrHandshake };
enum TComRtsState : uint8_t { Com_rtsDisabled, Com_rtsEnabled, Com_rtsHandshake, Com_rtsToggle };

// The rate in bit/s of a baud-rate value.
uint32_t ComBaudRateValue(TComBaudRate rate);

// Bits of the DCB flag word.
inline constexpr uint32_t dcbf_Binary = 0x0001;
inline constexpr uint32_t dcbf_Parity = 0x0002;
inline constexpr uint32_t dcbf_OutxCtsFlow = 0x0004;
inline constexpr uint32_t dcbf_OutxDsrFlow = 0x0008;
inline constexpr uint32_t dcbf_DtrControlMask = 0x0030;
inline constexpr uint32_t dcbf_DtrEnable = 0x0010;
inline constexpr uint32_t dcbf_DtrHandshake = 0x0020;
inline constexpr uint32_t dcbf_DsrSensitivity = 0x0040;
inline constexpr uint32_t dcbf_TXContinueOnXoff = 0x0080;
inline constexpr uint32_t dcbf_OutX = 0x0100;
inline constexpr uint32_t dcbf_InX = 0x0200;
inline constexpr uint32_t dcbf_ErrorChar = 0x0400;
inline constexpr uint32_t dcbf_Null = 0x0800;
inline constexpr uint32_t dcbf_RtsControlMask = 0x3000;
inline constexpr uint32_t dcbf_RtsEnable = 0x1000;
inline constexpr uint32_t dcbf_RtsHandshake = 0x2000;
inline constexpr uint32_t dcbf_RtsToggle = 0x3000;
inline constexpr uint32_t dcbf_AbortOnError = 0x4000;

// The device control block, member by member.
struct TDCB {
  static constexpr uint32_t kSize = 28;
  uint32_t DCBlength = 0;
  uint32_t BaudRate = 0;
  uint32_t Flags = 0;
  uint16_t wReserved = 0;
  uint16_t XonLim = 0;
  uint16_t XoffLim = 0;
  uint8_t ByteSize = 0;
  uint8_t Parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t StopBits = 0;  // 0 one, 1 one and a half, 2 two
  char XonChar = 0;
  char XoffChar = 0;
  char ErrorChar = 0;
  char EofChar = 0;
  char EvtChar = 0;
  uint16_t wReserved1 = 0;

  // The 28 bytes as the platform lays them out (little-endian).
  std::array<uint8_t, kSize> ToBytes() const;
  static TDCB FromBytes(const std::array<uint8_t, kSize>& bytes);
  bool operator==(const TDCB&) const = default;
};

// The line settings a DCB stands for, over the current settings `t` of a
// port (raw mode is kept). False, with a message, for a rate Linux has no
// speed for or a byte size it cannot send.
//   Parity member → PARENB/PARODD/CMSPAR; parity flag with ReplaceOnError →
//   INPCK (bytes with a parity error read as NUL); StopBits 1 and 2 → CSTOPB;
//   CTS flow or RTS handshake → CRTSCTS; OutX → IXON, InX → IXOFF;
//   XonChar/XoffChar → VSTART/VSTOP. DSR flow and sensitivity, XOFF
//   continuation, null stripping and abort on error have no termios form.
bool DcbToTermios(const TDCB& dcb, termios& t, std::string* error = nullptr);
// The DCB of a port's termios settings and modem lines (DTR/RTS levels).
TDCB TermiosToDcb(const termios& t, bool dtr, bool rts);
// Sets a port to a DCB: its line settings, then DTR (on when enabled or
// handshake) and RTS (on when enabled; the driver drives it for handshake).
bool ApplyComSettings(SerialPort& port, const TDCB& dcb, std::string* error = nullptr);

class TComOptions;

class TComSoftwareFlow {
 public:
  TComSoftwareFlow() = default;
  TComSoftwareFlow(const TComSoftwareFlow&) = delete;
  TComSoftwareFlow& operator=(const TComSoftwareFlow&) = delete;

  bool RxFlow() const { return fUseRxFlow; }
  bool TxFlow() const { return fUseTxFlow; }
  char XonChar() const { return fXonChar; }
  char XoffChar() const { return fXoffChar; }
  bool TxAfterRxOff() const { return fTxAfterRxOff; }
  void SetRxFlow(bool v);
  void SetTxFlow(bool v);
  void SetXonChar(char v);
  void SetXoffChar(char v);
  void SetTxAfterRxOff(bool v);
  std::function<void()> OnChanged;

 private:
  friend class TComOptions;
  template <class T>
  void Change(T& field, T v);
  bool fUseRxFlow = false;
  bool fUseTxFlow = false;
  char fXonChar = 19;
  char fXoffChar = 17;
  bool fTxAfterRxOff = true;
};

class TComHardwareFlow {
 public:
  TComHardwareFlow() = default;
  TComHardwareFlow(const TComHardwareFlow&) = delete;
  TComHardwareFlow& operator=(const TComHardwareFlow&) = delete;

  bool TxUseCtsFlow() const { return fTxUseCtsFlow; }
  bool TxUseDsrFlow() const { return fTxUseDsrFlow; }
  bool TxDsrSensitivity() const { return fTxDsrSensitivity; }
  TComDtrState TxDtrState() const { return fTxDtrState; }
  TComRtsState RxRTSState() const { return fRxRTSState; }
  void SetTxUseCtsFlow(bool v);
  void SetTxUseDsrFlow(bool v);
  void SetTxDsrSensitivity(bool v);
  void SetTxDtrState(TComDtrState v);
  void SetRxRTSState(TComRtsState v);
  std::function<void()> OnChanged;

 private:
  friend class TComOptions;
  template <class T>
  void Change(T& field, T v);
  bool fTxUseCtsFlow = false;
  bool fTxUseDsrFlow = false;
  bool fTxDsrSensitivity = false;
  TComDtrState fTxDtrState = Com_dtrEnabled;
  TComRtsState fRxRTSState = Com_rtsEnabled;
};

class TComOptions {
 public:
  TComOptions();
  TComOptions(const TComOptions&) = delete;
  TComOptions& operator=(const TComOptions&) = delete;

  // Copies the whole DCB of another options object (not the queue sizes).
  void Assign(const TComOptions& source);

  const TDCB& DCB() const { return fDCB; }
  void SetDCB(const TDCB& dcb) { fDCB = dcb; }

  TComBaudRate BaudRate() const;
  void SetBaudRate(TComBaudRate v);
  TComParity Parity() const;
  void SetParity(TComParity v);
  TComDataBits DataBits() const;
  void SetDataBits(TComDataBits v);
  TComStopBits StopBits() const;
  void SetStopBits(TComStopBits v);
  bool PassNulls() const { return Flag(dcbf_Null); }
  void SetPassNulls(bool v) { SetFlag(dcbf_Null, v); }
  bool ReplaceOnError() const { return Flag(dcbf_ErrorChar); }
  void SetReplaceOnError(bool v) { SetFlag(dcbf_ErrorChar, v); }
  bool AbortOnError() const { return Flag(dcbf_AbortOnError); }
  void SetAbortOnError(bool v) { SetFlag(dcbf_AbortOnError, v); }
  char ErrorChar() const { return fDCB.ErrorChar; }
  void SetErrorChar(char v) { fDCB.ErrorChar = v; }
  char EofChar() const { return fDCB.EofChar; }
  void SetEofChar(char v) { fDCB.EofChar = v; }
  char EventChar() const { return fDCB.EvtChar; }
  void SetEventChar(char v) { fDCB.EvtChar = v; }
  int InQueueSize() const { return fInQueueSize; }
  void SetInQueueSize(int v);
  int OutQueueSize() const { return fOutQueueSize; }
  void SetOutQueueSize(int v);

  // The flow objects, first brought up to date from the DCB; changing one of
  // their properties writes all of that object's values into the DCB.
  TComSoftwareFlow& SoftwareFlow();
  TComHardwareFlow& HardwareFlow();

  // Reads the open port's current state into dcb, then overwrites its
  // BaudRate, flag word, XonLim, XoffLim and ByteSize … EvtChar with this
  // object's values (DCBlength and the reserved members keep the port's).
  // False when the port's state cannot be read. Applying dcb is the caller's
  // step (ApplyComSettings).
  bool GetComSettings(const SerialPort& port, TDCB& dcb) const;

 private:
  bool Flag(uint32_t bit) const { return (fDCB.Flags & bit) != 0; }
  void SetFlag(uint32_t bit, bool on) { fDCB.Flags = on ? (fDCB.Flags | bit) : (fDCB.Flags & ~bit); }
  void SoftwareFlowChanged();
  void HardwareFlowChanged();

  TDCB fDCB;
  TComSoftwareFlow fSoftwareFlow;
  TComHardwareFlow fHardwareFlow;
  int fInQueueSize = 2048;
  int fOutQueueSize = 1024;
};

}  // namespace tw
