/*
 * Holds serial line settings as one 28-byte DCB value and converts it to and from three other
 * forms: its raw bytes, termios settings for a port, and typed properties. In TComOptions the DCB
 * is the single source of truth; getters decode it on each call and setters write straight into
 * it. The two flow objects are working copies, loaded from the DCB when asked for and written back
 * through their OnChanged callbacks. To set up a port, a caller fills the options, merges them
 * with the port's state through GetComSettings, and hands the result to ApplyComSettings.
 */
#include "service/relay/ComRxOptions.h"

#include <algorithm>

#include "platform/serial/SerialPort.h"
#include "core/LittleEndian.h"

namespace tw {

namespace {
// Indexed by TComBaudRate, so the order must match the enum: Com_br9600 has value 6 and kRates[6]
// is 9600. A rate added to one must be added at the same place in the other.
constexpr uint32_t kRates[] = {110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200, 128000, 256000};

// Limits a queue size to 256..65536 and then rounds it up to a multiple of 256: 100 gives 256, 257
// gives 512, 1000 gives 1024. Both limits are multiples of 256, so rounding cannot leave the
// range.
int ClampQueue(int v) {
  v = std::clamp(v, 256, 65536);
  return (v + 255) / 256 * 256;
}
}  // namespace

// A value past the end of the enum gives 0 instead of reading beyond the table.
uint32_t ComBaudRateValue(TComBaudRate rate) { return rate <= Com_br256000 ? kRates[rate] : 0; }

// Writes each member at a fixed offset rather than copying the struct, so the result does not
// depend on the compiler's padding or the host's byte order. FromBytes must use the same offsets.
std::array<uint8_t, TDCB::kSize> TDCB::ToBytes() const {
  std::array<uint8_t, kSize> b{};
  PutLE32(b.data() + 0, DCBlength);
  PutLE32(b.data() + 4, BaudRate);
  PutLE32(b.data() + 8, Flags);
  PutLE16(b.data() + 12, wReserved);
  PutLE16(b.data() + 14, XonLim);
  PutLE16(b.data() + 16, XoffLim);
  b[18] = ByteSize;
  b[19] = Parity;
  b[20] = StopBits;
  b[21] = static_cast<uint8_t>(XonChar);
  b[22] = static_cast<uint8_t>(XoffChar);
  b[23] = static_cast<uint8_t>(ErrorChar);
  b[24] = static_cast<uint8_t>(EofChar);
  b[25] = static_cast<uint8_t>(EvtChar);
  PutLE16(b.data() + 26, wReserved1);
  return b;
}

// Takes the bytes as they are, without checking DCBlength or any range; DcbToTermios rejects
// values it cannot map.
TDCB TDCB::FromBytes(const std::array<uint8_t, kSize>& b) {
  TDCB d;
  d.DCBlength = GetLE32(b.data() + 0);
  d.BaudRate = GetLE32(b.data() + 4);
  d.Flags = GetLE32(b.data() + 8);
  d.wReserved = GetLE16(b.data() + 12);
  d.XonLim = GetLE16(b.data() + 14);
  d.XoffLim = GetLE16(b.data() + 16);
  d.ByteSize = b[18];
  d.Parity = b[19];
  d.StopBits = b[20];
  d.XonChar = static_cast<char>(b[21]);
  d.XoffChar = static_cast<char>(b[22]);
  d.ErrorChar = static_cast<char>(b[23]);
  d.EofChar = static_cast<char>(b[24]);
  d.EvtChar = static_cast<char>(b[25]);
  d.wReserved1 = GetLE16(b.data() + 26);
  return d;
}

// All checks come before the first change to t, so a refused DCB leaves the caller's termios
// untouched.
bool DcbToTermios(const TDCB& dcb, termios& t, std::string* error) {
  speed_t speed;
  if (!BaudRateToSpeed(dcb.BaudRate, &speed)) {
    if (error) *error = "The baud rate " + std::to_string(dcb.BaudRate) + " is not supported by this system.";
    return false;
  }
  tcflag_t size;
  switch (dcb.ByteSize) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default:
      if (error) *error = "The byte size " + std::to_string(dcb.ByteSize) + " is not supported.";
      return false;
  }
  if (dcb.Parity > 4 || dcb.StopBits > 2) {
    if (error) *error = "The parity or stop bits of the line settings are not valid.";
    return false;
  }
  cfmakeraw(&t);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  // Clears each field before setting it, because the size and parity bits are combined with OR
  // below and old bits would mix with the new ones.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  // CLOCAL ignores the carrier line, so a device that does not drive it can still be used; CREAD
  // turns the receiver on.
  t.c_cflag |= size | CLOCAL | CREAD;
  switch (dcb.Parity) {
    // CMSPAR makes the parity bit constant, and PARODD then chooses its level: set for mark (3),
    // clear for space (4).
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2: t.c_cflag |= PARENB; break;
    case 3: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case 4: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (dcb.StopBits != 0) t.c_cflag |= CSTOPB;
  // RTS control is a two-bit field and must be compared whole: toggle (0x3000) also contains the
  // handshake bit 0x2000, so a plain bit test would take toggle for handshake.
  bool rtsHandshake = (dcb.Flags & dcbf_RtsControlMask) == dcbf_RtsHandshake;
  if ((dcb.Flags & dcbf_OutxCtsFlow) || rtsHandshake) t.c_cflag |= CRTSCTS;
  t.c_iflag &= ~(INPCK | IGNPAR | PARMRK | IXON | IXOFF | IXANY);
  if ((dcb.Flags & dcbf_Parity) && (dcb.Flags & dcbf_ErrorChar)) t.c_iflag |= INPCK;
  if (dcb.Flags & dcbf_OutX) t.c_iflag |= IXON;
  if (dcb.Flags & dcbf_InX) t.c_iflag |= IXOFF;
  t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
  t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
  // With VMIN and VTIME both 0, a read returns at once with whatever has arrived, so waiting for
  // data has to be done outside termios.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  return true;
}

// The reverse of DcbToTermios, but not an exact one: one and a half stop bits come back as two,
// and settings without a termios form come back as zero.
TDCB TermiosToDcb(const termios& t, bool dtr, bool rts) {
  TDCB d;
  d.DCBlength = TDCB::kSize;
  d.BaudRate = SpeedToBaudRate(cfgetospeed(&t));
  d.Flags = dcbf_Binary;
  switch (t.c_cflag & CSIZE) {
    case CS5: d.ByteSize = 5; break;
    case CS6: d.ByteSize = 6; break;
    case CS7: d.ByteSize = 7; break;
    default: d.ByteSize = 8; break;
  }
  if (t.c_cflag & PARENB) {
    bool odd = (t.c_cflag & PARODD) != 0;
    d.Parity = (t.c_cflag & CMSPAR) ? (odd ? 3 : 4) : (odd ? 1 : 2);
  }
  if (t.c_iflag & INPCK) d.Flags |= dcbf_Parity | dcbf_ErrorChar;
  d.StopBits = (t.c_cflag & CSTOPB) ? 2 : 0;
  // Under hardware handshake the RTS level is the driver's doing, so the rts argument counts only
  // when CRTSCTS is off.
  if (t.c_cflag & CRTSCTS) d.Flags |= dcbf_OutxCtsFlow | dcbf_RtsHandshake;
  else if (rts) d.Flags |= dcbf_RtsEnable;
  if (dtr) d.Flags |= dcbf_DtrEnable;
  if (t.c_iflag & IXON) d.Flags |= dcbf_OutX;
  if (t.c_iflag & IXOFF) d.Flags |= dcbf_InX;
  d.XonChar = static_cast<char>(t.c_cc[VSTART]);
  d.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
  return d;
}

// Starts from the port's present attributes so that bits the DCB does not cover survive. The steps
// are not undone on failure: if setting the modem lines fails, the new line settings are already
// in force.
bool ApplyComSettings(SerialPort& port, const TDCB& dcb, std::string* error) {
  termios t{};
  if (!port.GetAttributes(&t, error)) return false;
  if (!DcbToTermios(dcb, t, error)) return false;
  if (!port.SetAttributes(t, error)) return false;
  bool dtr = (dcb.Flags & dcbf_DtrControlMask) != 0;
  bool rts = (dcb.Flags & dcbf_RtsControlMask) == dcbf_RtsEnable;
  return port.SetModemLines(dtr, rts, error);
}

// Stores the value before calling OnChanged, because the callback copies all fields of this object
// into the DCB. An equal value causes no callback and so no write.
template <class T>
void TComSoftwareFlow::Change(T& field, T v) {
  if (field == v) return;
  field = v;
  if (OnChanged) OnChanged();
}
void TComSoftwareFlow::SetRxFlow(bool v) { Change(fUseRxFlow, v); }
void TComSoftwareFlow::SetTxFlow(bool v) { Change(fUseTxFlow, v); }
void TComSoftwareFlow::SetXonChar(char v) { Change(fXonChar, v); }
void TComSoftwareFlow::SetXoffChar(char v) { Change(fXoffChar, v); }
void TComSoftwareFlow::SetTxAfterRxOff(bool v) { Change(fTxAfterRxOff, v); }

// Works as in TComSoftwareFlow: store first, then notify, and do nothing for an equal value.
template <class T>
void TComHardwareFlow::Change(T& field, T v) {
  if (field == v) return;
  field = v;
  if (OnChanged) OnChanged();
}
void TComHardwareFlow::SetTxUseCtsFlow(bool v) { Change(fTxUseCtsFlow, v); }
void TComHardwareFlow::SetTxUseDsrFlow(bool v) { Change(fTxUseDsrFlow, v); }
void TComHardwareFlow::SetTxDsrSensitivity(bool v) { Change(fTxDsrSensitivity, v); }
void TComHardwareFlow::SetTxDtrState(TComDtrState v) { Change(fTxDtrState, v); }
void TComHardwareFlow::SetRxRTSState(TComRtsState v) { Change(fRxRTSState, v); }

// The callbacks capture this, which stays valid because the class cannot be copied. Members of the
// DCB other than its length start at zero, so data bits must be set before use: DcbToTermios
// refuses a byte size of 0.
TComOptions::TComOptions() {
  fDCB.DCBlength = TDCB::kSize;
  fSoftwareFlow.OnChanged = [this] { SoftwareFlowChanged(); };
  fHardwareFlow.OnChanged = [this] { HardwareFlowChanged(); };
}

// The flow objects need no copying, since SoftwareFlow and HardwareFlow reload them from the DCB.
void TComOptions::Assign(const TComOptions& source) {
  if (&source != this) fDCB = source.fDCB;
}

// A rate outside the table, such as 250000, reads as Com_br1200 while the DCB keeps the real
// number; DCB().BaudRate gives the exact value.
TComBaudRate TComOptions::BaudRate() const {
  for (int i = Com_br110; i <= Com_br256000; ++i)
    if (kRates[i] == fDCB.BaudRate) return static_cast<TComBaudRate>(i);
  return Com_br1200;
}
void TComOptions::SetBaudRate(TComBaudRate v) { fDCB.BaudRate = ComBaudRateValue(v); }

TComParity TComOptions::Parity() const {
  if (!Flag(dcbf_Parity)) return Com_pNone;
  switch (fDCB.Parity) {
    case 1: return Com_pOdd;
    case 2: return Com_pEven;
    case 3: return Com_pMark;
    default: return Com_pNone;
  }
}
// Keeps the parity flag and the Parity member in step, since Parity() reads the flag first while
// DcbToTermios takes the mode from the member. The mapping is spelled out because the enum puts
// even before odd and the DCB does the reverse.
void TComOptions::SetParity(TComParity v) {
  SetFlag(dcbf_Parity, v != Com_pNone);
  fDCB.Parity = v == Com_pEven ? 2 : v == Com_pOdd ? 1 : v == Com_pMark ? 3 : 0;
}

TComDataBits TComOptions::DataBits() const {
  return fDCB.ByteSize == 5 ? Com_dbFive : fDCB.ByteSize == 7 ? Com_dbSeven : Com_dbEight;
}
void TComOptions::SetDataBits(TComDataBits v) { fDCB.ByteSize = v == Com_dbFive ? 5 : v == Com_dbSeven ? 7 : 8; }

TComStopBits TComOptions::StopBits() const {
  return fDCB.StopBits == 1 ? Com_sbOneAndHalf : fDCB.StopBits == 2 ? Com_sbTwo : Com_sbOne;
}
// The plain cast works because the enum's order equals the DCB codes 0, 1 and 2.
void TComOptions::SetStopBits(TComStopBits v) { fDCB.StopBits = static_cast<uint8_t>(v); }

void TComOptions::SetInQueueSize(int v) { fInQueueSize = ClampQueue(v); }
void TComOptions::SetOutQueueSize(int v) { fOutQueueSize = ClampQueue(v); }

// Fills the fields directly, not through the setters, so loading does not trigger a write-back. A
// reference kept across SetDCB or Assign holds old values, and its next change would write them
// all into the new DCB; call this again instead.
TComSoftwareFlow& TComOptions::SoftwareFlow() {
  fSoftwareFlow.fUseRxFlow = Flag(dcbf_InX);
  fSoftwareFlow.fUseTxFlow = Flag(dcbf_OutX);
  fSoftwareFlow.fTxAfterRxOff = Flag(dcbf_TXContinueOnXoff);
  fSoftwareFlow.fXonChar = fDCB.XonChar;
  fSoftwareFlow.fXoffChar = fDCB.XoffChar;
  return fSoftwareFlow;
}

TComHardwareFlow& TComOptions::HardwareFlow() {
  fHardwareFlow.fTxUseCtsFlow = Flag(dcbf_OutxCtsFlow);
  fHardwareFlow.fTxUseDsrFlow = Flag(dcbf_OutxDsrFlow);
  fHardwareFlow.fTxDsrSensitivity = Flag(dcbf_DsrSensitivity);
  uint32_t dtr = fDCB.Flags & dcbf_DtrControlMask;
  fHardwareFlow.fTxDtrState = dtr == dcbf_DtrEnable ? Com_dtrEnabled : dtr == dcbf_DtrHandshake ? Com_dtrHandshake : Com_dtrDisabled;
  switch (fDCB.Flags & dcbf_RtsControlMask) {
    case dcbf_RtsEnable: fHardwareFlow.fRxRTSState = Com_rtsEnabled; break;
    case dcbf_RtsHandshake: fHardwareFlow.fRxRTSState = Com_rtsHandshake; break;
    case dcbf_RtsToggle: fHardwareFlow.fRxRTSState = Com_rtsToggle; break;
    default: fHardwareFlow.fRxRTSState = Com_rtsDisabled; break;
  }
  return fHardwareFlow;
}

void TComOptions::SoftwareFlowChanged() {
  SetFlag(dcbf_InX, fSoftwareFlow.fUseRxFlow);
  SetFlag(dcbf_OutX, fSoftwareFlow.fUseTxFlow);
  SetFlag(dcbf_TXContinueOnXoff, fSoftwareFlow.fTxAfterRxOff);
  fDCB.XonChar = fSoftwareFlow.fXonChar;
  fDCB.XoffChar = fSoftwareFlow.fXoffChar;
}

// Both control fields are cleared before the new states are set: RTS enable (0x1000) left under
// handshake (0x2000) would read as toggle (0x3000).
void TComOptions::HardwareFlowChanged() {
  SetFlag(dcbf_OutxCtsFlow, fHardwareFlow.fTxUseCtsFlow);
  SetFlag(dcbf_OutxDsrFlow, fHardwareFlow.fTxUseDsrFlow);
  SetFlag(dcbf_DsrSensitivity, fHardwareFlow.fTxDsrSensitivity);
  fDCB.Flags &= ~(dcbf_DtrControlMask | dcbf_RtsControlMask);
  if (fHardwareFlow.fTxDtrState == Com_dtrEnabled) fDCB.Flags |= dcbf_DtrEnable;
  if (fHardwareFlow.fTxDtrState == Com_dtrHandshake) fDCB.Flags |= dcbf_DtrHandshake;
  switch (fHardwareFlow.fRxRTSState) {
    case Com_rtsEnabled: fDCB.Flags |= dcbf_RtsEnable; break;
    case Com_rtsHandshake: fDCB.Flags |= dcbf_RtsHandshake; break;
    case Com_rtsToggle: fDCB.Flags |= dcbf_RtsToggle; break;
    default: break;
  }
}

// On failure dcb is left as it was.
bool TComOptions::GetComSettings(const SerialPort& port, TDCB& dcb) const {
  termios t{};
  if (!port.GetAttributes(&t)) return false;
  bool dtr = false, rts = false;
  // The result is not checked because the levels affect only the flag word, which is replaced
  // below.
  port.GetModemLines(&dtr, &rts);
  dcb = TermiosToDcb(t, dtr, rts);
  dcb.BaudRate = fDCB.BaudRate;
  dcb.Flags = fDCB.Flags;
  dcb.XonLim = fDCB.XonLim;
  dcb.XoffLim = fDCB.XoffLim;
  dcb.ByteSize = fDCB.ByteSize;
  dcb.Parity = fDCB.Parity;
  dcb.StopBits = fDCB.StopBits;
  dcb.XonChar = fDCB.XonChar;
  dcb.XoffChar = fDCB.XoffChar;
  dcb.ErrorChar = fDCB.ErrorChar;
  dcb.EofChar = fDCB.EofChar;
  dcb.EvtChar = fDCB.EvtChar;
  return true;
}

}  // namespace tw
