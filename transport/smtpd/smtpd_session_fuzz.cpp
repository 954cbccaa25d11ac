// Fuzz target of the ESMTP session: the input is what a client sends, run
// through the real session (greeting, command table, MAIL and RCPT with
// their address parser, DATA with its end detection and submission, AUTH,
// the line limits) over a loopback connection, against a fake directory
// with one account and a fake spool. The session must end without a crash
// or a sanitizer report whatever the bytes; the input is followed by the end
// of DATA and QUIT, so a read waits for more only in a rare state.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/server_config.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/sys_x_sock.h"
#include "transport/smtpd/smtpd.h"
#include "transport/smtpd/smtpd_private.h"

namespace {

std::string g_spool_file;

void *spool_create(char *path, size_t size) {
  snprintf(path, size, "%s", g_spool_file.c_str());
  return &g_spool_file;
}
int spool_commit(void *, int) {
  (void)Sys_x_DeleteFile(g_spool_file.c_str());
  return 0;
}
void spool_discard(void *) { (void)Sys_x_DeleteFile(g_spool_file.c_str()); }

bool default_domain(char *buffer, size_t size) {
  snprintf(buffer, size, "demo.test");
  return true;
}
int domain_state(const char *domain) { return std::string(domain) == "demo.test" ? 1 : -1; }
bool account_find(const char *user, const char *domain, SmtpAccount *account) {
  if (std::string(user) != "demo" || std::string(domain) != "demo.test") return false;
  *account = SmtpAccount{};
  snprintf(account->user, sizeof account->user, "demo");
  snprintf(account->domain, sizeof account->domain, "demo.test");
  snprintf(account->usertype, sizeof account->usertype, "U");
  account->enabled = true;
  account->bind_ok_any = true;
  return true;
}

SysSocket listener() {
  static SysSocket socket = [] {
    if (Sys_x_Init() != 0) std::abort();
    SysSocket s = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
    SysSockAddr any{};
    Sys_x_MakeSockAddr(&any, SYS_AF_INET, Sys_x_InetAddr("127.0.0.1"), 0);
    if (Sys_x_Bind(s, &any) != 0 || Sys_x_Listen(s, 4) != 0) std::abort();
    char dir[] = "/tmp/corvane-smtpfuzz-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    g_spool_file = std::string(dir) + "/spooled";
    static const SmtpSpoolOps spool{spool_create, spool_commit, spool_discard};
    smtpd_set_spool_ops(&spool);
    static SmtpDirectoryOps directory{};
    directory.default_domain = default_domain;
    directory.domain_state = domain_state;
    directory.account_find = account_find;
    smtpd_set_directory_ops(&directory);
    // Short waits, no limit on unknown commands, no session log.
    auto config = std::make_shared<ServerConfig>(*server_config());
    config->smtp.std_timeout = 1;
    config->smtp.readcmd_timeout = 1;
    config->smtp.max_invaild_cmdnum = 0;
    config->smtp.log_session = false;
    config->smtp.max_message_size = 16;
    server_config_publish(config);
    return s;
  }();
  return socket;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  SysSocket listening = listener();
  SysSockAddr bound{};
  if (Sys_x_GetLocalAddr(listening, &bound) != 0) std::abort();
  SysSocket client = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
  if (Sys_x_ConnectTimeout(client, &bound, 2) != 0) std::abort();
  SysSocket server = Sys_x_AcceptTimeout(listening, nullptr, 2);
  if (server == SYS_INVALID_SOCKET) std::abort();
  // The client sends the input, then ends any DATA and quits; it reads
  // every reply meanwhile so the server never waits to send.
  std::string input(reinterpret_cast<const char *>(data), size);
  input += "\r\n.\r\nQUIT\r\n";
  std::thread peer([client, input] {
    (void)Sys_x_SendAll(client, input.data(), int(input.size()), 2);
    char buffer[4096];
    while (Sys_x_RecvTimeout(client, buffer, sizeof buffer, 2) > 0) {
    }
  });
  Channel *channel = chan_create(server, 4096);
  auto session = std::make_unique<SmtpSession>();
  smtpd_session_run(session.get(), nullptr, channel);
  smtpd_session_cleanup(session.get());
  chan_close(channel, 1);
  peer.join();
  Sys_x_CloseSocket(client);
  return 0;
}
