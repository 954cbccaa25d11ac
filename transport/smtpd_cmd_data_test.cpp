// DATA while the SMTP module stops: the session ends without taking the
// message, so no "250" goes out for mail that was not queued.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/server_config.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/sys_x_sock.h"
#include "transport/smtpd.h"
#include "transport/smtpd_private.h"

namespace {

// Counts commits; its address also serves as the item handle, which only has to be non-null.
int g_commits = 0;
// The path every item gets; the test sets it before it installs the operations.
std::string g_spool_path;
void *file_create(char *path, size_t size) {
  snprintf(path, size, "%s", g_spool_path.c_str());
  return &g_commits;
}
// Counts the call and reports success, so a message queued by mistake shows up in g_commits.
int count_commit(void *, int) { return ++g_commits, 0; }
void no_discard(void *) {}

// Client and server run in this one thread, so each step must be able to finish without the other
// side acting at the same time.
TEST(SmtpdData, StopDuringDataEndsTheSessionUnqueued) {
  char pattern[] = "/tmp/smtpd_data_test_XXXXXX";
  const char *dir = mkdtemp(pattern);
  ASSERT_NE(dir, nullptr);
  SysSocket listener = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
  SysSockAddr any{}, bound{};
  Sys_x_MakeSockAddr(&any, SYS_AF_INET, Sys_x_InetAddr("127.0.0.1"), 0);
  ASSERT_EQ(Sys_x_Bind(listener, &any), 0);
  ASSERT_EQ(Sys_x_Listen(listener, 1), 0);
  // The bind asked for port 0, so the port the system picked has to be read back before
  // connecting.
  ASSERT_EQ(Sys_x_GetLocalAddr(listener, &bound), 0);
  SysSocket peer = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
  // Completes before the accept below, because the listen backlog holds the connection.
  ASSERT_EQ(Sys_x_ConnectTimeout(peer, &bound, 2), 0);
  SysSocket local = Sys_x_AcceptTimeout(listener, nullptr, 2);
  Channel *channel = chan_create(local, 4096);
  ASSERT_NE(channel, nullptr);

  g_spool_path = std::string(dir) + "/spooled";
  SmtpSpoolOps ops{file_create, count_commit, no_discard};
  smtpd_set_spool_ops(&ops);
  auto session = std::make_unique<SmtpSession>();
  // Sets up by hand what accepted MAIL and RCPT commands would have left, so that DATA is the next
  // command due.
  session->state = SMTP_STATE_RCPT;
  session->config = server_config();
  ASSERT_NE(session->config, nullptr);
  session->channel = channel;
  snprintf(session->temp_path, sizeof session->temp_path, "%s/data.tmp", dir);
  snprintf(session->peer_ip, sizeof session->peer_ip, "127.0.0.1");
  session->sender = "f@b.test";
  session->mail_line = "MAIL FROM:<f@b.test>";
  session->last_rcpt = "t@a.test";
  session->rcpt_lines = "RCPT TO:<t@a.test>\r\n";
  session->rcpt_count = 1;
  session->trusted_ip = true;

  // The whole message, end mark included, is already waiting.
  std::string data = "Subject: s\r\n\r\nbody\r\n.\r\n";
  // Sent before the command runs. With the complete message waiting, missing input cannot be the
  // reason that nothing is queued.
  ASSERT_EQ(Sys_x_SendAll(peer, data.data(), int(data.size()), 2), int(data.size()));
  smtp_module_stop();  // raises the module's stop flag; no listeners run here
  EXPECT_EQ(smtpd_cmd_data(session.get(), "DATA", channel), SMTPD_END);
  (void)chan_close(channel, 1);

  // Collects replies after the channel was closed; the loop ends at the end of the stream or after
  // 2 s without data.
  std::string replies;
  char buffer[512];
  int n;
  while ((n = Sys_x_RecvTimeout(peer, buffer, sizeof buffer, 2)) > 0) replies.append(buffer, size_t(n));
  // The go-ahead must come first, which proves that the command got as far as asking for the data.
  EXPECT_EQ(replies.rfind("354", 0), 0u) << replies;
  EXPECT_EQ(replies.find("250"), std::string::npos) << replies;
  EXPECT_EQ(g_commits, 0);
  // The session's temporary file must not outlive the abandoned message.
  EXPECT_FALSE(Sys_x_FileExists(session->temp_path));
  Sys_x_CloseSocket(peer);
  Sys_x_CloseSocket(listener);
  smtpd_set_spool_ops(nullptr);
}

}  // namespace
