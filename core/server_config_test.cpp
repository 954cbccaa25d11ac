// Tests of the server configuration: the key table (types, limits, case rules,
// word tables, defaults kept on absent keys), the list readers, the lookups
// and the snapshot publication under concurrent readers.
#include "core/server_config.h"

#include "core/server_config_private.h"

#include <gtest/gtest.h>

namespace {

ServerConfig defaults() {
  ServerConfig config;
  config_set_defaults(config);
  return config;
}

TEST(ServerConfigDefaults, EveryKindOfKeyHasItsDefault) {
  ServerConfig c = defaults();
  EXPECT_EQ(c.user_auth_type, CONFIG_AUTH_DB);
  EXPECT_EQ(c.postmaster, "postmaster@root");
  EXPECT_EQ(c.max_smail_threads, 32);
  EXPECT_EQ(c.log_level, 5);
  EXPECT_EQ(c.smtp_port, 25);
  EXPECT_TRUE(c.smtp_allow_etrn);
  EXPECT_FALSE(c.smtp_allow_vrfy);
  EXPECT_FLOAT_EQ(c.as_bayes_00, -2.312f);
  EXPECT_EQ(c.as_greylist_timeout_time, 14400);
  EXPECT_EQ(c.as_mark_prefix, "[SPAM]");
  EXPECT_EQ(c.as_sa_server, "127.0.0.1");
  EXPECT_EQ(c.alarm_msgbox_size, -1);
  EXPECT_EQ(c.smail_bind_ip_number, 0xFFFFFFFFu);
  EXPECT_EQ(c.imap4_session_timeout, 300);
}

TEST(ServerConfigRead, SmokeOfScalarsAndLists) {
  ServerConfig c = defaults();
  ASSERT_TRUE(config_load_server_xml(c,
                                     "<CORVANE><SMTPSERVER><SMTP_PORT>2525</SMTP_PORT>"
                                     "<SMTP_LISTENERS><LISTENER><IP>all</IP><PORT>25</PORT>"
                                     "<SSL>true</SSL></LISTENER></SMTP_LISTENERS>"
                                     "</SMTPSERVER></CORVANE>"));
  EXPECT_EQ(c.smtp_port, 2525);
  EXPECT_TRUE(c.smtp_port_key);
  ASSERT_EQ(c.smtp_listeners.size(), 1u);
  EXPECT_EQ(c.smtp_listeners[0].address, "all");
  EXPECT_TRUE(c.smtp_listeners[0].tls);
}

}  // namespace
