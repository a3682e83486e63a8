// TLS connections of the client stream against a TLS echo peer on loopback,
// with certificates made by the openssl program for the test.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/testing/TempDir.h"
#include "platform/net/Tls.h"
#include "client/net/SocketStream.h"
#include "client/net/tests/LoopbackPeer.h"

using namespace tw;
using namespace tw::testing;

namespace {

// Checks which server certificates the client stream accepts, and how a stopped handshake is
// reported. The suite makes its keys and certificates once in a temporary directory, and each test
// is skipped if that did not succeed. For the certificate checks, a thread of the peer runs Echo
// as the TLS server while the test's own thread connects, sends a line and compares the reply.
class SocketTlsTest : public ::testing::Test {
 protected:
  static inline TempDir* dir = nullptr;
  // Becomes true only when every openssl step succeeded; SetUp reads it before each test.
  static inline bool made = false;

  static std::string File(const std::string& name) { return dir->File(name); }

  static bool OpenSsl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    return RunProgram(argv, &out) == 0;
  }

  // A CA of the test, a server certificate it signed for "localhost", and
  // another CA that signed nothing.
  static void SetUpTestSuite() {
    // Returning here leaves dir null and made false, so the tests are skipped and the delete in
    // TearDownTestSuite does nothing.
    if (!HaveProgram("openssl")) return;
    dir = new TempDir("tw-tls");
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto ca = [&](const std::string& name, const std::string& subject) {
      std::vector<std::string> a = {"req", "-x509"};
      a.insert(a.end(), ec.begin(), ec.end());
      a.insert(a.end(), {"-keyout", File(name + ".key"), "-out", File(name + ".pem"), "-days", "2", "-subj", subject,
                         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
      return OpenSsl(a);
    };
    std::vector<std::string> csr = {"req"};
    csr.insert(csr.end(), ec.begin(), ec.end());
    csr.insert(csr.end(), {"-keyout", File("server.key"), "-out", File("server.csr"), "-subj", "/CN=localhost"});
    // The request carries only the subject; the name localhost enters the certificate as an
    // alternative name through this file when the CA signs.
    WriteFile(File("server.ext"), "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
    // The order matters: signing reads ca.pem, ca.key and server.csr, which the earlier steps
    // write, and && stops at the first step that fails.
    made = ca("ca", "/CN=Tapewarden Test CA") && ca("other", "/CN=Another Test CA") && OpenSsl(csr) &&
           OpenSsl({"x509", "-req", "-in", File("server.csr"), "-CA", File("ca.pem"), "-CAkey", File("ca.key"),
                    "-CAcreateserial", "-out", File("server.pem"), "-days", "2", "-extfile", File("server.ext")});
  }

  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  void SetUp() override {
    if (!made) GTEST_SKIP() << "the openssl program is needed to make the certificates";
  }

  // The peer: a TLS handshake with the server certificate, then every line it
  // reads goes back with "echo: " before it.
  static void Echo(LoopbackPeer& peer, std::atomic<bool>& handshakeDone) {
    TcpSocket& s = peer.Connection();
    // Without blocking, a TLS read that lacks data returns WantRead, and the loop below can limit
    // its wait to 10 seconds.
    s.SetBlocking(false);
    TlsSession tls;
    if (!tls.BeginServer(s.Handle(), File("server.pem"), File("server.key"))) return;
    std::string error;
    if (!RunTlsHandshake(tls, s, 10000, nullptr, &error)) return;
    handshakeDone = true;
    std::string line;
    char c;
    for (;;) {
      size_t got = 0;
      TlsStep step = tls.Read(&c, 1, got);
      // If nothing arrives within the wait, WantRead falls through to the next line, which ends
      // the echo just as a close or an error does.
      if (step == TlsStep::WantRead && s.WaitReadable(10000) == SocketWait::Ready) continue;
      if (step != TlsStep::Done) return;
      line += c;
      // Reading single bytes means the line end can only be the last two: "over TLS\r\n" goes back
      // as "echo: over TLS\r\n", its line end included.
      if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
        std::string reply = "echo: " + line;
        size_t sent = 0;
        while (tls.Write(reply.data(), reply.size(), sent) == TlsStep::WantWrite) s.WaitWritable(1000);
        line.clear();
      }
    }
  }
};

}  // namespace

TEST_F(SocketTlsTest, AStopThatComesWhileAHandshakeStepRunsEndsItAsStopped) {
  // The stop comes just after the handshake looked for it: the step then
  // runs on the socket the stop has shut down, and fails there.
  LoopbackPeer peer;
  TcpSocket s;
  ASSERT_TRUE(s.Create());
  // The peer never calls Accept; the listener's queue is enough for the connect to succeed.
  ASSERT_TRUE(s.Connect("127.0.0.1", peer.Port()));
  s.SetBlocking(false);
  TlsSession tls;
  ASSERT_TRUE(tls.BeginClient(s.Handle(), "localhost", "", false));
  int looks = 0;
  auto stop = [&] {
    // The first look shuts the socket down but answers false, so the handshake goes on into a step
    // that must fail. Later looks answer true, which is how the failure can be told from an
    // ordinary connection error.
    if (looks++ == 0) {
      s.Shutdown();
      return false;
    }
    return true;
  };
  std::string error;
  EXPECT_FALSE(RunTlsHandshake(tls, s, 10000, stop, &error));
  EXPECT_EQ(error, "The TLS handshake was stopped.");
}

TEST_F(SocketTlsTest, TheServerCertificateIsCheckedAgainstTheCaAndTheName) {
  struct Row {
    const char* name;
    std::string caFile;  // empty: the system's trust store
    const char* host;
    bool verify;
    bool connects;
    bool certValid;
  } rows[] = {
      {"the signing CA", File("ca.pem"), "localhost", true, true, true},
      {"another CA", File("other.pem"), "localhost", true, false, false},
      {"the system's store", "", "localhost", true, false, false},
      {"a name the certificate does not hold", File("ca.pem"), "127.0.0.1", true, false, false},
      {"another CA, unchecked", File("other.pem"), "localhost", false, true, false},
      {"the system's store, unchecked", "", "localhost", false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LoopbackPeer peer;
    std::atomic<bool> handshakeDone{false};
    // The listener is open since the peer's constructor, so the client may connect before this
    // thread reaches its Accept.
    peer.Serve([&](LoopbackPeer& p) { Echo(p, handshakeDone); });
    TClientSocketStream s;
    s.SetHostAddress(r.host);
    s.SetHostPort(peer.PortText());
    s.SetUseSSL(true);
    s.SetCACertFile(r.caFile);
    s.SetVerifyCert(r.verify);
    s.SetConnected(true);
    EXPECT_EQ(s.Connected(), r.connects) << s.ConnectError();
    // In the unchecked rows the connection stands while the certificate still counts as not valid,
    // so the two results are compared separately.
    EXPECT_EQ(s.CertWasValid(), r.certValid);
    if (r.connects) {
      ASSERT_TRUE(s.WriteLn("over TLS"));
      std::string line;
      ASSERT_TRUE(s.ReadLn(line));
      EXPECT_EQ(line, "echo: over TLS");
      // Echo sets the flag before it reads its first line, so once the reply is here the flag must
      // be set.
      EXPECT_TRUE(handshakeDone);
    } else {
      EXPECT_FALSE(s.ConnectError().empty());
    }
    // Closing first ends Echo's read; otherwise Join could wait until the peer's 10 second wait
    // runs out.
    s.SetConnected(false);
    peer.Join();
  }
}
