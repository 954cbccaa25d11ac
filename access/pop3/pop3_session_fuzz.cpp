// Fuzz target of the POP3 session: the input is what a client sends, run
// through the real session over a loopback connection. The first byte
// chooses where it starts: before login (USER, PASS, APOP and the limits),
// or logged in to a maildrop of two stored messages whose text is the rest
// of the input (so RETR and TOP send hostile bodies, bare line ends and dots
// included, through the dot-stuffing). QUIT commits into the scratch
// maildir, which each input lays afresh.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "access/pop3/pop3_private.h"
#include "core/server_config.h"
#include "core/user.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/sys_x_sock.h"

namespace {

std::string g_dir;

SysSocket listener() {
  static SysSocket socket = [] {
    if (Sys_x_Init() != 0) std::abort();
    SysSocket s = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
    SysSockAddr any{};
    Sys_x_MakeSockAddr(&any, SYS_AF_INET, Sys_x_InetAddr("127.0.0.1"), 0);
    if (Sys_x_Bind(s, &any) != 0 || Sys_x_Listen(s, 4) != 0) std::abort();
    char dir[] = "/tmp/corvane-pop3fuzz-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    g_dir = std::string(dir) + "/";
    if (Sys_x_MakeDir((g_dir + "Maildir").c_str()) != 0 ||
        Sys_x_MakeDir((g_dir + "Maildir/new").c_str()) != 0)
      std::abort();
    auto config = std::make_shared<ServerConfig>(*server_config());
    config->pop3.std_timeout = 1;
    config->pop3.readcmd_timeout = 1;
    config->pop3.max_invaild_cmdnum = 0;
    config->pop3.max_cmdnum_before_auth = 0;
    config->pop3.badlogin_wait = 0;
    config->pop3.log_session = false;
    server_config_publish(config);
    return s;
  }();
  return socket;
}

// A stored message: the 30-byte preamble, then text.
void store(const std::string &name, const std::string &text) {
  std::string path = g_dir + "Maildir/new/" + name;
  BufFile *file = Sys_x_OpenWrite(path.c_str(), 0, 1);
  if (!file) std::abort();
  std::string preamble = "N" + std::string(24, '0') + "\r\n.\r\n";
  (void)Sys_x_Write(file, preamble.data(), int(preamble.size()));
  (void)Sys_x_Write(file, text.data(), int(text.size()));
  Sys_x_Close(file);
}

std::unique_ptr<Pop3Maildrop> maildrop(const std::string &text) {
  auto drop = std::make_unique<Pop3Maildrop>();
  drop->user = user_info_new();
  drop->home = g_dir;
  drop->maildir = g_dir + "Maildir/";
  drop->timeout = 1;
  const char *names[] = {"1.a", "2.b"};
  for (int i = 0; i < 2; i++) {
    std::string body = i == 0 ? text : "Subject: two\r\n\r\n.\r\n..\r\nend\r\n";
    store(names[i], body);
    Pop3MessageEntry entry{};
    entry.name = std::string("new\\") + names[i];
    entry.size = int64_t(body.size());
    drop->messages.push_back(entry);
    drop->count++;
    drop->total += entry.size;
  }
  return drop;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  SysSocket listening = listener();
  bool logged = data[0] & 1;
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  // Logged in: the input is the first message's text, then the commands
  // after its first NUL (or a fixed set when there is none).
  std::string commands = rest, text;
  if (logged) {
    size_t nul = rest.find('\0');
    text = rest.substr(0, nul);
    commands = nul == std::string::npos ? "STAT\r\nLIST\r\nUIDL\r\nRETR 1\r\nTOP 1 2\r\nRETR 2\r\n"
                                        : rest.substr(nul + 1);
  }
  SysSockAddr bound{};
  if (Sys_x_GetLocalAddr(listening, &bound) != 0) std::abort();
  SysSocket client = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
  if (Sys_x_ConnectTimeout(client, &bound, 2) != 0) std::abort();
  SysSocket server = Sys_x_AcceptTimeout(listening, nullptr, 2);
  if (server == SYS_INVALID_SOCKET) std::abort();
  std::string input = commands + "\r\nQUIT\r\n";
  std::thread peer([client, input] {
    (void)Sys_x_SendAll(client, input.data(), int(input.size()), 2);
    char buffer[4096];
    while (Sys_x_RecvTimeout(client, buffer, sizeof buffer, 2) > 0) {
    }
  });
  Channel *channel = chan_create(server, 4096);
  {
    Pop3Session session;
    session.channel = channel;
    session.config = server_config();
    session.ip = "127.0.0.1";
    session.ip_number = Sys_x_InetAddr("127.0.0.1");
    if (logged) {
      session.drop = maildrop(text);
      session.state = POP3_STATE_LOGGED;
      session.user = "fuzz";
      session.domain = "fuzz.test";
    }
    pop3_session(session);
  }
  chan_close(channel, 1);
  peer.join();
  Sys_x_CloseSocket(client);
  return 0;
}
