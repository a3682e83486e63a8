/*
 * Checks the serial port settings at three levels: the TComOptions properties against the TDCB
 * they are kept in, the TDCB against its 28-byte image and the termios settings, and the whole
 * path on a port opened on a pseudo-terminal. Most tests run a table of cases with a new object
 * for each row, so no row depends on the one before. The row's name or key value is printed with a
 * failure. Only the last test opens a port.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>

#include "platform/serial/SerialPort.h"
#include "service/relay/ComRxOptions.h"

using namespace tw;

// Each row starts from an object whose flag word is zero, applies its setters and compares the
// result. Rows that set a property twice check that the second value replaces the first: after
// mark and then none, the parity flag has to be gone again, and DTR handshake must not keep the
// enable bit.
TEST(ComOptionsTest, PropertyWritesLandInTheDcb) {
  struct Case {
    const char* what;
    std::function<void(TComOptions&)> set;
    uint32_t flags;
    std::function<bool(const TDCB&)> fields;
  } cases[] = {
      {"baud 128000", [](TComOptions& o) { o.SetBaudRate(Com_br128000); }, 0,
       [](const TDCB& d) { return d.BaudRate == 128000; }},
      {"odd parity", [](TComOptions& o) { o.SetParity(Com_pOdd); }, dcbf_Parity,
       [](const TDCB& d) { return d.Parity == 1; }},
      {"even parity", [](TComOptions& o) { o.SetParity(Com_pEven); }, dcbf_Parity,
       [](const TDCB& d) { return d.Parity == 2; }},
      {"mark then none", [](TComOptions& o) { o.SetParity(Com_pMark); o.SetParity(Com_pNone); }, 0,
       [](const TDCB& d) { return d.Parity == 0; }},
      {"seven data bits", [](TComOptions& o) { o.SetDataBits(Com_dbSeven); }, 0,
       [](const TDCB& d) { return d.ByteSize == 7; }},
      {"two stop bits", [](TComOptions& o) { o.SetStopBits(Com_sbTwo); }, 0,
       [](const TDCB& d) { return d.StopBits == 2; }},
      {"DTR enabled then handshake",
       [](TComOptions& o) { o.HardwareFlow().SetTxDtrState(Com_dtrEnabled); o.HardwareFlow().SetTxDtrState(Com_dtrHandshake); },
       dcbf_DtrHandshake, [](const TDCB&) { return true; }},
      {"RTS toggle", [](TComOptions& o) { o.HardwareFlow().SetRxRTSState(Com_rtsToggle); }, dcbf_RtsToggle,
       [](const TDCB&) { return true; }},
      {"CTS and DSR flow", [](TComOptions& o) { o.HardwareFlow().SetTxUseCtsFlow(true); o.HardwareFlow().SetTxUseDsrFlow(true); o.HardwareFlow().SetTxDsrSensitivity(true); },
       dcbf_OutxCtsFlow | dcbf_OutxDsrFlow | dcbf_DsrSensitivity, [](const TDCB&) { return true; }},
      // The flow object shows the DCB, so its own defaults (XON 19, XOFF 17) never reach it.
      {"software flow on a new object", [](TComOptions& o) { o.SoftwareFlow().SetTxFlow(true); o.SoftwareFlow().SetRxFlow(true); o.SoftwareFlow().SetTxAfterRxOff(true); },
       dcbf_OutX | dcbf_InX | dcbf_TXContinueOnXoff, [](const TDCB& d) { return d.XonChar == 0 && d.XoffChar == 0; }},
      {"XON/XOFF characters", [](TComOptions& o) { o.SoftwareFlow().SetXonChar(0x13); o.SoftwareFlow().SetXoffChar(0x11); }, 0,
       [](const TDCB& d) { return d.XonChar == 0x13 && d.XoffChar == 0x11; }},
      {"nulls, replace and abort", [](TComOptions& o) { o.SetPassNulls(true); o.SetReplaceOnError(true); o.SetAbortOnError(true); o.SetErrorChar('?'); o.SetEofChar(26); o.SetEventChar('\n'); },
       dcbf_Null | dcbf_ErrorChar | dcbf_AbortOnError,
       [](const TDCB& d) { return d.ErrorChar == '?' && d.EofChar == 26 && d.EvtChar == '\n'; }},
  };
  for (const Case& c : cases) {
    TComOptions o;
    c.set(o);
    // The whole flag word is compared, not just the expected bits, so a setter that touches a
    // foreign flag fails here.
    EXPECT_EQ(o.DCB().Flags, c.flags) << c.what;
    EXPECT_TRUE(c.fields(o.DCB())) << c.what;
    // No setter may disturb the length member, which holds the size of the DCB image.
    EXPECT_EQ(o.DCB().DCBlength, 28u) << c.what;
  }
}

// The other direction: a DCB is put in and the properties are read from it. Several rows hold
// values without a matching property and pin the fallback: rate 12345 reads as 1200, six data bits
// as eight, stop value 3 as one stop bit, parity 4 as none, and a DTR field with both bits set as
// disabled.
TEST(ComOptionsTest, ReadsPropertiesBackFromTheDcb) {
  struct Case {
    uint32_t baud, flags;
    uint8_t size, parity, stop;
    TComBaudRate rate;
    TComParity par;
    TComDataBits bits;
    TComStopBits stops;
    TComDtrState dtr;
    TComRtsState rts;
  } cases[] = {
      {1200, 0, 8, 0, 0, Com_br1200, Com_pNone, Com_dbEight, Com_sbOne, Com_dtrDisabled, Com_rtsDisabled},
      {12345, dcbf_Parity, 5, 2, 1, Com_br1200, Com_pEven, Com_dbFive, Com_sbOneAndHalf, Com_dtrDisabled, Com_rtsDisabled},
      {256000, dcbf_Parity | dcbf_DtrEnable | dcbf_RtsEnable, 7, 1, 2, Com_br256000, Com_pOdd, Com_dbSeven, Com_sbTwo, Com_dtrEnabled, Com_rtsEnabled},
      {9600, dcbf_Parity | dcbf_DtrHandshake | dcbf_RtsHandshake, 6, 3, 3, Com_br9600, Com_pMark, Com_dbEight, Com_sbOne, Com_dtrHandshake, Com_rtsHandshake},
      // Parity member set but the parity flag off: no parity.
      {110, dcbf_DtrControlMask | dcbf_RtsToggle, 8, 2, 0, Com_br110, Com_pNone, Com_dbEight, Com_sbOne, Com_dtrDisabled, Com_rtsToggle},
      {14400, dcbf_Parity, 8, 4, 0, Com_br14400, Com_pNone, Com_dbEight, Com_sbOne, Com_dtrDisabled, Com_rtsDisabled},
  };
  for (const Case& c : cases) {
    TDCB d;
    d.DCBlength = 28;
    d.BaudRate = c.baud;
    d.Flags = c.flags;
    d.ByteSize = c.size;
    d.Parity = c.parity;
    d.StopBits = c.stop;
    // Differs from the zero of a new object, so the check below proves that the character came
    // from this DCB.
    d.XonChar = 0x11;
    TComOptions o;
    o.SetDCB(d);
    EXPECT_EQ(o.BaudRate(), c.rate) << c.baud;
    EXPECT_EQ(o.Parity(), c.par) << c.baud;
    EXPECT_EQ(o.DataBits(), c.bits) << c.baud;
    EXPECT_EQ(o.StopBits(), c.stops) << c.baud;
    EXPECT_EQ(o.HardwareFlow().TxDtrState(), c.dtr) << c.baud;
    EXPECT_EQ(o.HardwareFlow().RxRTSState(), c.rts) << c.baud;
    EXPECT_EQ(o.SoftwareFlow().XonChar(), 0x11) << c.baud;
  }
  // A new object: zero DCB, so the flows read as all off with NUL characters,
  // and setting a flow property to the value it shows changes nothing.
  TComOptions fresh;
  EXPECT_EQ(fresh.SoftwareFlow().XonChar(), 0);
  EXPECT_FALSE(fresh.SoftwareFlow().TxAfterRxOff());
  EXPECT_EQ(fresh.HardwareFlow().TxDtrState(), Com_dtrDisabled);
  fresh.HardwareFlow().SetTxDtrState(Com_dtrDisabled);
  fresh.SoftwareFlow().SetXonChar(0);
  // Compares the complete DCB, so a setter that changes some other member on the way is noticed
  // too.
  EXPECT_EQ(fresh.DCB(), TComOptions().DCB());
}

// Sizes are rounded up to a multiple of 256 and kept within 256 to 65536: 257 becomes 512, 1000
// becomes 1024, 70000 is cut to 65536, and -5 is raised to 256. Both queues follow the same rule.
TEST(ComOptionsTest, QueueSizesAreClampedToWholePages) {
  struct Case {
    int in, stored;
  } cases[] = {{100, 256}, {1000, 1024}, {70000, 65536}, {2048, 2048}, {-5, 256}, {257, 512}};
  for (const Case& c : cases) {
    TComOptions o;
    o.SetInQueueSize(c.in);
    o.SetOutQueueSize(c.in);
    EXPECT_EQ(o.InQueueSize(), c.stored) << c.in;
    EXPECT_EQ(o.OutQueueSize(), c.stored) << c.in;
  }
  TComOptions o;
  // The two defaults differ, so a mix-up of the input and output queue would show here.
  EXPECT_EQ(o.InQueueSize(), 2048);
  EXPECT_EQ(o.OutQueueSize(), 1024);
  // Assign copies the DCB only.
  o.SetBaudRate(Com_br9600);
  TComOptions other;
  // Set away from the default 2048 that o still has; if Assign copied the queue size as well, the
  // last check would find 2048.
  other.SetInQueueSize(256);
  other.Assign(o);
  EXPECT_EQ(other.DCB(), o.DCB());
  EXPECT_EQ(other.InQueueSize(), 256);
}

// Pins the byte order and offsets of the image. Numbers are stored low byte first: 9600 is 0x2580
// and appears as 0x80, 0x25. Two zero bytes follow the flags, so XonLim starts at offset 14, and
// two more zero bytes fill the end up to 28.
TEST(ComOptionsTest, DcbImageLayout) {
  TDCB d;
  d.DCBlength = 28;
  d.BaudRate = 9600;
  d.Flags = 0x3081;
  // The two limits use four different byte values, so swapped bytes or swapped members cannot
  // pass.
  d.XonLim = 0x0102;
  d.XoffLim = 0x0304;
  d.ByteSize = 8;
  d.Parity = 2;
  d.StopBits = 1;
  d.XonChar = 0x11;
  d.XoffChar = 0x13;
  d.ErrorChar = '?';
  d.EofChar = 0x1A;
  d.EvtChar = '\n';
  auto b = d.ToBytes();
  const uint8_t expected[28] = {28, 0, 0, 0, 0x80, 0x25, 0, 0, 0x81, 0x30, 0, 0, 0, 0, 0x02, 0x01,
                                0x04, 0x03, 8, 2, 1, 0x11, 0x13, '?', 0x1A, '\n', 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), std::vector<uint8_t>(expected, expected + 28));
  // Reading the image back must give an equal DCB, so each member that takes part in the
  // comparison has to survive the trip.
  EXPECT_EQ(TDCB::FromBytes(b), d);
}

// Converts each DCB to termios and back. The Parity member alone switches PARENB on, as in the 7E2
// row with flags 0, while INPCK is expected with the parity flag. Mark and space both use CMSPAR
// and differ in PARODD: set for mark, clear for space.
TEST(ComOptionsTest, DcbMapsOntoTermios) {
  auto dcb = [](uint32_t baud, uint8_t size, uint8_t parity, uint8_t stop, uint32_t flags) {
    TDCB d;
    d.DCBlength = 28;
    d.BaudRate = baud;
    d.ByteSize = size;
    d.Parity = parity;
    d.StopBits = stop;
    d.Flags = flags;
    // Set for each row, since the VSTART and VSTOP checks expect these characters even where
    // software flow is off.
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    return d;
  };
  struct Case {
    const char* what;
    TDCB d;
    speed_t speed;
    // The set masks name bits that must all be present, the clear masks bits that must all be
    // absent. Bits in neither mask are not checked, so a row lists just what it is about.
    tcflag_t cflagSet, cflagClear, iflagSet, iflagClear;
  } cases[] = {
      {"9600 8N1", dcb(9600, 8, 0, 0, 0), B9600, CS8, PARENB | CSTOPB | CRTSCTS, 0, INPCK | IXON | IXOFF},
      {"19200 7E2", dcb(19200, 7, 2, 2, 0), B19200, CS7 | PARENB | CSTOPB, PARODD | CMSPAR, 0, INPCK},
      {"odd with checking", dcb(1200, 8, 1, 0, dcbf_Parity | dcbf_ErrorChar), B1200, PARENB | PARODD, CMSPAR, INPCK, 0},
      {"mark", dcb(300, 8, 3, 0, 0), B300, PARENB | PARODD | CMSPAR, 0, 0, 0},
      {"space 5 bits", dcb(110, 5, 4, 1, 0), B110, CS5 | PARENB | CMSPAR | CSTOPB, PARODD, 0, 0},
      {"CTS flow", dcb(115200, 8, 0, 0, dcbf_OutxCtsFlow), B115200, CRTSCTS, 0, 0, 0},
      {"RTS handshake", dcb(57600, 8, 0, 0, dcbf_RtsHandshake), B57600, CRTSCTS, 0, 0, 0},
      {"XON/XOFF both ways", dcb(4800, 8, 0, 0, dcbf_OutX | dcbf_InX), B4800, 0, CRTSCTS, IXON | IXOFF, 0},
  };
  for (const Case& c : cases) {
    termios t{};
    // Starts from a cooked terminal, so that the later check for cleared ICANON and ECHO shows the
    // conversion's work and not the zeroed structure.
    t.c_lflag = ICANON | ECHO;
    t.c_oflag = OPOST;
    std::string err;
    // A failed conversion ends the whole test, as the checks after it would read settings that
    // were never made.
    ASSERT_TRUE(DcbToTermios(c.d, t, &err)) << c.what << ": " << err;
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.what;
    EXPECT_EQ(cfgetispeed(&t), c.speed) << c.what;
    EXPECT_EQ(t.c_cflag & c.cflagSet, c.cflagSet) << c.what;
    EXPECT_EQ(t.c_cflag & c.cflagClear, 0u) << c.what;
    // The character size is a field of two bits, not a flag: on Linux CS8 contains the bit of CS7,
    // so the mask test above would accept eight bits where seven are expected. CS5 is zero there,
    // so the five-bit row skips this and relies on ByteSize below.
    if (c.cflagSet & CSIZE) {
      EXPECT_EQ(t.c_cflag & CSIZE, c.cflagSet & CSIZE) << c.what;
    }
    EXPECT_EQ(t.c_iflag & c.iflagSet, c.iflagSet) << c.what;
    EXPECT_EQ(t.c_iflag & c.iflagClear, 0u) << c.what;
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << c.what;  // stays raw
    EXPECT_EQ(t.c_cc[VSTART], 0x11) << c.what;
    EXPECT_EQ(t.c_cc[VSTOP], 0x13) << c.what;
    // And back: the settings read from the line give the same DCB members.
    TDCB back = TermiosToDcb(t, false, false);
    EXPECT_EQ(back.BaudRate, c.d.BaudRate) << c.what;
    EXPECT_EQ(back.ByteSize, c.d.ByteSize) << c.what;
    EXPECT_EQ(back.Parity, c.d.Parity) << c.what;
    // Termios has one flag for stop bits, so one and a half (value 1) cannot be told from two
    // (value 2). Only "more than one" is compared.
    EXPECT_EQ(back.StopBits != 0, c.d.StopBits != 0) << c.what;
  }
  // Rates Linux has no speed for, and byte sizes it cannot send, are refused.
  for (TDCB bad : {dcb(14400, 8, 0, 0, 0), dcb(128000, 8, 0, 0, 0), dcb(256000, 8, 0, 0, 0), dcb(0, 8, 0, 0, 0),
                   dcb(9600, 0, 0, 0, 0), dcb(9600, 9, 0, 0, 0)}) {
    // A new structure and message for each refused DCB, so a text left by an earlier one cannot
    // satisfy the check below.
    termios t{};
    std::string err;
    EXPECT_FALSE(DcbToTermios(bad, t, &err)) << bad.BaudRate << "/" << int(bad.ByteSize);
    EXPECT_FALSE(err.empty());
  }
}

// Follows the settings from the options through GetComSettings and ApplyComSettings to the
// terminal. The two steps fail at different places: GetComSettings needs an open port but accepts
// a rate that cannot be used, and ApplyComSettings refuses it.
TEST(ComOptionsTest, GetComSettingsMergesIntoThePortState) {
  // The master end stays open until the port is closed, because the slave that the port opens
  // hangs up without it.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  SerialPort port;
  ASSERT_TRUE(port.Open(::ptsname(master)));
  // A new object hands the port rate 0, flag word 0 and byte size 0, which
  // cannot be applied.
  TComOptions fresh;
  TDCB d;
  ASSERT_TRUE(fresh.GetComSettings(port, d));
  EXPECT_EQ(d.DCBlength, 28u);
  EXPECT_EQ(d.BaudRate, 0u);
  EXPECT_EQ(d.Flags, 0u);
  EXPECT_EQ(d.ByteSize, 0);
  EXPECT_FALSE(ApplyComSettings(port, d));

  TComOptions o;
  o.SetBaudRate(Com_br19200);
  o.SetDataBits(Com_dbSeven);
  o.SetParity(Com_pEven);
  o.SetStopBits(Com_sbTwo);
  o.HardwareFlow().SetTxDtrState(Com_dtrDisabled);
  ASSERT_TRUE(o.GetComSettings(port, d));
  std::string err;
  ASSERT_TRUE(ApplyComSettings(port, d, &err)) << err;
  termios t{};
  // Reads the settings from the terminal itself, so the checks below show what took effect and not
  // what was asked for.
  ASSERT_TRUE(port.GetAttributes(&t));
  EXPECT_EQ(cfgetospeed(&t), (speed_t)B19200);
  // (A pseudo-terminal keeps 8 bits without parity whatever it is told.)
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  // Rates without a Linux speed fail when the port is set up.
  o.SetBaudRate(Com_br14400);
  // Collecting the settings still succeeds with 14400; the refusal comes from the next call, and
  // its message has to name the rate.
  ASSERT_TRUE(o.GetComSettings(port, d));
  EXPECT_FALSE(ApplyComSettings(port, d, &err));
  EXPECT_NE(err.find("14400"), std::string::npos) << err;
  port.Close();
  // The same options worked while the port was open, so this failure comes from the closed port
  // alone.
  EXPECT_FALSE(o.GetComSettings(port, d));
  ::close(master);
}
