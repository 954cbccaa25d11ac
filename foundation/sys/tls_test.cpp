/*
 * Runs the TLS layer over loopback sockets, with certificates that the openssl tool makes in a
 * temporary directory. The fixture lists one entry, "localhost", and sets no default domain, so a
 * null domain resolves to that entry. The network tests upgrade channels with chan_start_tls_with;
 * where both ends must act at once, the server runs on its own thread and its results are read
 * only after the join. The last test opens no connection and checks how entries are added and
 * picked.
 */
#include "foundation/sys/tls.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

namespace {

// An empty path means that mkdtemp failed; the destructor then removes nothing and the fixture's
// SetUp fails. A copy would remove the same directory again, so pass it by reference.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the six X in place, so the name must be a writable array, not a pointer to
    // a literal.
    char name[] = "/tmp/tls_test_XXXXXX";
    if (mkdtemp(name)) path = name;
  }
  ~TempDir() {
    if (path.empty()) return;
    std::string command = "rm -rf '" + path + "'";
    if (system(command.c_str()) != 0) {
    }
  }
};

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A self-signed certificate for 127.0.0.1 / localhost made with the
// openssl tool; the PEM holds the certificate, then the key of key_of (its
// own when empty). Returns the PEM path, "" when the tool failed.
std::string make_pem(const TempDir &dir, const std::string &name, const std::string &key_of = "") {
  std::string base = dir.path + "/" + name;
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
      base + ".key' -out '" + base + ".crt' >/dev/null 2>&1";
  if (system(command.c_str()) != 0) return "";
  std::string key = dir.path + "/" + (key_of.empty() ? name : key_of) + ".key";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is returned.
  std::ofstream(base + ".pem") << slurp(base + ".crt") << slurp(key);
  return base + ".pem";
}

// Binding to port 0 lets the system choose a free port, which Sys_x_GetLocalAddr then reads back;
// port stays 0 when a step fails.
struct Listener {
  SysSocket socket = SYS_INVALID_SOCKET;
  int port = 0;
  SysSockAddr address{};
  Listener() {
    socket = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
    SysSockAddr any{};
    Sys_x_MakeSockAddr(&any, SYS_AF_INET, Sys_x_InetAddr("127.0.0.1"), 0);
    if (Sys_x_Bind(socket, &any) == 0 && Sys_x_Listen(socket, 4) == 0 &&
        Sys_x_GetLocalAddr(socket, &address) == 0)
      port = Sys_x_SockAddrPort(&address);
  }
  ~Listener() { Sys_x_CloseSocket(socket); }
  Channel *accept(int t) const {
    SysSocket s = Sys_x_AcceptTimeout(socket, nullptr, t);
    if (s == SYS_INVALID_SOCKET) return nullptr;
    Channel *chan = chan_create(s, 4096);
    chan_set_peer_from_socket(chan);
    return chan;
  }
  Channel *connect() const {
    SysSocket s = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
    if (Sys_x_ConnectTimeout(s, &address, 2) != 0) {
      Sys_x_CloseSocket(s);
      return nullptr;
    }
    return chan_create(s, 4096);
  }
};

std::string read_line(Channel *chan) {
  char buffer[512];
  return chan_read_line(chan, buffer, sizeof buffer, 10, nullptr, nullptr, 0) ? buffer : "<none>";
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    pem = make_pem(dir, "server");
    // A skip here leaves manager null; TearDown still runs, and tls_manager_free accepts null.
    if (pem.empty()) GTEST_SKIP() << "openssl tool not available";
    manager = tls_manager_new();
    tls_manager_init(manager);
    ASSERT_EQ(tls_manager_add(manager, "localhost", pem.c_str()), 0);
  }
  void TearDown() override { tls_manager_free(manager); }

  TempDir dir;
  std::string pem;
  TlsManager *manager = nullptr;
};

// A small SMTP-like server over a channel, talking to the openssl tool as
// the client: plaintext greeting and EHLO, STARTTLS (or TLS from the first
// byte), then lines echoed over TLS until QUIT.
TEST_F(TlsTest, ServerChannelAgainstOpensslClient) {
  for (bool starttls : {true, false}) {
    Listener listener;
    ASSERT_GT(listener.port, 0);
    std::string description;
    bool was_tls = false;
    std::thread server([&] {
      Channel *chan = listener.accept(10);
      if (!chan) return;
      if (starttls) {
        chan_write_line(chan, "220 corvane ready", 5);
        std::string line = read_line(chan);
        if (line.rfind("EHLO", 0) == 0) chan_write_line(chan, "250-hello\r\n250 STARTTLS", 5);
        if (read_line(chan) == "STARTTLS") chan_write_line(chan, "220 go ahead", 5);
      }
      chan_start_tls_with(manager, nullptr, chan, 10, 1);
      was_tls = chan_is_tls(chan);
      char text[128];
      description = chan_tls_describe(chan, text, sizeof text);
      // A failed handshake skips the loop, and the cap of ten lines bounds it should QUIT not
      // come.
      for (int i = 0; was_tls && i < 10; i++) {
        std::string line = read_line(chan);
        if (line == "QUIT" || line == "<none>") break;
        chan_printf_line(chan, 5, "250 got %s", line.c_str());
      }
      chan_write_line(chan, "221 bye", 5);
      chan_close(chan, 1);
    });
    std::string input = dir.path + "/input";
    std::ofstream(input) << "NOOP hello\nDATA over tls\nQUIT\n";
    // -quiet also makes the tool ignore the end of its input, so it reads on until the server
    // closes, and keeps it from taking the Q of QUIT as its own command. -crlf sends each \n as
    // CRLF. timeout ends a stuck tool, and with it the read loop below.
    std::string command = "timeout 20 openssl s_client -connect 127.0.0.1:" +
                          std::to_string(listener.port) + (starttls ? " -starttls smtp" : "") +
                          " -quiet -crlf < '" + input + "' 2>/dev/null";
    std::string output;
    if (FILE *tool = popen(command.c_str(), "r")) {
      char buffer[1024];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, tool)) > 0) output.append(buffer, n);
      pclose(tool);
    }
    server.join();
    EXPECT_TRUE(was_tls) << starttls;
    // The prefix stops before the minor version, so TLS 1.2 and 1.3 both match.
    EXPECT_NE(description.find("protocol=TLSv1."), std::string::npos) << description;
    EXPECT_NE(output.find("250 got NOOP hello\r\n250 got DATA over tls\r\n221 bye"),
              std::string::npos)
        << output;
  }
}

// Plaintext that arrives in the same packet as STARTTLS, or right after the
// server's go-ahead, is dropped on both sides: after the handshake each
// side reads only what came over TLS (RFC 3207 section 4.2).
TEST_F(TlsTest, PipelinedPlaintextIsNotReadAfterStartTls) {
  Listener listener;
  std::string server_saw, server_pending;
  std::thread server([&] {
    Channel *chan = listener.accept(10);
    if (!chan) return;
    server_saw = read_line(chan);
    server_pending = std::to_string(chan_pending(chan));
    // The 22 bytes are 8 for the go-ahead line and 14 for the injected one, sent in one write.
    chan_write(chan, "220 go\r\n250 INJECTED\r\n", 22, 5);
    if (chan_start_tls_with(manager, nullptr, chan, 10, 1) == 0) {
      server_saw += "|" + read_line(chan);
      chan_write_line(chan, "250 over tls", 5);
    }
    chan_close(chan, 1);
  });
  Channel *client = listener.connect();
  ASSERT_NE(client, nullptr);
  const char pipelined[] = "STARTTLS\r\nMAIL FROM:<evil@x>\r\n";
  // The - 1 leaves out the terminating zero: 10 bytes of STARTTLS line and 20 of MAIL line go out
  // together.
  ASSERT_EQ(chan_write(client, pipelined, int(sizeof pipelined - 1), 5), int(sizeof pipelined - 1));
  EXPECT_EQ(read_line(client), "220 go");
  ASSERT_EQ(chan_start_tls_with(manager, nullptr, client, 10, 0), 0);
  EXPECT_TRUE(chan_is_tls(client));
  chan_write_line(client, "EHLO again", 5);
  EXPECT_EQ(read_line(client), "250 over tls");
  chan_close(client, 1);
  server.join();
  EXPECT_EQ(server_pending, "20");  // the MAIL line was in the ring ...
  EXPECT_EQ(server_saw, "STARTTLS|EHLO again");  // ... and never read
}

TEST_F(TlsTest, HandshakeTimesOutAndLeavesTheChannelPlain) {
  Listener listener;
  Channel *client = listener.connect();
  // The connect above succeeds before this accept because the kernel completes it from the listen
  // queue, so one thread can hold both ends.
  Channel *server = listener.accept(5);
  ASSERT_NE(server, nullptr);
  int64_t start = Sys_x_NowMs();
  // The client never starts its handshake, so the server waits for a first message until its limit
  // of 1 s runs out. The bounds below catch both giving up at once and overrunning the limit.
  EXPECT_EQ(chan_start_tls_with(manager, nullptr, server, 1, 1), -1);
  int64_t took = Sys_x_NowMs() - start;
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 3000);
  EXPECT_FALSE(chan_is_tls(server));
  // A manager without entries cannot start TLS at all.
  TlsManager *empty = tls_manager_new();
  EXPECT_EQ(chan_start_tls_with(empty, nullptr, server, 1, 1), -1);
  tls_manager_free(empty);
  chan_close(server, 1);
  chan_close(client, 1);
}

TEST_F(TlsTest, EntriesDefaultAndFirst) {
  std::string other = make_pem(dir, "other");
  ASSERT_FALSE(other.empty());
  TlsManager *m = tls_manager_new();
  tls_manager_init(m);
  char picked[64];
  EXPECT_EQ(tls_manager_pick(m, nullptr, picked, sizeof picked), -1);
  EXPECT_EQ(tls_manager_add(m, "a.example", pem.c_str()), 0);
  EXPECT_EQ(tls_manager_add(m, "b.example", other.c_str()), 0);
  EXPECT_EQ(tls_manager_add(m, "A.EXAMPLE", other.c_str()), -1);
  EXPECT_EQ(tls_manager_add(m, nullptr, other.c_str()), -2);
  EXPECT_EQ(tls_manager_add(m, "c.example", (dir.path + "/missing.pem").c_str()), -2);
  EXPECT_EQ(tls_manager_add(m, "d.example", ""), -2);
  // None of the four refused adds left an entry behind.
  EXPECT_EQ(tls_manager_count(m), 2);
  // Rows in order: the default wins when no domain is asked for; an unlisted default gives way to
  // the first entry; a listed domain beats the default and comes back in its stored spelling; an
  // unlisted one falls back to the default.
  struct Case {
    const char *default_domain;
    const char *asked;
    const char *expected;
  } cases[] = {
      {"b.example", nullptr, "b.example"},
      {"nowhere", nullptr, "a.example"},
      {"b.example", "A.Example", "a.example"},
      {"b.example", "unknown", "b.example"},
  };
  for (const Case &c : cases) {
    tls_manager_set_default(m, c.default_domain);
    ASSERT_EQ(tls_manager_pick(m, c.asked, picked, sizeof picked), 0);
    EXPECT_STREQ(picked, c.expected) << c.default_domain << " " << (c.asked ? c.asked : "-");
  }
  tls_manager_reset(m);
  EXPECT_EQ(tls_manager_count(m), 0);
  tls_manager_free(m);
}

}  // namespace
