// Tests of the server configuration: the key table (types, limits, case rules,
// word tables, unit conversions, defaults kept on absent keys), the list
// readers, the lookups and the snapshot publication under concurrent readers.
#include "core/server_config.h"

#include "core/server_config_private.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct LogLine {
  int level;
  int code;
  std::string text;
};

// The log hook is a plain function pointer and carries no context, so the lines land in a global.
// Nothing locks it, so lines must come from one thread at a time.
std::vector<LogLine> g_lines;

void capture(int level, int code, const char *text) { g_lines.push_back({level, code, text}); }

// Works on a configuration of its own, filled with defaults, and not on the published one.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    config_set_log_hook(capture);
    config_set_defaults(config);
  }
  void TearDown() override { config_set_log_hook(nullptr); }

  // Wraps the body in the expected root element. The same object is read into on every call, so
  // values of an earlier load stay unless the new body sets them.
  bool load(const std::string &body) {
    return config_load_server_xml(config, ("<CORVANE>" + body + "</CORVANE>").c_str(), "server.xml");
  }

  // An empty part is found in any text, so logged(831) asks for the code alone. Lines collect
  // until g_lines is cleared, so a test that wants to show silence must clear it first.
  bool logged(int code, const std::string &part = "") const {
    for (const LogLine &l : g_lines) {
      if (l.code == code && l.text.find(part) != std::string::npos) return true;
    }
    return false;
  }

  ServerConfig config;
};

// The overloads let FIELD print a field by its declared type. A float gets three decimals, so 8
// reads "8.000".
std::string str(int v) { return std::to_string(v); }
std::string str(bool v) { return v ? "true" : "false"; }
std::string str(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", v);
  return text;
}
std::string str(const std::string &v) { return v; }

// A row reads one body over fresh defaults and compares one result as text, which lets numbers,
// flags and strings share a table.
struct ScalarCase {
  const char *body;  // children of <CORVANE>
  std::function<std::string(const ServerConfig &)> get;
  const char *expected;
};

// f is pasted after "c.", so it may be a path such as smtp.port or even a whole comparison:
// smail_bind_ip_number == 0xFFFFFFFFu compares the member and prints "true".
#define FIELD(f) [](const ServerConfig &c) { return str(c.f); }

TEST_F(ConfigTest, ScalarKeysFollowTheirTypesLimitsAndCaseRules) {
  // Some rows worked out: 5000 threads are cut to 1024; 8 followed by -3 stays 8, since a value
  // not above 0 is passed over; 2 hours become 7200 seconds; 99999999 hours would be 359999996400
  // seconds and stop at the int limit 2147483647.
  const ScalarCase cases[] = {
      // word tables, without case, unknown words give the table's fallback
      {"<GENERAL><LOG_LEVEL>debug</LOG_LEVEL></GENERAL>", FIELD(general.log_level), "4"},
      {"<GENERAL><LOG_LEVEL>verbose</LOG_LEVEL></GENERAL>", FIELD(general.log_level), "5"},
      {"<GENERAL><USER_AUTH_TYPE>ldap</USER_AUTH_TYPE></GENERAL>", FIELD(general.user_auth_type), "4"},
      {"<GENERAL><USER_AUTH_TYPE>LDAP_SIMPLE</USER_AUTH_TYPE></GENERAL>", FIELD(general.user_auth_type), "5"},
      {"<GENERAL><USER_AUTH_TYPE>nis</USER_AUTH_TYPE></GENERAL>", FIELD(general.user_auth_type), "0"},
      {"<GENERAL><ERRORS_MESSAGE_ATTACH_TYPE>include_orgmsg_noacctch</ERRORS_MESSAGE_ATTACH_TYPE>"
       "</GENERAL>",
       FIELD(general.errors_message_attach_type), "2"},
      {"<SENDMAIL><SMAIL_REMOTEGATEWAY_AUTH>login</SMAIL_REMOTEGATEWAY_AUTH></SENDMAIL>",
       FIELD(sendmail.remotegateway_auth), "2"},
      {"<SENDMAIL><SMAIL_REMOTEGATEWAY_AUTH>PLAIN</SMAIL_REMOTEGATEWAY_AUTH>"
       "<SMAIL_REMOTEGATEWAY_AUTH/></SENDMAIL>",
       FIELD(sendmail.remotegateway_auth), "1"},
      {"<SMTPSERVER><SMTP_FROM_MAILFROM_PROCESS>REJECT</SMTP_FROM_MAILFROM_PROCESS>"
       "<SMTP_FROM_MAILFROM_PROCESS></SMTP_FROM_MAILFROM_PROCESS></SMTPSERVER>",
       FIELD(smtp.from_mailfrom_process), "0"},
      {"<SMTPSERVER><SMTP_RCPTFULL_PROCESS>sendnotes</SMTP_RCPTFULL_PROCESS></SMTPSERVER>",
       FIELD(smtp.rcptfull_process), "1"},
      // only values above 0, clamps
      {"<SENDMAIL><MAX_SMAIL_THREADS>0</MAX_SMAIL_THREADS></SENDMAIL>", FIELD(sendmail.max_threads), "32"},
      {"<SENDMAIL><MAX_SMAIL_THREADS>5000</MAX_SMAIL_THREADS></SENDMAIL>", FIELD(sendmail.max_threads),
       "1024"},
      {"<SENDMAIL><MAX_SMAIL_THREADS>8</MAX_SMAIL_THREADS><MAX_SMAIL_THREADS>-3</MAX_SMAIL_THREADS>"
       "</SENDMAIL>",
       FIELD(sendmail.max_threads), "8"},
      {"<SMTPSERVER><SMTP_LISTEN_SIZE>9999</SMTP_LISTEN_SIZE></SMTPSERVER>", FIELD(smtp.listen_size),
       "2048"},
      {"<QUEUESERVER><QUE_FS_DIRS_X_LEVEL>64</QUE_FS_DIRS_X_LEVEL></QUEUESERVER>",
       FIELD(queue.fs_dirs_x_level), "32"},
      {"<ARCHIVE><ARCHIVE_FILE_SIZE>500</ARCHIVE_FILE_SIZE></ARCHIVE>", FIELD(archive.file_size), "100"},
      {"<ANTIVIRUS><AV_FRESHDB_CHECKS>20000</AV_FRESHDB_CHECKS></ANTIVIRUS>", FIELD(av.freshdb_checks),
       "10000"},
      {"<SENDMAIL><SMAIL_RETRY_INCR_RATIO>0</SMAIL_RETRY_INCR_RATIO></SENDMAIL>",
       FIELD(sendmail.retry_incr_ratio), "16"},
      {"<DISTRIBUTE><DISTRIBUTE_LISTEN_SIZE>0</DISTRIBUTE_LISTEN_SIZE></DISTRIBUTE>",
       FIELD(distribute.listen_size), "64"},
      {"<CTRL><CTRL_LISTEN_SIZE>5000</CTRL_LISTEN_SIZE></CTRL>", FIELD(ctrl.listen_size), "1024"},
      {"<CTRL><MAX_CTRL_THREADS>-1</MAX_CTRL_THREADS></CTRL>", FIELD(ctrl.max_threads), "128"},
      {"<SENDMAIL><SMAIL_USE_REMOTEGATEWAY>2</SMAIL_USE_REMOTEGATEWAY></SENDMAIL>",
       FIELD(sendmail.use_remotegateway), "2"},
      {"<SENDMAIL><SMAIL_USE_REMOTEGATEWAY>3</SMAIL_USE_REMOTEGATEWAY></SENDMAIL>",
       FIELD(sendmail.use_remotegateway), "0"},
      {"<GENERAL><SYS_FILTER_ACTION_TYPE>7</SYS_FILTER_ACTION_TYPE></GENERAL>",
       FIELD(general.filter_action_type), "0"},
      {"<SENDMAIL><SMAIL_HELO_TYPE>1</SMAIL_HELO_TYPE><SMAIL_HELO_TYPE>2</SMAIL_HELO_TYPE></SENDMAIL>",
       FIELD(sendmail.helo_type), "1"},
      {"<POP3SERVER><POP3_AGENT_RUN_INTERVAL>3</POP3_AGENT_RUN_INTERVAL></POP3SERVER>",
       FIELD(pop3.agent_run_interval), "5"},
      {"<POP3SERVER><POP3_AGENT_RUN_INTERVAL>0</POP3_AGENT_RUN_INTERVAL></POP3SERVER>",
       FIELD(pop3.agent_run_interval), "0"},
      {"<ANTISPAM><AS><AS_SA_UPGRADE_INTERVAL>4000</AS_SA_UPGRADE_INTERVAL></AS></ANTISPAM>",
       FIELD(as.sa_upgrade_interval), "1000"},
      {"<ANTISPAM><AS><AS_GREYLIST_BLOCK_TIME>0</AS_GREYLIST_BLOCK_TIME></AS></ANTISPAM>",
       FIELD(as.greylist_block_time), "10"},
      // unit conversion: hours in the file, seconds in the field
      {"<ANTISPAM><AS><AS_GREYLIST_TIMEOUT_TIME>2</AS_GREYLIST_TIMEOUT_TIME></AS></ANTISPAM>",
       FIELD(as.greylist_timeout_time), "7200"},
      {"<ANTISPAM><AS><AS_GREYLIST_TIMEOUT_TIME>-5</AS_GREYLIST_TIMEOUT_TIME></AS></ANTISPAM>",
       FIELD(as.greylist_timeout_time), "14400"},
      {"<ANTISPAM><AS><AS_GREYLIST_TIMEOUT_TIME>99999999</AS_GREYLIST_TIMEOUT_TIME></AS></ANTISPAM>",
       FIELD(as.greylist_timeout_time), "2147483647"},
      // floats
      {"<ANTISPAM><AS><AS_SPAM_VALUE>-1</AS_SPAM_VALUE></AS></ANTISPAM>", FIELD(as.spam_value), "8.000"},
      {"<ANTISPAM><AS><AS_MARK_VALUE>4.5</AS_MARK_VALUE></AS></ANTISPAM>", FIELD(as.mark_value), "4.500"},
      {"<ANTISPAM><AS><AS_BAYES_50>-0.5</AS_BAYES_50></AS></ANTISPAM>", FIELD(as.bayes_50), "-0.500"},
      // AS keys are read only inside AS, ANTISPAM keys only outside it
      {"<ANTISPAM><AS_SPAM_VALUE>5</AS_SPAM_VALUE></ANTISPAM>", FIELD(as.spam_value), "8.000"},
      {"<ANTISPAM><ENABLE_RBL>true</ENABLE_RBL></ANTISPAM>", FIELD(antispam.enable_rbl), "true"},
      // booleans: "true" in any case only
      {"<SMTPSERVER><SMTP_LOG_SESSION>false</SMTP_LOG_SESSION></SMTPSERVER>", FIELD(smtp.log_session),
       "false"},
      {"<SMTPSERVER><SMTP_ALLOW_VRFY>TRUE</SMTP_ALLOW_VRFY></SMTPSERVER>", FIELD(smtp.allow_vrfy), "true"},
      {"<SMTPSERVER><SMTP_ALLOW_VRFY>yes</SMTP_ALLOW_VRFY></SMTPSERVER>", FIELD(smtp.allow_vrfy), "false"},
      // case rules: SENDMAIL keys and ALARM_MSGBOX_SIZE exact, the rest any case
      {"<SENDMAIL><max_smail_threads>7</max_smail_threads></SENDMAIL>", FIELD(sendmail.max_threads), "32"},
      {"<POP3SERVER><max_pop3_threads>7</max_pop3_threads></POP3SERVER>", FIELD(pop3.max_threads), "7"},
      {"<GENERAL><alarm_msgbox_size>10</alarm_msgbox_size></GENERAL>", FIELD(general.alarm_msgbox_size), "-1"},
      {"<GENERAL><ALARM_MSGBOX_SIZE>10</ALARM_MSGBOX_SIZE></GENERAL>", FIELD(general.alarm_msgbox_size), "10"},
      {"<smtpserver><smtp_max_rcpts>9</smtp_max_rcpts></smtpserver>", FIELD(smtp.max_rcpts), "9"},
      // a key outside its section is ignored
      {"<GENERAL><SMTP_MAX_RCPTS>9</SMTP_MAX_RCPTS></GENERAL>", FIELD(smtp.max_rcpts), "128"},
      // texts: unescaped, special forms
      {"<POP3SERVER><POP3_HELLO_MESSAGE>Hello&sp;there&amp;you</POP3_HELLO_MESSAGE></POP3SERVER>",
       FIELD(pop3.hello_message), "Hello there&you"},
      {"<SMTPSERVER><SMTP_SMART_DNS_HOST>10.0.0.1;\n     10.0.0.2</SMTP_SMART_DNS_HOST></SMTPSERVER>",
       FIELD(smtp.smart_dns_host), "10.0.0.1;10.0.0.2"},
      {"<ANTISPAM><RBL>a.example\r\n  b.example</RBL></ANTISPAM>", FIELD(antispam.rbl), "a.exampleb.example"},
      {"<GENERAL><SYS_DEFAULT_ENCODING></SYS_DEFAULT_ENCODING></GENERAL>", FIELD(general.default_encoding),
       "gbk"},
      {"<SENDMAIL><SMAIL_BIND_IP>10.1.2.3</SMAIL_BIND_IP></SENDMAIL>",
       [](const ServerConfig &c) {
         const auto *b = reinterpret_cast<const unsigned char *>(&c.smail_bind_ip_number);
         return std::to_string(b[0]) + "." + std::to_string(b[3]);
       },
       "10.3"},
      {"<SENDMAIL><SMAIL_BIND_IP>mail.example</SMAIL_BIND_IP></SENDMAIL>",
       FIELD(smail_bind_ip_number == 0xFFFFFFFFu), "true"},
      {"<SMTPSERVER><SMTP_SEND_SAME_CONTROL>3/60/600</SMTP_SEND_SAME_CONTROL></SMTPSERVER>",
       [](const ServerConfig &c) {
         return std::to_string(c.smtp_send_same_control_n[0]) + "," +
                std::to_string(c.smtp_send_same_control_n[1]) + "," +
                std::to_string(c.smtp_send_same_control_n[2]);
       },
       "3,60,600"},
      {"<SMTPSERVER><SMTP_SEND_SAME_CONTROL>3/60</SMTP_SEND_SAME_CONTROL></SMTPSERVER>",
       [](const ServerConfig &c) {
         // Two parts instead of three: the text is kept as written but none of the numbers is
         // taken, hence "3/60=" and three zeros.
         return c.smtp.send_same_control + "=" + std::to_string(c.smtp_send_same_control_n[0]) +
                std::to_string(c.smtp_send_same_control_n[1]) +
                std::to_string(c.smtp_send_same_control_n[2]);
       },
       "3/60=000"},
      // port keys set their service's single-port flag only
      {"<SMTPSERVER><SMTP_PORT>2525</SMTP_PORT></SMTPSERVER>",
       [](const ServerConfig &c) {
         // The POP3 flag is read too, to show that the SMTP port key leaves it alone.
         return str(c.smtp.port) + str(c.smtp_port_key) + str(c.pop3_port_key);
       },
       "2525truefalse"},
  };
  for (const ScalarCase &row : cases) {
    SCOPED_TRACE(row.body);
    // Defaults again for each row, so that a row cannot pass or fail on what the previous one
    // loaded.
    config_set_defaults(config);
    ASSERT_TRUE(load(row.body));
    EXPECT_EQ(row.get(config), row.expected);
  }
}

TEST_F(ConfigTest, ReplacedValuesAreLoggedWithTheKey) {
  // Three ways to lose a value: a number above the limit, a word outside the table, and a number
  // that is not above 0. Each must leave a line naming its key.
  ASSERT_TRUE(load("<SENDMAIL><MAX_SMAIL_THREADS>5000</MAX_SMAIL_THREADS></SENDMAIL>"
                   "<GENERAL><LOG_LEVEL>loud</LOG_LEVEL></GENERAL>"
                   "<POP3SERVER><STD_POP3_TIMEOUT>0</STD_POP3_TIMEOUT></POP3SERVER>"));
  EXPECT_TRUE(logged(832, "MAX_SMAIL_THREADS"));
  EXPECT_TRUE(logged(832, "LOG_LEVEL"));
  EXPECT_TRUE(logged(832, "STD_POP3_TIMEOUT"));
  // Starts from no lines, so that a value within its limits can be shown to log nothing.
  g_lines.clear();
  ASSERT_TRUE(load("<SENDMAIL><MAX_SMAIL_THREADS>50</MAX_SMAIL_THREADS></SENDMAIL>"));
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(ConfigTest, AbsentKeysKeepThePreviousReadsValues) {
  ASSERT_TRUE(load("<POP3SERVER><MAX_POP3_THREADS>7</MAX_POP3_THREADS>"
                   "<POP3_HELLO_MESSAGE>hi</POP3_HELLO_MESSAGE><POP3_PORT>1110</POP3_PORT>"
                   "</POP3SERVER>"));
  // Has no POP3SERVER section at all, so the POP3 values checked below can only come from the
  // first read.
  ASSERT_TRUE(load("<SMTPSERVER><SMTP_MAX_RCPTS>5</SMTP_MAX_RCPTS></SMTPSERVER>"));
  EXPECT_EQ(config.pop3.max_threads, 7);
  EXPECT_EQ(config.pop3.hello_message, "hi");
  EXPECT_EQ(config.pop3.port, 1110);
  EXPECT_FALSE(config.pop3_port_key);  // the flag tells about the last file only
  EXPECT_EQ(config.smtp.max_rcpts, 5);
}

TEST_F(ConfigTest, BadDocumentsChangeNothingAndLogNoFragment) {
  ASSERT_TRUE(load("<SMTPSERVER><SMTP_LISTENERS><LISTENER><IP>all</IP><PORT>25</PORT></LISTENER>"
                   "</SMTP_LISTENERS></SMTPSERVER>"));
  // The password element is closed by the wrong tag, which puts its text right where the parser
  // gives up; the log line must still not quote it.
  const char *broken = "<CORVANE><CTRL><CTRL_PASSWORD>s3cret-value</CTRL></CORVANE>";
  EXPECT_FALSE(config_load_server_xml(config, broken, "/r/conf/server.xml"));
  // ASSERT, because the lines below index the first entry.
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].code, 831);
  EXPECT_NE(g_lines[0].text.find("Error in ServerConfig file(/r/conf/server.xml): "), std::string::npos);
  EXPECT_EQ(g_lines[0].text.find("s3cret"), std::string::npos);
  // The listener read before survives: a document that does not parse must not empty the lists.
  EXPECT_EQ(config.smtp_listeners.size(), 1u);

  g_lines.clear();
  // A document without a root element is refused as well, but without a log line.
  EXPECT_FALSE(config_load_server_xml(config, "  <!-- nothing -->  ", ""));
  EXPECT_TRUE(g_lines.empty());
  EXPECT_EQ(config.smtp_listeners.size(), 1u);

  // Another root element parses but only empties the lists.
  EXPECT_TRUE(config_load_server_xml(
      config, "<OTHER><SMTPSERVER><SMTP_MAX_RCPTS>5</SMTP_MAX_RCPTS></SMTPSERVER></OTHER>", ""));
  // The document parsed, so the lists were emptied, yet the section under the foreign root was not
  // read: the limit is still the default 128 and not 5.
  EXPECT_TRUE(config.smtp_listeners.empty());
  EXPECT_EQ(config.smtp.max_rcpts, 128);
}

TEST_F(ConfigTest, ListenersKeepOnlyUsableAddresses) {
  // Six SMTP entries, of which two survive. Dropped are a host name, an address part above 255,
  // port 0 and an entry without an address. The second entry shows that element names may be in
  // lower case.
  ASSERT_TRUE(load(
      "<SMTPSERVER><SMTP_PORT>2525</SMTP_PORT><SMTP_LISTENERS>"
      "<LISTENER><IP>all</IP><PORT>25</PORT><SSL>true</SSL></LISTENER>"
      "<listener><ip>127.0.0.1</ip><port>587</port></listener>"
      "<LISTENER><IP>mail.example.com</IP><PORT>25</PORT></LISTENER>"
      "<LISTENER><IP>10.0.0.300</IP><PORT>25</PORT></LISTENER>"
      "<LISTENER><IP>10.0.0.1</IP><PORT>0</PORT></LISTENER>"
      "<LISTENER><PORT>26</PORT></LISTENER>"
      "</SMTP_LISTENERS></SMTPSERVER>"
      "<XMPP><XMPP_C2S_LISTENERS><LISTENER><IP>ALL</IP><PORT>5222</PORT></LISTENER>"
      "</XMPP_C2S_LISTENERS></XMPP>"));
  ASSERT_EQ(config.smtp_listeners.size(), 2u);
  EXPECT_EQ(config.smtp_listeners[0].address, "all");
  EXPECT_EQ(config.smtp_listeners[0].port, 25);
  EXPECT_TRUE(config.smtp_listeners[0].tls);
  EXPECT_EQ(config.smtp_listeners[1].address, "127.0.0.1");
  EXPECT_FALSE(config.smtp_listeners[1].tls);
  // The single-port key and the listener list are read side by side; neither replaces the other
  // here.
  EXPECT_TRUE(config.smtp_port_key);
  EXPECT_EQ(config.smtp.port, 2525);
  ASSERT_EQ(config.xmpp_c2s_listeners.size(), 1u);
  // A second read starts the lists again, the XMPP lists included.
  ASSERT_TRUE(load("<XMPP><XMPP_C2S_LISTENERS><LISTENER><IP>all</IP><PORT>5223</PORT></LISTENER>"
                   "</XMPP_C2S_LISTENERS></XMPP>"));
  // One entry and not two: the second read did not append to the first.
  ASSERT_EQ(config.xmpp_c2s_listeners.size(), 1u);
  EXPECT_EQ(config.xmpp_c2s_listeners[0].port, 5223);
  // Emptied although the second body never mentions SMTP.
  EXPECT_TRUE(config.smtp_listeners.empty());
}

TEST_F(ConfigTest, GatewayConditionsAreTypedByTheirPrefix) {
  // Seven gateway entries give six rules, as RCPT:x has no FORWARD. The malformed network and the
  // unknown HOST prefix are kept, one without a network and the other without a type.
  ASSERT_TRUE(load(
      "<SMTPSERVER><SMTP_GATEWAYS>"
      "<GATEWAY><CONDITION>FROMDOMAIN:example\\.com</CONDITION><FORWARD>gw1:2525</FORWARD></GATEWAY>"
      "<GATEWAYCONDITION><CONDITION>from:boss@</CONDITION><FORWARD>gw2</FORWARD></GATEWAYCONDITION>"
      "<GATEWAY><CONDITION>ip:10.0.0.0/255.0.0.0</CONDITION><FORWARD>gw3</FORWARD></GATEWAY>"
      "<GATEWAY><CONDITION>IP:not-an-ip</CONDITION><FORWARD>gw4</FORWARD></GATEWAY>"
      "<GATEWAY><CONDITION>HOST:x</CONDITION><FORWARD>gw5</FORWARD></GATEWAY>"
      "<GATEWAY><CONDITION>RCPT:x</CONDITION></GATEWAY>"
      "<GATEWAY><CONDITION>RCPTNOTLOCAL:</CONDITION><FORWARD>gw6</FORWARD></GATEWAY>"
      "</SMTP_GATEWAYS>"
      "<SMTP_GATEWAYS_EXCEPT>"
      "<GATEWAY><CONDITION>ALL:</CONDITION></GATEWAY>"
      "<GATEWAY><CONDITION>RCPTNOTLOCAL:</CONDITION></GATEWAY>"
      "<GATEWAY><CONDITION>RCPTDOMAIN:local\\.example$</CONDITION></GATEWAY>"
      "</SMTP_GATEWAYS_EXCEPT></SMTPSERVER>"));
  struct Expect {
    int type;
    const char *value;
    bool has_net;
  };
  // In file order. "from:boss@" shows that the prefix is matched without case and cut from the
  // value; the last row has an empty value because RCPTNOTLOCAL takes none.
  const Expect expected[] = {{3, "example\\.com", false}, {2, "boss@", false},
                             {1, "10.0.0.0/255.0.0.0", true}, {1, "not-an-ip", false},
                             {-1, "", false}, {6, "", false}};
  // Stops here on a wrong count, since the loop indexes both lists together.
  ASSERT_EQ(config.gateways.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(config.gateways[i].type, expected[i].type);
    EXPECT_EQ(config.gateways[i].value, expected[i].value);
    EXPECT_EQ(config.gateways[i].has_net, expected[i].has_net);
  }
  // Position 5, not 6: the dropped RCPT entry takes no place.
  EXPECT_EQ(config.gateway_rcptnotlocal_rule, 5);
  EXPECT_EQ(config.gateway_all_rule, -1);
  // ALL and RCPTNOTLOCAL are refused as exceptions, which leaves the RCPTDOMAIN one.
  ASSERT_EQ(config.gateway_excepts.size(), 1u);
  EXPECT_EQ(config.gateway_excepts[0].type, CONFIG_RULE_RCPTDOMAIN);
}

TEST_F(ConfigTest, OtherListsReadTheirEntries) {
  ASSERT_TRUE(load(
      "<SENDMAIL>"
      "<GATEWAYCONDITIONLIST><GATEWAY><RCPT>a</RCPT><RCPTDOMAIN>b\\.example</RCPTDOMAIN></GATEWAY>"
      "<GATEWAY/></GATEWAYCONDITIONLIST>"
      "<SENDFAILCONDLIST><SENDFAILCOND><NAME>full</NAME><CONTENT>mailbox full</CONTENT></SENDFAILCOND>"
      "<SENDFAILCOND><NAME>no content</NAME></SENDFAILCOND></SENDFAILCONDLIST>"
      "<SMAIL_REMOTEGATEWAY_LIST><SMAIL_REMOTEGATEWAY>"
      "<SMAIL_REMOTEGATEWAY_SERVER>relay.example:587</SMAIL_REMOTEGATEWAY_SERVER>"
      "<SMAIL_REMOTEGATEWAY_MAILADDRESS>out@example.com</SMAIL_REMOTEGATEWAY_MAILADDRESS>"
      "<SMAIL_REMOTEGATEWAY_USERNAME>out</SMAIL_REMOTEGATEWAY_USERNAME>"
      "<SMAIL_REMOTEGATEWAY_PASSWORD>cGFzcw=3D=3D</SMAIL_REMOTEGATEWAY_PASSWORD>"
      "<SMAIL_REMOTEGATEWAY_AUTH>cram_md5</SMAIL_REMOTEGATEWAY_AUTH>"
      "<SMAIL_REMOTEGATEWAY_SSL>true</SMAIL_REMOTEGATEWAY_SSL>"
      "</SMAIL_REMOTEGATEWAY><SMAIL_REMOTEGATEWAY>"
      "<SMAIL_REMOTEGATEWAY_SERVER>no-address</SMAIL_REMOTEGATEWAY_SERVER>"
      "</SMAIL_REMOTEGATEWAY></SMAIL_REMOTEGATEWAY_LIST>"
      "</SENDMAIL>"
      "<CTRL><CTRL_PASSWORD>c2VjcmV0</CTRL_PASSWORD></CTRL>"
      "<GENERAL><SYS_APPROVE_ACCOUNT>boss@example.com : chief@example.com ; ;intern@example.com"
      "</SYS_APPROVE_ACCOUNT></GENERAL>"
      "<SMTPSERVER><SMTP_NOAUTH_IPS>10.0.0.0/255.0.0.0, 192.168.1.5;bogus;;</SMTP_NOAUTH_IPS>"
      "</SMTPSERVER>"));
  // The first entry has two children and the last, RCPTDOMAIN, decides. The empty second entry is
  // dropped.
  ASSERT_EQ(config.remote_gateway_conditions.size(), 1u);
  EXPECT_EQ(config.remote_gateway_conditions[0].type, CONFIG_RULE_RCPTDOMAIN);
  EXPECT_EQ(config.remote_gateway_conditions[0].value, "b\\.example");
  ASSERT_EQ(config.sendfail_conds.size(), 1u);
  EXPECT_EQ(config.sendfail_conds[0].name, "full");
  // The second gateway has a server but no mail address and is not kept.
  ASSERT_EQ(config.remote_gateways.size(), 1u);
  EXPECT_EQ(config.remote_gateways[0].server, "relay.example:587");
  EXPECT_EQ(config.remote_gateways[0].auth, CONFIG_GWAUTH_CRAM_MD5);
  EXPECT_TRUE(config.remote_gateways[0].tls);
  EXPECT_EQ(config.remote_gateways[0].password, "pass");
  EXPECT_EQ(config.ctrl.password, "secret");
  // The blank item between the semicolons makes no pair, blanks around the colon are cut, and the
  // account without an approver gets postmaster@root.
  ASSERT_EQ(config.approve_accounts.size(), 2u);
  EXPECT_EQ(config.approve_accounts[0].account, "boss@example.com");
  EXPECT_EQ(config.approve_accounts[0].approver, "chief@example.com");
  EXPECT_EQ(config.approve_accounts[1].account, "intern@example.com");
  EXPECT_EQ(config.approve_accounts[1].approver, "postmaster@root");
  // Comma and semicolon both separate; "bogus" and the empty items at the end are skipped without
  // failing the read.
  ASSERT_EQ(config.smtp_noauth_nets.size(), 2u);
  // The text as written stays in its own field beside the pairs made from it.
  EXPECT_EQ(config.general.approve_account.substr(0, 4), "boss");
}

// Uses EXPECT since ASSERT needs a function returning void. A text that does not parse marks the
// test failed and gives 0.
uint32_t ip(const char *text) {
  uint32_t out = 0;
  EXPECT_TRUE(config_parse_ipv4(text, &out)) << text;
  return out;
}

// The directories of the lookup test: one local domain with one known account. Both functions need
// a non-null text, which rcpt_not_local ensures before asking.
bool is_local_domain(const char *domain) { return std::string(domain) == "local.example"; }
bool account_known(const char *address) { return std::string(address) == "known@local.example"; }

TEST_F(ConfigTest, LookupsReturnTheFirstMatchingRule) {
  const ConfigDirectoryOps ops{is_local_domain, account_known};
  // The table is process-wide, so it is taken out again at the end of the test; otherwise later
  // tests would ask these two functions.
  config_set_directory_ops(&ops);
  ASSERT_TRUE(load(
      "<SMTPSERVER><SMTP_GATEWAYS>"
      "<GATEWAY><CONDITION>IP:192.168.0.0/255.255.0.0</CONDITION><FORWARD>lan</FORWARD></GATEWAY>"
      "<GATEWAY><CONDITION>FROM:^ceo@</CONDITION><FORWARD>exec</FORWARD></GATEWAY>"
      "<GATEWAY><CONDITION>RCPTDOMAIN:partner\\.example$</CONDITION><FORWARD>partner</FORWARD></GATEWAY>"
      "<GATEWAY><CONDITION>RCPT:^Exact@x/I</CONDITION><FORWARD>exact</FORWARD></GATEWAY>"
      "<GATEWAY><CONDITION>RCPTNOTLOCAL:</CONDITION><FORWARD>unknown-local</FORWARD></GATEWAY>"
      "</SMTP_GATEWAYS></SMTPSERVER>"));
  // A null forward means that no rule may match.
  struct Case {
    const char *ip, *from, *from_domain, *rcpt, *rcpt_domain, *forward;
  };
  const Case cases[] = {
      {"192.168.4.5", "a@b", "b", "c@d", "d", "lan"},
      {"10.0.0.1", "CEO@corp", "corp", "c@d", "d", "exec"},
      {"not-an-ip", "x@y", "y", "c@PARTNER.example", "PARTNER.example", "partner"},
      {nullptr, "x@y", "y", "Exact@x", "x", "exact"},
      {nullptr, "x@y", "y", "exact@x", "x", nullptr},
      {nullptr, "x@y", "y", "gone@local.example", "local.example", "unknown-local"},
      {nullptr, "x@y", "y", "known@local.example", "local.example", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    // The last row has a null recipient, and the trace needs a text.
    SCOPED_TRACE(c.rcpt ? c.rcpt : "(null)");
    const ConfigRule *rule = config_find_gateway(config, c.ip, c.from, c.from_domain, c.rcpt,
                                                 c.rcpt_domain);
    if (!c.forward) {
      EXPECT_EQ(rule, nullptr);
    } else {
      ASSERT_NE(rule, nullptr);
      EXPECT_EQ(rule->forward, c.forward);
    }
  }
  // An ALL rule anywhere in the list answers first, for every message.
  ASSERT_TRUE(load("<SMTPSERVER><SMTP_GATEWAYS>"
                   "<GATEWAY><CONDITION>RCPT:.</CONDITION><FORWARD>first</FORWARD></GATEWAY>"
                   "<GATEWAY><CONDITION>ALL:</CONDITION><FORWARD>all</FORWARD></GATEWAY>"
                   "</SMTP_GATEWAYS></SMTPSERVER>"));
  // The pattern "." would match a@b and its rule stands first, so only the shortcut through
  // gateway_all_rule can give "all".
  const ConfigRule *rule = config_find_gateway(config, nullptr, nullptr, nullptr, "a@b", "b");
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->forward, "all");
  config_set_directory_ops(nullptr);
}

TEST_F(ConfigTest, RelayRulesAndOtherLookups) {
  ASSERT_TRUE(load(
      "<SMTPSERVER><SMTP_ALLOWRELAYS>"
      "<ALLOWRELAY><IP>10.1.0.0/255.255.0.0</IP></ALLOWRELAY>"
      "<ALLOWRELAY><FROMDOMAIN>trusted\\.example$</FROMDOMAIN></ALLOWRELAY>"
      "<ALLOWRELAY><RCPT>^abuse@</RCPT></ALLOWRELAY>"
      "</SMTP_ALLOWRELAYS>"
      "<SMTP_NOAUTH_IPS>172.16.0.0/255.240.0.0</SMTP_NOAUTH_IPS></SMTPSERVER>"
      "<SENDMAIL><SENDFAILCONDLIST><SENDFAILCOND><NAME>n</NAME><CONTENT>^5\\d\\d .*quota</CONTENT>"
      "</SENDFAILCOND></SENDFAILCONDLIST>"
      "<GATEWAYCONDITIONLIST><GATEWAY><IP>10.9.0.0/255.255.0.0</IP></GATEWAY></GATEWAYCONDITIONLIST>"
      "</SENDMAIL>"));
  ASSERT_EQ(config.allow_relays.size(), 3u);
  EXPECT_EQ(config.allow_relays[1].value, "@trusted\\.example$");
  EXPECT_TRUE(logged(833, "FROMDOMAIN"));

  EXPECT_TRUE(config_relay_allowed(config, ip("10.1.200.3"), "a@b", "b", "c@d", "d"));
  EXPECT_FALSE(config_relay_allowed(config, ip("10.2.0.3"), "a@b", "b", "c@d", "d"));
  // -1 stands for an unknown client, so only the patterns are left, and none fits.
  EXPECT_FALSE(config_relay_allowed(config, -1, "a@b", "b", "c@d", "d"));
  // The sender's domain may come bare or with its "@"; both forms meet the stored pattern
  // "@trusted\.example$".
  EXPECT_TRUE(config_relay_allowed(config, -1, "a@trusted.example", "trusted.example", "c@d", "d"));
  EXPECT_TRUE(config_relay_allowed(config, -1, "a@trusted.example", "@trusted.example", "c@d", "@d"));
  // Granted by the recipient pattern alone, with the client unknown and a sender that no rule
  // names.
  EXPECT_TRUE(config_relay_allowed(config, -1, "x@y", "y", "abuse@d", "d"));
  // Without the sender's rules: the FROMDOMAIN rule grants nothing.
  EXPECT_TRUE(config_relay_allowed_ignoring_sender(config, ip("10.1.200.3"), "c@d", "d"));
  // The trusted name is in the recipient here: a rule on the sender's domain must not be matched
  // against it.
  EXPECT_FALSE(config_relay_allowed_ignoring_sender(config, -1, "c@trusted.example",
                                                    "trusted.example"));
  EXPECT_TRUE(config_relay_allowed_ignoring_sender(config, -1, "abuse@d", "d"));

  // The condition asks for a code starting with 5 and for "quota" in any case, so 552 hits while
  // the 452 line fails at its first digit.
  EXPECT_TRUE(config_sendfail_cond_match(config, "552 over QUOTA"));
  EXPECT_FALSE(config_sendfail_cond_match(config, "452 over quota"));
  EXPECT_FALSE(config_sendfail_cond_match(config, nullptr));

  EXPECT_TRUE(config_smtp_noauth_ip(config, ip("172.31.255.1")));
  EXPECT_FALSE(config_smtp_noauth_ip(config, ip("172.32.0.1")));

  // The type comes from the name of the IP element, and the reader must have parsed its network
  // for this lookup to hit.
  EXPECT_NE(config_find_remote_gateway_condition(config, "10.9.1.1", "a@b", "b", "c@d", "d"), nullptr);
  EXPECT_EQ(config_find_remote_gateway_condition(config, "10.8.1.1", "a@b", "b", "c@d", "d"), nullptr);
}

// Tests of the process-wide configuration. The snapshot in force is kept in SetUp and published
// again in TearDown, so that later tests do not see the values loaded here. Files go to a
// temporary directory made for each test.
class PublishedConfigTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char pattern[] = "/tmp/corvane-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    saved = server_config();
  }
  void TearDown() override {
    server_config_publish(saved);
    std::filesystem::remove_all(dir);
    ConfigTest::TearDown();
  }
  // Replaces the file's content and makes its directory if needed. The stream is a temporary, so
  // the file is closed and complete when the statement ends.
  void write(const std::string &name, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
    std::ofstream(dir + "/" + name) << text;
  }
  // Kept without a closing slash; config_setup is given the path with one.
  std::string dir;
  std::shared_ptr<const ServerConfig> saved;
};

TEST_F(PublishedConfigTest, SetupReadsTheFileOrKeepsTheDefaults) {
  // Published first so that the 25 below is the default port and not left over from another test.
  auto fresh = std::make_shared<ServerConfig>();
  config_set_defaults(*fresh);
  server_config_publish(fresh);

  EXPECT_EQ(config_setup((dir + "/").c_str()), 0);  // no conf/server.xml
  EXPECT_TRUE(logged(970, "Starting to load configure"));
  EXPECT_EQ(config_get_int(309), 25);

  write("conf/server.xml",
        "<CORVANE><SMTPSERVER><SMTP_PORT>2626</SMTP_PORT><STD_SMTP_TIMEOUT>45</STD_SMTP_TIMEOUT>"
        "<SMTP_SMART_DNS_HOST>127.0.0.53</SMTP_SMART_DNS_HOST></SMTPSERVER>"
        "<SENDMAIL><MAX_SMAIL_THREADS>4</MAX_SMAIL_THREADS></SENDMAIL></CORVANE>");
  EXPECT_EQ(config_setup((dir + "/").c_str()), 0);
  EXPECT_EQ(config_get_int(309), 2626);
  EXPECT_EQ(config_get_int(306), 45);
  EXPECT_EQ(config_get_int(100), 4);
  // A number that names no setting gives 0 and not an error.
  EXPECT_EQ(config_get_int(999), 0);
  EXPECT_GT(server_config()->stamp, 0);
  // The returned text belongs to the caller and goes back through Sys_x_Free. A setting without
  // text gives null, as the last check of this part shows.
  char *dns = config_get_string(322);
  ASSERT_NE(dns, nullptr);
  EXPECT_STREQ(dns, "127.0.0.53");
  Sys_x_Free(dns);
  EXPECT_EQ(config_get_string(2), nullptr);  // ERRORS_ADMIN unset

  write("conf/server.xml", "<CORVANE><SMTPSERVER></CORVANE>");
  // The direct load returns the error, and the port of the last good file stays in force.
  EXPECT_EQ(config_load_file((dir + "/conf/server.xml").c_str(), 1), ERR_FILE_STRUCTURE);
  EXPECT_EQ(config_get_int(309), 2626);
}

// At start a file that exists but cannot be used ends the set-up with the
// file and the reason recorded, and keeps the settings; a missing one is
// said once on standard error and leaves the defaults.
TEST_F(PublishedConfigTest, SetupEndsOnAFileThatDoesNotParse) {
  struct Case {
    const char *text;  // null: no file
    int result;
    const char *reason;  // after "<path>: ", or the standard-error line
  } cases[] = {
      {"<CORVANE>\n<SMTPSERVER>\n</CORVANE>", ERR_FILE_STRUCTURE,
       "XML_ERROR_MISMATCHED_ELEMENT at line 2"},
      {"<!-- no element -->", ERR_FILE_STRUCTURE, "no root element"},
      {nullptr, 0, "not found: the built-in settings are in force"},
  };
  std::string path = dir + "/conf/server.xml";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // Each row starts from a good file with port 2727, which is not the default, so that reading
    // 2727 afterwards proves the settings were kept.
    write("conf/server.xml", "<CORVANE><SMTPSERVER><SMTP_PORT>2727</SMTP_PORT></SMTPSERVER></CORVANE>");
    ASSERT_EQ(config_setup((dir + "/").c_str()), 0);
    if (c.text) write("conf/server.xml", c.text);
    else std::filesystem::remove(path);
    // The capture covers the second set-up only, so the comparison sees nothing from the good one.
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_setup((dir + "/").c_str()), c.result);
    std::string said = testing::internal::GetCapturedStderr();
    // Holds in the row without a file as well: what was loaded before stays, and the port does not
    // fall back to 25.
    EXPECT_EQ(config_get_int(309), 2727);
    // A broken file is reported through err_info, with path and reason, and writes nothing to
    // standard error. A missing one returns 0 and is told on standard error instead.
    if (c.result) {
      ASSERT_NE(err_info(c.result), nullptr);
      EXPECT_EQ(std::string(err_info(c.result)), path + ": " + c.reason);
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(said, "Corvane: " + path + " " + c.reason + "\n");
    }
  }
}

TEST_F(PublishedConfigTest, RefreshReadsANewerFileOnce) {
  write("conf/server.xml", "<CORVANE><SMTPSERVER><SMTP_MAX_RCPTS>7</SMTP_MAX_RCPTS></SMTPSERVER></CORVANE>");
  std::string root = dir + "/";
  std::string path = dir + "/conf/server.xml";
  // Moves the file's time ahead of the clock, since two writes in quick succession could carry the
  // same time and look like one version.
  auto set_mtime = [&](int64_t seconds) {
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() +
                  std::chrono::seconds(seconds));
  };
  EXPECT_EQ(config_setup(root.c_str()), 0);
  EXPECT_EQ(config_refresh(root.c_str()), 0);  // same version
  write("conf/server.xml", "<CORVANE><SMTPSERVER><SMTP_MAX_RCPTS>8</SMTP_MAX_RCPTS></SMTPSERVER></CORVANE>");
  set_mtime(10);
  // 1 means that a new version was read, 0 that none was. The call after the checks gives 0 again,
  // since this version has been taken.
  EXPECT_EQ(config_refresh(root.c_str()), 1);
  EXPECT_TRUE(logged(903, "refresh serverconfig"));
  EXPECT_EQ(config_get_int(301), 8);
  EXPECT_EQ(config_refresh(root.c_str()), 0);
  // A broken newer version keeps the settings and is not tried again.
  write("conf/server.xml", "<CORVANE><SMTPSERVER>");
  // Later than the 10 seconds before, so the broken file counts as newer.
  set_mtime(20);
  g_lines.clear();
  // The result is 0, as for no change; only the 831 line tells that a read was tried and failed.
  EXPECT_EQ(config_refresh(root.c_str()), 0);
  EXPECT_TRUE(logged(831));
  EXPECT_EQ(config_get_int(301), 8);
  g_lines.clear();
  // The file still has the time of the failed try, so there is no second read and no second line.
  EXPECT_EQ(config_refresh(root.c_str()), 0);
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(PublishedConfigTest, AuthCenterNeedsHostAndPort) {
  write("conf/server.xml",
        "<CORVANE><GENERAL><USER_AUTH_TYPE>AUTHCENTER</USER_AUTH_TYPE></GENERAL></CORVANE>");
  // Without a host the set-up fails with -1 although the file itself parses.
  EXPECT_EQ(config_setup((dir + "/").c_str()), -1);
  EXPECT_TRUE(logged(963, " You set the auth type to AUTHCENTER, so you must set AUTHCENTER "
                          "properties!"));
  write("conf/server.xml",
        "<CORVANE><GENERAL><USER_AUTH_TYPE>AUTHCENTER</USER_AUTH_TYPE></GENERAL>"
        "<AUTHCENTER><AUTHCENTER_HOST>127.0.0.1</AUTHCENTER_HOST></AUTHCENTER></CORVANE>");
  // Only the host is added. The file names no port, so the one already in force is enough.
  EXPECT_EQ(config_setup((dir + "/").c_str()), 0);
  EXPECT_TRUE(config_check_authcenter());
}

// Readers in other threads never see a half-read configuration or an empty
// list while the file is read again and again.
TEST_F(PublishedConfigTest, ReloadsNeverShowReadersAnEmptyList) {
  std::string gateways;
  // The patterns end in "@", so ^u1@ does not hit u19@x and only the last rule can answer it: a
  // reader that saw a shorter list would miss.
  for (int i = 0; i < 20; ++i) {
    gateways += "<GATEWAY><CONDITION>RCPT:^u" + std::to_string(i) + "@</CONDITION><FORWARD>gw" +
                std::to_string(i) + "</FORWARD></GATEWAY>";
  }
  std::string path = dir + "/server.xml";
  write("server.xml", "<CORVANE><SMTPSERVER><SMTP_GATEWAYS>" + gateways +
                          "</SMTP_GATEWAYS></SMTPSERVER></CORVANE>");
  // Keeps the many reloads from filling g_lines, which has no lock.
  config_set_log_hook(nullptr);
  // Loaded once before the readers start, so they cannot meet the configuration that was in force
  // before this test.
  ASSERT_EQ(config_load_file(path.c_str(), 1), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Each turn holds its own reference, so rule, which points into the snapshot, stays valid
        // even if a reload publishes a new one meanwhile.
        std::shared_ptr<const ServerConfig> snap = server_config();
        const ConfigRule *rule = config_find_gateway(*snap, nullptr, nullptr, nullptr, "u19@x", "x");
        // The threads only count; the checks follow in the main thread after the join.
        if (snap->gateways.size() != 20 || !rule || rule->forward != "gw19") ++bad;
        ++lookups;
      }
    });
  }
  // Up to 300 reloads, fewer on a slow machine: no new one starts once five seconds have passed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < 300 && std::chrono::steady_clock::now() < deadline; ++i) {
    // The numbers run from 2 on, past the 1 of the first load, so no two loads share one.
    ASSERT_EQ(config_load_file(path.c_str(), i + 2), 0);
  }
  stop = true;
  // Joined before the counters and the use count are read, since a running reader would still hold
  // a snapshot.
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Guards against a pass in which no reader ever made a lookup.
  EXPECT_GT(lookups.load(), 0);
  EXPECT_EQ(server_config()->gateways.size(), 20u);
  // A higher count would mean that something still holds this snapshot after the readers are gone.
  EXPECT_EQ(server_config().use_count(), 2);  // the publication and this call
}

}  // namespace
