// The server configuration: the key table, defaults, the scalar reader, the
// current snapshot and the set-up step.
//
// One static table names every key of server.xml with its section, type,
// field, default, limit rule and case rule; config_set_defaults and the
// section reader both walk it, so no key is written twice. List keys are rows
// too, whose rule is the list reader. A read fills a private copy of the
// current configuration and publishes it in one atomic step, so a reader
// never sees a half-read file or an emptied list.
#include "core/server_config.h"

#include "core/server_config_private.h"
#include "foundation/charset/charset.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/xml.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>

namespace {

// Section numbers of server.xml (the AS element counts as section 12).
enum Section : uint8_t {
  S_GENERAL = 1,
  S_SENDMAIL = 2,
  S_POP3 = 3,
  S_SMTP = 4,
  S_LOCALMAIL = 5,
  S_QUEUE = 6,
  S_ANTISPAM = 7,
  S_IMAP4 = 8,
  S_AUTHCENTER = 9,
  S_ANTIVIRUS = 11,
  S_AS = 12,
  S_SMS = 13,
  S_CTRL = 14,
  S_JAVA = 15,
  S_PLUGIN = 16,
  S_DISTRIBUTE = 17,
  S_MMS = 19,
  S_XMPP = 22,
  S_ARCHIVE = 26,
  S_TCPSERVER = 27,
};

// Ties the element name of a top-level section to its number. The number is what rows of kKeys
// carry, so config_load_server_xml translates a name once and parse_section then compares numbers.
struct SectionName {
  const char *name;
  Section section;
};

// AS has no entry here because it isn't looked up below the root: it sits inside ANTISPAM, where
// the list row named AS leads to config_parse_as. An AS element placed directly under the root
// matches nothing and is skipped.
constexpr SectionName kSections[] = {
    {"GENERAL", S_GENERAL},       {"SENDMAIL", S_SENDMAIL},     {"POP3SERVER", S_POP3},
    {"SMTPSERVER", S_SMTP},       {"LOCALMAIL", S_LOCALMAIL},   {"QUEUESERVER", S_QUEUE},
    {"ANTISPAM", S_ANTISPAM},     {"IMAP4SERVER", S_IMAP4},     {"AUTHCENTER", S_AUTHCENTER},
    {"ANTIVIRUS", S_ANTIVIRUS},   {"SMS", S_SMS},               {"CTRL", S_CTRL},
    {"JAVA", S_JAVA},             {"PLUGINSERVER", S_PLUGIN},   {"DISTRIBUTE", S_DISTRIBUTE},
    {"MMS", S_MMS},               {"XMPP", S_XMPP},             {"ARCHIVE", S_ARCHIVE},
    {"TCPSERVER", S_TCPSERVER},
};

// Shared default of POSTMASTER and AS_SPAMBOX. KeyDef keeps the bare pointer, which works because
// a string literal lives as long as the program.
constexpr const char *kRootPostmaster = "postmaster@root";

// Selects the comparison in key_matches: exact uses strcmp, any goes through config_equal_nocase.
enum class Case : uint8_t { any, exact };
// The type picks the branch in read_key and in config_set_defaults, and with it the accessor of
// KeyDef that gets called. A new type needs a branch in both switches.
enum class KeyType : uint8_t { text, integer, boolean, real, list };

// How a value read for a key is limited before it is stored.
enum class IntRule : uint8_t {
  // The value is stored as read, negatives included. Keys with a default of -1, such as
  // SMTP_MIN_DISK_SPACE, can therefore be set back to -1 from the file.
  none,
  above0,      // 0 or less keeps the previous value; above a (when a > 0) becomes a
  at_most,     // above a becomes a
  nonpos_to,   // 0 or less becomes a; above b (when b > 0) becomes b
  range_else,  // outside a..b becomes c
  range_keep,  // outside a..b keeps the previous value
  small_to,    // 1 to a becomes a
  hours,       // given in hours, kept in seconds; 0 or less counts as a hours
  word,        // a word of the table, anything else c
  port_key,    // stored, and the service's port-key flag is set
};

enum class TextRule : uint8_t {
  none,
  strip_breaks,     // line breaks and the blanks after them removed
  password,         // stored form, decoded
  charset,          // empty or unknown to the character-set library: "gbk"
  bind_ip,          // also kept as an IPv4 number
  send_same,        // three numbers separated by "/"
  approve_account,  // also split into approval pairs
  approve_rcpt,
  noauth_ips,       // also parsed into networks
};

using Word = ConfigWord;

using ListReader = void (*)(ServerConfig &, const XmlElement *);

// One flat record for the different limit rules; which members count depends on kind, text and the
// key's type. It stays an aggregate so that the builders below can use designated initialisers,
// which C++ requires in declaration order: moving a member means reordering the builders that name
// it.
struct Rule {
  IntRule kind = IntRule::none;
  // The meaning depends on kind. For range_else they are low, high and replacement; for nonpos_to,
  // a is the replacement and b the ceiling; for word only c is used, as the fallback.
  int a = 0, b = 0, c = 0;
  float f = 0.0f;  // floats: 0 or less becomes f when f is not 0
  // A view, not a copy: the word table has to outlive the rule. The tables in use are constexpr
  // arrays at namespace scope, so they do.
  std::span<const Word> words{};
  // Applies to IntRule::word alone. When true, an element without text leaves the field as it was
  // instead of storing c.
  bool empty_keeps = false;
  TextRule text = TextRule::none;
  // A plain member pointer is enough because the port-key flags are direct members of
  // ServerConfig, unlike the grouped settings that go through CONFIG_FIELD.
  bool ServerConfig::*flag = nullptr;
  // Set for list rows only; read_key calls it without a null test, so a row of type list must
  // carry a reader.
  ListReader list = nullptr;
};

// A setting written through its section's group: CONFIG_FIELD(smtp.port)
// is a function giving a reference to config.smtp.port.
using ConfigIntField = int &(*)(ServerConfig &);
using ConfigBoolField = bool &(*)(ServerConfig &);
using ConfigFloatField = float &(*)(ServerConfig &);
using ConfigTextField = std::string &(*)(ServerConfig &);
// C++ has no member pointer to a nested member such as smtp.port, so a lambda without captures
// stands in and converts to the function pointer types above. The double parentheses in decltype
// make the result an lvalue reference; with single ones it would be the member's plain type, the
// lambda would return a copy and the conversion would fail to compile.
#define CONFIG_FIELD(path) [](ServerConfig &c) -> decltype((c.path)) { return c.path; }

// One row of the key table. Scalar rows have exactly one accessor set, the one that belongs to
// type, and list rows have none. Nothing tests for null before the call, so rows should be made
// with the key_ builders, which set type and accessor together.
struct KeyDef {
  Section section;
  const char *key;
  KeyType type;
  Case match;
  ConfigIntField int_field = nullptr;
  ConfigBoolField bool_field = nullptr;
  ConfigFloatField float_field = nullptr;
  ConfigTextField text_field = nullptr;
  // Defaults are written straight into the field by config_set_defaults and don't pass through the
  // rule. They may lie outside it: SMAIL_REMOTEGATEWAY_MAX_CONCURRENCE starts at -1, though its
  // above0 rule would refuse -1 from the file.
  int int_default = 0;
  bool bool_default = false;
  float float_default = 0.0f;
  // Must not be null, since config_set_defaults assigns it to a std::string.
  const char *text_default = "";
  Rule rule{};
};

constexpr Rule no_rule() { return {}; }
// A max of 0 means no ceiling. With above0(1024), 5000 becomes 1024, 200 stays 200, and 0 or -3
// leaves the field unchanged.
constexpr Rule above0(int max = 0) { return {.kind = IntRule::above0, .a = max}; }
// Has no lower bound: with at_most(1000), 4000 becomes 1000, while -1 passes through, which
// AS_SA_UPGRADE_INTERVAL needs because -1 is its default.
constexpr Rule at_most(int max) { return {.kind = IntRule::at_most, .a = max}; }
// Unlike above0, a value of 0 or less is replaced and not ignored. With nonpos_to(64, 1024), 0
// becomes 64, 5000 becomes 1024 and 100 stays; without max there is no ceiling.
constexpr Rule nonpos_to(int value, int max = 0) {
  return {.kind = IntRule::nonpos_to, .a = value, .b = max};
}
// The float counterpart of nonpos_to. It leaves kind at none, because real keys are limited in
// read_key and never reach limit_int.
constexpr Rule nonpos_to_f(float value) { return {.f = value}; }
// Both ends belong to the range. With range_else(0, 2, 0), 2 is accepted and 3 or -1 becomes 0.
constexpr Rule range_else(int lo, int hi, int other) {
  return {.kind = IntRule::range_else, .a = lo, .b = hi, .c = other};
}
// Both ends belong to the range. With range_keep(0, 1), a 2 leaves the field at whatever it held
// before this read, which need not be the default.
constexpr Rule range_keep(int lo, int hi) { return {.kind = IntRule::range_keep, .a = lo, .b = hi}; }
// Raises small positive values only. With small_to(5), 3 becomes 5 and 6 stays, while 0 and
// negatives are stored unchanged.
constexpr Rule small_to(int value) { return {.kind = IntRule::small_to, .a = value}; }
// The fallback is in hours, but the default in the key's row is in seconds, because defaults skip
// the rule. AS_GREYLIST_TIMEOUT_TIME pairs hours(4) with 14400, which is 4 * 3600; change the two
// together.
constexpr Rule hours(int fallback) { return {.kind = IntRule::hours, .a = fallback}; }
// Puts no limit on the port. It adds only the record that the key was present, which can't be told
// from the value when the file spells out the default.
constexpr Rule port_key(bool ServerConfig::*flag) { return {.kind = IntRule::port_key, .flag = flag}; }
constexpr bool kEmptyKeeps = true;
// The fallback is used for a word outside the table and, unless empty_keeps is set, for an element
// without text.
constexpr Rule word(std::span<const Word> words, int other, bool empty_keeps = false) {
  return {.kind = IntRule::word, .c = other, .words = words, .empty_keeps = empty_keeps};
}
constexpr Rule text_rule(TextRule rule) { return {.text = rule}; }

// The five key_ builders keep type and accessor in step, so a row can't name one type and fill the
// field of another. Being constexpr, they let kKeys be built at compile time, with no start-up
// order to worry about.
constexpr KeyDef key_int(Section s, const char *key, ConfigIntField field, int def, Rule rule,
                         Case match) {
  return {.section = s, .key = key, .type = KeyType::integer, .match = match, .int_field = field,
          .int_default = def, .rule = rule};
}
// Takes no rule: read_key stores what xml_element_bool returns as it is.
constexpr KeyDef key_bool(Section s, const char *key, ConfigBoolField field, bool def,
                          Case match) {
  return {.section = s, .key = key, .type = KeyType::boolean, .match = match, .bool_field = field,
          .bool_default = def};
}
// Of the rule only f is looked at for real keys. Integer rules such as above0 would compile here
// but have no effect.
constexpr KeyDef key_float(Section s, const char *key, ConfigFloatField field, float def,
                           Rule rule, Case match) {
  return {.section = s, .key = key, .type = KeyType::real, .match = match, .float_field = field,
          .float_default = def, .rule = rule};
}
// Of the rule only the text member is looked at, so text keys are given no_rule() or text_rule().
constexpr KeyDef key_text(Section s, const char *key, ConfigTextField field,
                          const char *def, Rule rule, Case match) {
  return {.section = s, .key = key, .type = KeyType::text, .match = match, .text_field = field,
          .text_default = def, .rule = rule};
}
// List rows have no default and no accessor. The reader gets the whole configuration, so it can
// fill any list in it.
constexpr KeyDef key_list(Section s, const char *key, ListReader reader, Case match) {
  return {.section = s, .key = key, .type = KeyType::list, .match = match,
          .rule = {.list = reader}};
}

// LDAP is a second spelling of AUTHCENTER and stores the same value, so config_check_authcenter
// asks for the AUTHCENTER host and port in that case too.
constexpr Word kAuthWords[] = {{"DB", CONFIG_AUTH_DB},
                               {"AUTHCENTER", CONFIG_AUTH_AUTHCENTER},
                               {"LDAP", CONFIG_AUTH_AUTHCENTER},
                               {"LDAP_SIMPLE", CONFIG_AUTH_LDAP_SIMPLE},
                               {"AD", CONFIG_AUTH_AD},
                               {"CLUSTER", CONFIG_AUTH_CLUSTER}};
// The row in kKeys uses 5 both as the default and as the fallback, so an unset or unknown level
// ends one above DEBUG.
constexpr Word kLogLevelWords[] = {{"ERROR", 1}, {"MESSAGE", 2}, {"LOWLEVEL", 3}, {"DEBUG", 4}};
constexpr Word kAttachWords[] = {
    {"NO_INCLUDE_ORGMSG", 0}, {"INCLUDE_ORGMSG", 1}, {"INCLUDE_ORGMSG_NOACCTCH", 2}};
// Words outside this table, and an empty element, give 0, the fallback named in the key's row. The
// same holds for kRcptFullWords below.
constexpr Word kMailFromWords[] = {{"REJECT", 1}, {"MODIFY", 2}};
constexpr Word kRcptFullWords[] = {{"SENDNOTES", 1}};

// Every key of server.xml. The SENDMAIL keys and ALARM_MSGBOX_SIZE compare
// with case, all others without.
constexpr KeyDef kKeys[] = {
    // GENERAL
    key_int(S_GENERAL, "USER_AUTH_TYPE", CONFIG_FIELD(general.user_auth_type), CONFIG_AUTH_DB, word(kAuthWords, 0), Case::any),
    key_text(S_GENERAL, "POSTMASTER", CONFIG_FIELD(general.postmaster), kRootPostmaster, no_rule(), Case::any),
    key_text(S_GENERAL, "SYS_MAILDIR", CONFIG_FIELD(general.maildir), "", no_rule(), Case::any),
    key_text(S_GENERAL, "SYS_DEFAULT_ENCODING", CONFIG_FIELD(general.default_encoding), "", text_rule(TextRule::charset), Case::any),
    key_bool(S_GENERAL, "SYS_USE_TXTUSERCACHE", CONFIG_FIELD(general.use_txtusercache), false, Case::any),
    key_bool(S_GENERAL, "SYS_LOG_DIRECTLY", CONFIG_FIELD(general.log_directly), false, Case::any),
    key_bool(S_GENERAL, "SYS_LOG_MSGDETAIL", CONFIG_FIELD(general.log_msgdetail), false, Case::any),
    key_bool(S_GENERAL, "SYS_LOG_USERACTION", CONFIG_FIELD(general.log_useraction), false, Case::any),
    key_bool(S_GENERAL, "SYS_ENABLE_MAIL_TRACE", CONFIG_FIELD(general.enable_mail_trace), false, Case::any),
    key_int(S_GENERAL, "SYS_CLEAR_TXTUSERCACHE_INTERVAL", CONFIG_FIELD(general.clear_txtusercache_interval), 1800, no_rule(), Case::any),
    key_int(S_GENERAL, "SYS_FILTER_ACTION_TYPE", CONFIG_FIELD(general.filter_action_type), 0, range_else(0, 1, 0), Case::any),
    key_text(S_GENERAL, "ERRORS_ADMIN", CONFIG_FIELD(general.errors_admin), "", no_rule(), Case::any),
    key_text(S_GENERAL, "SYS_APPROVE_RCPT_ACCOUNT", CONFIG_FIELD(general.approve_rcpt_account), "", text_rule(TextRule::approve_rcpt), Case::any),
    key_text(S_GENERAL, "SYS_APPROVE_ACCOUNT", CONFIG_FIELD(general.approve_account), "", text_rule(TextRule::approve_account), Case::any),
    key_int(S_GENERAL, "LOG_LEVEL", CONFIG_FIELD(general.log_level), 5, word(kLogLevelWords, 5), Case::any),
    key_int(S_GENERAL, "ERRORS_MESSAGE_ATTACH_TYPE", CONFIG_FIELD(general.errors_message_attach_type), 0, word(kAttachWords, 0), Case::any),
    key_int(S_GENERAL, "ALARM_MSGBOX_SIZE", CONFIG_FIELD(general.alarm_msgbox_size), -1, no_rule(), Case::exact),
    // SMS
    key_bool(S_SMS, "WM_SMS_ENABLE", CONFIG_FIELD(sms.enable), false, Case::any),
    // MMS
    key_bool(S_MMS, "WM_MMS_ENABLE", CONFIG_FIELD(mms.enable), false, Case::any),
    // ARCHIVE
    key_bool(S_ARCHIVE, "ARCHIVE_ENABLE", CONFIG_FIELD(archive.enable), false, Case::any),
    key_text(S_ARCHIVE, "ARCHIVE_PATH", CONFIG_FIELD(archive.path), "", no_rule(), Case::any),
    key_int(S_ARCHIVE, "ARCHIVE_FILE_SIZE", CONFIG_FIELD(archive.file_size), 0, at_most(100), Case::any),
    // SENDMAIL
    key_int(S_SENDMAIL, "MAX_SMAIL_THREADS", CONFIG_FIELD(sendmail.max_threads), 32, above0(1024), Case::exact),
    key_int(S_SENDMAIL, "SMAIL_RETRY_TIMEOUT", CONFIG_FIELD(sendmail.retry_timeout), 600, no_rule(), Case::exact),
    key_text(S_SENDMAIL, "SMAIL_BIND_IP", CONFIG_FIELD(sendmail.bind_ip), "", text_rule(TextRule::bind_ip), Case::exact),
    key_int(S_SENDMAIL, "SMAIL_RETRY_INCR_RATIO", CONFIG_FIELD(sendmail.retry_incr_ratio), 16, nonpos_to(16), Case::exact),
    key_int(S_SENDMAIL, "SMAIL_MAX_RETRY", CONFIG_FIELD(sendmail.max_retry), 32, above0(), Case::exact),
    key_int(S_SENDMAIL, "SMAIL_TIMEOUT", CONFIG_FIELD(sendmail.timeout), 30, above0(), Case::exact),
    key_bool(S_SENDMAIL, "SMAIL_USE_GATEWAY_CONDITION", CONFIG_FIELD(sendmail.use_gateway_condition), false, Case::exact),
    key_int(S_SENDMAIL, "SMAIL_USE_REMOTEGATEWAY", CONFIG_FIELD(sendmail.use_remotegateway), 0, range_else(0, 2, 0), Case::exact),
    key_text(S_SENDMAIL, "SMAIL_REMOTEGATEWAY_SERVER", CONFIG_FIELD(sendmail.remotegateway_server), "", no_rule(), Case::exact),
    key_text(S_SENDMAIL, "SMAIL_REMOTEGATEWAY_USERNAME", CONFIG_FIELD(sendmail.remotegateway_username), "", no_rule(), Case::exact),
    key_text(S_SENDMAIL, "SMAIL_REMOTEGATEWAY_PASSWORD", CONFIG_FIELD(sendmail.remotegateway_password), "", text_rule(TextRule::password), Case::exact),
    key_text(S_SENDMAIL, "SMAIL_REMOTEGATEWAY_MAILADDRESS", CONFIG_FIELD(sendmail.remotegateway_mailaddress), "", no_rule(), Case::exact),
    key_int(S_SENDMAIL, "SMAIL_REMOTEGATEWAY_MAX_RETRY", CONFIG_FIELD(sendmail.remotegateway_max_retry), 3, above0(), Case::exact),
    key_int(S_SENDMAIL, "SMAIL_REMOTEGATEWAY_MAX_CONCURRENCE", CONFIG_FIELD(sendmail.remotegateway_max_concurrence), -1, above0(), Case::exact),
    key_int(S_SENDMAIL, "SMAIL_HELO_TYPE", CONFIG_FIELD(sendmail.helo_type), 0, range_keep(0, 1), Case::exact),
    key_int(S_SENDMAIL, "SMAIL_REMOTEGATEWAY_AUTH", CONFIG_FIELD(sendmail.remotegateway_auth), 0, word(kConfigGatewayAuthWords, 0, kEmptyKeeps), Case::exact),
    key_bool(S_SENDMAIL, "SMAIL_EXCEPTION_ENABLE", CONFIG_FIELD(sendmail.exception_enable), false, Case::exact),
    key_bool(S_SENDMAIL, "SMAIL_RELAY_ENABLE_SYSTEM_FILTER", CONFIG_FIELD(sendmail.relay_enable_system_filter), false, Case::exact),
    key_bool(S_SENDMAIL, "SMAIL_GROUP_CONFIRM_ALL", CONFIG_FIELD(sendmail.group_confirm_all), false, Case::exact),
    key_bool(S_SENDMAIL, "SMAIL_LOG_SESSION", CONFIG_FIELD(sendmail.log_session), false, Case::exact),
    // POP3SERVER
    key_int(S_POP3, "POP3_BADLOGIN_WAIT", CONFIG_FIELD(pop3.badlogin_wait), 5, above0(), Case::any),
    key_int(S_POP3, "MAX_POP3_THREADS", CONFIG_FIELD(pop3.max_threads), 1024, above0(1024), Case::any),
    key_int(S_POP3, "MAX_POP3AGENT_THREADS", CONFIG_FIELD(pop3.max_pop3agent_threads), 1, above0(1024), Case::any),
    key_int(S_POP3, "STD_POP3_TIMEOUT", CONFIG_FIELD(pop3.std_timeout), 30, above0(), Case::any),
    key_int(S_POP3, "POP3_LISTEN_SIZE", CONFIG_FIELD(pop3.listen_size), 64, above0(2048), Case::any),
    key_int(S_POP3, "POP3_PORT", CONFIG_FIELD(pop3.port), 110, port_key(&ServerConfig::pop3_port_key), Case::any),
    key_int(S_POP3, "POP3AUTH_EXPIRE_TIME", CONFIG_FIELD(pop3.pop3auth_expire_time), 900, no_rule(), Case::any),
    key_int(S_POP3, "POP3_MIN_VIRT_MEM_SPACE", CONFIG_FIELD(pop3.min_virt_mem_space), -1, no_rule(), Case::any),
    key_text(S_POP3, "POP3_HELLO_MESSAGE", CONFIG_FIELD(pop3.hello_message), "", no_rule(), Case::any),
    key_int(S_POP3, "POP3_MAX_FAILURE_NUM", CONFIG_FIELD(pop3.max_failure_num), 0, no_rule(), Case::any),
    key_int(S_POP3, "POP3_MAX_ACCESS_FREQ", CONFIG_FIELD(pop3.max_access_freq), 0, no_rule(), Case::any),
    key_int(S_POP3, "POP3_MAX_CUR_ACCESS", CONFIG_FIELD(pop3.max_cur_access), 0, no_rule(), Case::any),
    key_bool(S_POP3, "POP3_LOG_SESSION", CONFIG_FIELD(pop3.log_session), true, Case::any),
    key_int(S_POP3, "POP3_AGENT_RUN_INTERVAL", CONFIG_FIELD(pop3.agent_run_interval), 300, small_to(5), Case::any),
    key_bool(S_POP3, "POP3_USE_SSL", CONFIG_FIELD(pop3.use_ssl), false, Case::any),
    key_int(S_POP3, "POP3_MAX_CMDNUM_BEFORE_AUTH", CONFIG_FIELD(pop3.max_cmdnum_before_auth), 32, no_rule(), Case::any),
    key_int(S_POP3, "POP3_MAX_INVAILD_CMDNUM", CONFIG_FIELD(pop3.max_invaild_cmdnum), 32, no_rule(), Case::any),
    key_int(S_POP3, "POP3_READCMD_TIMEOUT", CONFIG_FIELD(pop3.readcmd_timeout), 30, no_rule(), Case::any),
    // AUTHCENTER
    key_int(S_AUTHCENTER, "AUTHCENTER_PORT", CONFIG_FIELD(authcenter.port), 3306, no_rule(), Case::any),
    key_text(S_AUTHCENTER, "AUTHCENTER_HOST", CONFIG_FIELD(authcenter.host), "", no_rule(), Case::any),
    key_text(S_AUTHCENTER, "AUTHCENTER_USER", CONFIG_FIELD(authcenter.user), "", no_rule(), Case::any),
    key_text(S_AUTHCENTER, "AUTHCENTER_PASSWORD", CONFIG_FIELD(authcenter.password), "", text_rule(TextRule::password), Case::any),
    // JAVA
    key_text(S_JAVA, "JAVA_JVMLIB", CONFIG_FIELD(java.jvmlib), "", no_rule(), Case::any),
    key_text(S_JAVA, "JAVA_CLASSPATH", CONFIG_FIELD(java.classpath), "", no_rule(), Case::any),
    // PLUGINSERVER
    key_text(S_PLUGIN, "PLUGINSERVER_IP", CONFIG_FIELD(pluginserver.ip), "", no_rule(), Case::any),
    key_int(S_PLUGIN, "PLUGINSERVER_PORT", CONFIG_FIELD(pluginserver.port), 8989, above0(), Case::any),
    key_int(S_PLUGIN, "PLUGINSERVER_TIMEOUT", CONFIG_FIELD(pluginserver.timeout), 30, above0(), Case::any),
    // TCPSERVER
    key_bool(S_TCPSERVER, "TCPSERVER_ENABLE", CONFIG_FIELD(tcpserver.enable), false, Case::any),
    key_text(S_TCPSERVER, "TCPSERVER_IP", CONFIG_FIELD(tcpserver.ip), "", no_rule(), Case::any),
    key_int(S_TCPSERVER, "TCPSERVER_PORT", CONFIG_FIELD(tcpserver.port), 8988, above0(), Case::any),
    key_int(S_TCPSERVER, "TCPSERVER_TIMEOUT", CONFIG_FIELD(tcpserver.timeout), 30, above0(), Case::any),
    key_text(S_TCPSERVER, "TCPSERVER_ALLOW_IP", CONFIG_FIELD(tcpserver.allow_ip), "", no_rule(), Case::any),
    // IMAP4SERVER
    key_int(S_IMAP4, "IMAP4_BADLOGIN_WAIT", CONFIG_FIELD(imap4.badlogin_wait), 5, above0(), Case::any),
    key_int(S_IMAP4, "MAX_IMAP4_THREADS", CONFIG_FIELD(imap4.max_threads), 1024, above0(1024), Case::any),
    key_int(S_IMAP4, "STD_IMAP4_TIMEOUT", CONFIG_FIELD(imap4.std_timeout), 30, above0(), Case::any),
    key_int(S_IMAP4, "IMAP4_LISTEN_SIZE", CONFIG_FIELD(imap4.listen_size), 64, above0(2048), Case::any),
    key_int(S_IMAP4, "IMAP4_PORT", CONFIG_FIELD(imap4.port), 143, port_key(&ServerConfig::imap4_port_key), Case::any),
    key_text(S_IMAP4, "IMAP4_HELLO_MESSAGE", CONFIG_FIELD(imap4.hello_message), "", no_rule(), Case::any),
    key_int(S_IMAP4, "IMAP4_MAX_ACCESS_FREQ", CONFIG_FIELD(imap4.max_access_freq), 0, no_rule(), Case::any),
    key_int(S_IMAP4, "IMAP4_MAX_CUR_ACCESS", CONFIG_FIELD(imap4.max_cur_access), 0, no_rule(), Case::any),
    key_bool(S_IMAP4, "IMAP4_USE_SSL", CONFIG_FIELD(imap4.use_ssl), false, Case::any),
    key_int(S_IMAP4, "IMAP4_MAX_CMDNUM_BEFORE_AUTH", CONFIG_FIELD(imap4.max_cmdnum_before_auth), 32, no_rule(), Case::any),
    key_int(S_IMAP4, "IMAP4_MAX_INVAILD_CMDNUM", CONFIG_FIELD(imap4.max_invaild_cmdnum), 32, no_rule(), Case::any),
    key_int(S_IMAP4, "IMAP4_READCMD_TIMEOUT", CONFIG_FIELD(imap4.readcmd_timeout), 30, no_rule(), Case::any),
    // XMPP
    key_int(S_XMPP, "XMPP_C2S_MAX_THREADS", CONFIG_FIELD(xmpp.c2s_max_threads), 5, above0(), Case::any),
    key_int(S_XMPP, "XMPP_C2S_LISTEN_SIZE", CONFIG_FIELD(xmpp.c2s_listen_size), 128, above0(), Case::any),
    key_int(S_XMPP, "XMPP_C2S_SESSION_TIMEOUT", CONFIG_FIELD(xmpp.c2s_session_timeout), 60, above0(), Case::any),
    key_int(S_XMPP, "XMPP_C2S_TIMEOUT", CONFIG_FIELD(xmpp.c2s_timeout), 60, above0(), Case::any),
    key_bool(S_XMPP, "XMPP_C2S_LOG_SESSION", CONFIG_FIELD(xmpp.c2s_log_session), false, Case::any),
    key_bool(S_XMPP, "XMPP_C2S_ENABLE", CONFIG_FIELD(xmpp.c2s_enable), false, Case::any),
    // SMTPSERVER
    key_int(S_SMTP, "MAX_SMTP_THREADS", CONFIG_FIELD(smtp.max_threads), 1024, above0(), Case::any),
    key_int(S_SMTP, "SMTP_MAX_RCPTS", CONFIG_FIELD(smtp.max_rcpts), 128, above0(), Case::any),
    key_int(S_SMTP, "MAX_MTA_OPS", CONFIG_FIELD(smtp.max_mta_ops), 16, above0(), Case::any),
    key_bool(S_SMTP, "SMTP_ENABLE_AUTH", CONFIG_FIELD(smtp.enable_auth), false, Case::any),
    key_bool(S_SMTP, "SMTP_ENABLE_MUST_AUTH", CONFIG_FIELD(smtp.enable_must_auth), false, Case::any),
    key_text(S_SMTP, "SMTP_NOAUTH_IPS", CONFIG_FIELD(smtp.noauth_ips), "", text_rule(TextRule::noauth_ips), Case::any),
    key_bool(S_SMTP, "SMTP_ENABLE_ANTIFAKESENDER", CONFIG_FIELD(smtp.enable_antifakesender), false, Case::any),
    key_bool(S_SMTP, "SMTP_ENABLE_SAMEDOMAIN_FORCEAUTH", CONFIG_FIELD(smtp.enable_samedomain_forceauth), false, Case::any),
    key_int(S_SMTP, "STD_SMTP_TIMEOUT", CONFIG_FIELD(smtp.std_timeout), 30, above0(), Case::any),
    key_int(S_SMTP, "SMTP_LISTEN_SIZE", CONFIG_FIELD(smtp.listen_size), 64, above0(2048), Case::any),
    key_int(S_SMTP, "SMTP_MAX_SESSION_CMD_NUM", CONFIG_FIELD(smtp.max_session_cmd_num), -1, no_rule(), Case::any),
    key_int(S_SMTP, "SMTP_PORT", CONFIG_FIELD(smtp.port), 25, port_key(&ServerConfig::smtp_port_key), Case::any),
    key_int(S_SMTP, "SMTP_MAX_MESSAGE_SIZE", CONFIG_FIELD(smtp.max_message_size), 102400, above0(), Case::any),
    key_int(S_SMTP, "SMTP_MIN_DISK_SPACE", CONFIG_FIELD(smtp.min_disk_space), -1, no_rule(), Case::any),
    key_int(S_SMTP, "SMTP_MIN_VIRT_MEM_SPACE", CONFIG_FIELD(smtp.min_virt_mem_space), -1, no_rule(), Case::any),
    key_int(S_SMTP, "SMTP_MAX_INVAILD_CMDNUM", CONFIG_FIELD(smtp.max_invaild_cmdnum), 3, no_rule(), Case::any),
    key_int(S_SMTP, "SMTP_READCMD_TIMEOUT", CONFIG_FIELD(smtp.readcmd_timeout), 30, no_rule(), Case::any),
    key_bool(S_SMTP, "SMTP_CHECK_MAILER_DOMAIN", CONFIG_FIELD(smtp.check_mailer_domain), false, Case::any),
    key_bool(S_SMTP, "SMTP_ALLOW_RELAY", CONFIG_FIELD(smtp.allow_relay), false, Case::any),
    key_bool(S_SMTP, "SMTP_ALLOW_VRFY", CONFIG_FIELD(smtp.allow_vrfy), false, Case::any),
    key_bool(S_SMTP, "SMTP_ALLOW_ETRN", CONFIG_FIELD(smtp.allow_etrn), true, Case::any),
    key_bool(S_SMTP, "SMTP_DISABLE_RSET_RESEND", CONFIG_FIELD(smtp.disable_rset_resend), false, Case::any),
    key_bool(S_SMTP, "SMTP_ALLOW_NULL_SENDER", CONFIG_FIELD(smtp.allow_null_sender), false, Case::any),
    key_text(S_SMTP, "SMTP_DEFAULT_SMTP_GATEWAYS", CONFIG_FIELD(smtp.default_smtp_gateways), "", no_rule(), Case::any),
    key_text(S_SMTP, "SMTP_LOCAL_IP", CONFIG_FIELD(smtp.local_ip), "", no_rule(), Case::any),
    key_int(S_SMTP, "SMTP_FROM_MAILFROM_PROCESS", CONFIG_FIELD(smtp.from_mailfrom_process), 0, word(kMailFromWords, 0), Case::any),
    key_int(S_SMTP, "SMTP_RCPTFULL_PROCESS", CONFIG_FIELD(smtp.rcptfull_process), 0, word(kRcptFullWords, 0), Case::any),
    key_text(S_SMTP, "SMTP_SMART_DNS_HOST", CONFIG_FIELD(smtp.smart_dns_host), "", text_rule(TextRule::strip_breaks), Case::any),
    key_bool(S_SMTP, "PRIORITY_OS_DNS", CONFIG_FIELD(smtp.priority_os_dns), false, Case::any),
    key_bool(S_SMTP, "SMTP_DNS_NOMX_USE_A", CONFIG_FIELD(smtp.dns_nomx_use_a), false, Case::any),
    key_text(S_SMTP, "SMTP_HELLO_MESSAGE", CONFIG_FIELD(smtp.hello_message), "", no_rule(), Case::any),
    key_int(S_SMTP, "SMTP_MAX_FAILURE_NUM", CONFIG_FIELD(smtp.max_failure_num), 0, above0(), Case::any),
    key_int(S_SMTP, "SMTP_MAX_ACCESS_FREQ", CONFIG_FIELD(smtp.max_access_freq), 0, no_rule(), Case::any),
    key_int(S_SMTP, "SMTP_MAX_CUR_ACCESS", CONFIG_FIELD(smtp.max_cur_access), 0, no_rule(), Case::any),
    key_bool(S_SMTP, "SMTP_LOG_SESSION", CONFIG_FIELD(smtp.log_session), true, Case::any),
    key_bool(S_SMTP, "SMTP_ENABLE_NOBODY", CONFIG_FIELD(smtp.enable_nobody), true, Case::any),
    key_bool(S_SMTP, "SMTP_USE_SSL", CONFIG_FIELD(smtp.use_ssl), false, Case::any),
    key_bool(S_SMTP, "SMTP_ENABLE_SMART_SPAM_IP", CONFIG_FIELD(smtp.enable_smart_spam_ip), true, Case::any),
    key_bool(S_SMTP, "SMTP_NOTALLOW_SEND_SAME", CONFIG_FIELD(smtp.notallow_send_same), false, Case::any),
    key_text(S_SMTP, "SMTP_SEND_SAME_CONTROL", CONFIG_FIELD(smtp.send_same_control), "", text_rule(TextRule::send_same), Case::any),
    // LOCALMAIL
    key_int(S_LOCALMAIL, "LMAIL_THREADS", CONFIG_FIELD(localmail.threads), 16, above0(), Case::any),
    // ANTIVIRUS
    key_int(S_ANTIVIRUS, "AV_FRESHDB_CHECKS", CONFIG_FIELD(av.freshdb_checks), 24, at_most(10000), Case::any),
    key_int(S_ANTIVIRUS, "AV_FRESHDB_MAXATTEMPTS", CONFIG_FIELD(av.freshdb_maxattempts), 5, no_rule(), Case::any),
    key_text(S_ANTIVIRUS, "AV_FRESHDB_DATABASEMIRROR", CONFIG_FIELD(av.freshdb_databasemirror), "", no_rule(), Case::any),
    key_text(S_ANTIVIRUS, "AV_FRESHDB_DNSDATABASEINFO", CONFIG_FIELD(av.freshdb_dnsdatabaseinfo), "", no_rule(), Case::any),
    key_bool(S_ANTIVIRUS, "AV_ENABLE", CONFIG_FIELD(av.enable), false, Case::any),
    key_text(S_ANTIVIRUS, "AV_VIRUSBOX", CONFIG_FIELD(av.virusbox), "", no_rule(), Case::any),
    key_bool(S_ANTIVIRUS, "AV_ENABLE_IN_SAME_DOMAIN", CONFIG_FIELD(av.enable_in_same_domain), true, Case::any),
    key_bool(S_ANTIVIRUS, "AV_ENABLE_SENDMAIL", CONFIG_FIELD(av.enable_sendmail), false, Case::any),
    key_bool(S_ANTIVIRUS, "AV_ENABLE_CLAMAV_LOG", CONFIG_FIELD(av.enable_clamav_log), false, Case::any),
    key_int(S_ANTIVIRUS, "AV_MAX_SIZE", CONFIG_FIELD(av.max_size), 0, no_rule(), Case::any),
    // QUEUESERVER
    key_int(S_QUEUE, "QUE_ARENA_SCAN_INTERVAL", CONFIG_FIELD(queue.arena_scan_interval), 16, above0(), Case::any),
    key_int(S_QUEUE, "QUE_FS_DIRS_X_LEVEL", CONFIG_FIELD(queue.fs_dirs_x_level), 2, above0(32), Case::any),
    // ANTISPAM
    key_text(S_ANTISPAM, "RBL", CONFIG_FIELD(antispam.rbl), "", text_rule(TextRule::strip_breaks), Case::any),
    key_text(S_ANTISPAM, "RWL", CONFIG_FIELD(antispam.rwl), "", text_rule(TextRule::strip_breaks), Case::any),
    key_bool(S_ANTISPAM, "PERFORM_REVERSE_DNS_LOOKUP", CONFIG_FIELD(antispam.perform_reverse_dns_lookup), false, Case::any),
    key_bool(S_ANTISPAM, "VERIFY_HELO_DOMAIN", CONFIG_FIELD(antispam.verify_helo_domain), false, Case::any),
    key_bool(S_ANTISPAM, "ENABLE_RBL", CONFIG_FIELD(antispam.enable_rbl), false, Case::any),
    key_bool(S_ANTISPAM, "ENABLE_RWL", CONFIG_FIELD(antispam.enable_rwl), false, Case::any),
    // AS
    key_bool(S_AS, "AS_ENABLE", CONFIG_FIELD(as.enable), false, Case::any),
    key_bool(S_AS, "AS_ENABLE_IN_SAME_DOMAIN", CONFIG_FIELD(as.enable_in_same_domain), false, Case::any),
    key_bool(S_AS, "AS_ENABLE_INTENT", CONFIG_FIELD(as.enable_intent), false, Case::any),
    key_bool(S_AS, "AS_ENABLE_GREYLIST", CONFIG_FIELD(as.enable_greylist), false, Case::any),
    key_int(S_AS, "AS_GREYLIST_BLOCK_TIME", CONFIG_FIELD(as.greylist_block_time), 20, nonpos_to(10), Case::any),
    key_int(S_AS, "AS_GREYLIST_TIMEOUT_TIME", CONFIG_FIELD(as.greylist_timeout_time), 14400, hours(4), Case::any),
    key_float(S_AS, "AS_SPAM_VALUE", CONFIG_FIELD(as.spam_value), 8.0f, nonpos_to_f(8.0f), Case::any),
    key_float(S_AS, "AS_MARK_VALUE", CONFIG_FIELD(as.mark_value), 3.0f, nonpos_to_f(3.0f), Case::any),
    key_text(S_AS, "AS_MARK_PREFIX", CONFIG_FIELD(as.mark_prefix), "[SPAM]", no_rule(), Case::any),
    key_text(S_AS, "AS_SPAM_PREFIX", CONFIG_FIELD(as.spam_prefix), "[MAYBE SPAM]", no_rule(), Case::any),
    key_float(S_AS, "AS_DELETE_VALUE", CONFIG_FIELD(as.delete_value), 12.0f, nonpos_to_f(12.0f), Case::any),
    key_text(S_AS, "AS_SPAMBOX", CONFIG_FIELD(as.spambox), kRootPostmaster, no_rule(), Case::any),
    key_bool(S_AS, "AS_SA_ENABLE", CONFIG_FIELD(as.sa_enable), false, Case::any),
    key_text(S_AS, "AS_SA_UPGRADE_URL", CONFIG_FIELD(as.sa_upgrade_url), "", no_rule(), Case::any),
    key_text(S_AS, "AS_SA_UPGRADE_SHA256", CONFIG_FIELD(as.sa_upgrade_sha256), "", no_rule(), Case::any),
    key_int(S_AS, "AS_SA_UPGRADE_INTERVAL", CONFIG_FIELD(as.sa_upgrade_interval), -1, at_most(1000), Case::any),
    key_bool(S_AS, "AS_ENABLE_SENDMAIL", CONFIG_FIELD(as.enable_sendmail), false, Case::any),
    key_bool(S_AS, "AS_DISABLE_IN_SYSTEM", CONFIG_FIELD(as.disable_in_system), false, Case::any),
    key_int(S_AS, "AS_MAX_SIZE", CONFIG_FIELD(as.max_size), 256000, no_rule(), Case::any),
    key_int(S_AS, "AS_SA_MAX_THREADS", CONFIG_FIELD(as.sa_max_threads), 5, nonpos_to(5), Case::any),
    key_int(S_AS, "AS_SA_PORT", CONFIG_FIELD(as.sa_port), 8700, nonpos_to(8700), Case::any),
    key_text(S_AS, "AS_SA_SERVER", CONFIG_FIELD(as.sa_server), "127.0.0.1", no_rule(), Case::any),
    key_bool(S_AS, "AS_SOURCE_ANALYSIS_ENABLE", CONFIG_FIELD(as.source_analysis_enable), false, Case::any),
    key_bool(S_AS, "AS_SOURCE_ANALYSIS_AGREEPTR", CONFIG_FIELD(as.source_analysis_agreeptr), false, Case::any),
    key_float(S_AS, "AS_SOURCE_ANALYSIS_SCORE", CONFIG_FIELD(as.source_analysis_score), 0.0f, no_rule(), Case::any),
    key_float(S_AS, "AS_SOURCE_ANALYSIS_MXNOTEXIST", CONFIG_FIELD(as.source_analysis_mxnotexist), 0.0f, no_rule(), Case::any),
    key_float(S_AS, "AS_SOURCE_ANALYSIS_MAILFROMFORMATERROR", CONFIG_FIELD(as.source_analysis_mailfromformaterror), 0.0f, no_rule(), Case::any),
    key_float(S_AS, "AS_SOURCE_ANALYSIS_DOUBTRDOMAIN_ADDSCORE", CONFIG_FIELD(as.source_analysis_doubtrdomain_addscore), 0.0f, no_rule(), Case::any),
    key_int(S_AS, "AS_SOURCE_ANALYSIS_RDOMAINMATCHCLASS", CONFIG_FIELD(as.source_analysis_rdomainmatchclass), 0, no_rule(), Case::any),
    key_float(S_AS, "AS_MISC_RCPTNOTMATCH", CONFIG_FIELD(as.misc_rcptnotmatch), 0.0f, no_rule(), Case::any),
    key_float(S_AS, "AS_MISC_SENDSELF", CONFIG_FIELD(as.misc_sendself), 0.0f, no_rule(), Case::any),
    key_bool(S_AS, "AS_ENABLE_THEME", CONFIG_FIELD(as.enable_theme), false, Case::any),
    key_bool(S_AS, "AS_ENABLE_QZSPAMCHECK", CONFIG_FIELD(as.enable_qzspamcheck), false, Case::any),
    key_text(S_AS, "AS_QZSPAMCHECK_SERVER", CONFIG_FIELD(as.qzspamcheck_server), "", no_rule(), Case::any),
    key_int(S_AS, "AS_QZSPAMCHECK_PORT", CONFIG_FIELD(as.qzspamcheck_port), 8923, no_rule(), Case::any),
    key_bool(S_AS, "AS_SPAMFILTER_ENABLE", CONFIG_FIELD(as.spamfilter_enable), true, Case::any),
    key_bool(S_AS, "AS_BAYES_ENABLE", CONFIG_FIELD(as.bayes_enable), true, Case::any),
    key_bool(S_AS, "AS_BAYES_AUTOLEARN_ENABLE", CONFIG_FIELD(as.bayes_autolearn_enable), true, Case::any),
    key_bool(S_AS, "AS_WLC_ENABLE", CONFIG_FIELD(as.wlc_enable), true, Case::any),
    key_float(S_AS, "AS_BAYES_00", CONFIG_FIELD(as.bayes_00), -2.312f, no_rule(), Case::any),
    key_float(S_AS, "AS_BAYES_05", CONFIG_FIELD(as.bayes_05), -1.11f, no_rule(), Case::any),
    key_float(S_AS, "AS_BAYES_20", CONFIG_FIELD(as.bayes_20), -0.74f, no_rule(), Case::any),
    key_float(S_AS, "AS_BAYES_40", CONFIG_FIELD(as.bayes_40), -0.185f, no_rule(), Case::any),
    key_float(S_AS, "AS_BAYES_50", CONFIG_FIELD(as.bayes_50), 0.001f, no_rule(), Case::any),
    key_float(S_AS, "AS_BAYES_60", CONFIG_FIELD(as.bayes_60), 1.0f, no_rule(), Case::any),
    key_float(S_AS, "AS_BAYES_80", CONFIG_FIELD(as.bayes_80), 2.0f, no_rule(), Case::any),
    key_float(S_AS, "AS_BAYES_95", CONFIG_FIELD(as.bayes_95), 3.0f, no_rule(), Case::any),
    key_float(S_AS, "AS_BAYES_99", CONFIG_FIELD(as.bayes_99), 3.5f, no_rule(), Case::any),
    key_bool(S_AS, "AS_COMMTOUCH_ENABLE", CONFIG_FIELD(as.commtouch_enable), false, Case::any),
    key_text(S_AS, "AS_COMMTOUCH_SERVER", CONFIG_FIELD(as.commtouch_server), "", no_rule(), Case::any),
    key_text(S_AS, "AS_COMMTOUCH_HOST_IP", CONFIG_FIELD(as.commtouch_host_ip), "", no_rule(), Case::any),
    key_int(S_AS, "AS_COMMTOUCH_PORT", CONFIG_FIELD(as.commtouch_port), 8080, no_rule(), Case::any),
    key_int(S_AS, "AS_COMMTOUCH_TIMEOUT", CONFIG_FIELD(as.commtouch_timeout), 60, no_rule(), Case::any),
    key_text(S_AS, "AS_COMMTOUCH_SPAM_FLAG_1", CONFIG_FIELD(as.commtouch_spam_flag_1), "", no_rule(), Case::any),
    key_float(S_AS, "AS_COMMTOUCH_SPAM_SCORE_1", CONFIG_FIELD(as.commtouch_spam_score_1), 0.0f, no_rule(), Case::any),
    key_text(S_AS, "AS_COMMTOUCH_SPAM_FLAG_2", CONFIG_FIELD(as.commtouch_spam_flag_2), "", no_rule(), Case::any),
    key_float(S_AS, "AS_COMMTOUCH_SPAM_SCORE_2", CONFIG_FIELD(as.commtouch_spam_score_2), 0.0f, no_rule(), Case::any),
    key_text(S_AS, "AS_COMMTOUCH_SPAM_FLAG_3", CONFIG_FIELD(as.commtouch_spam_flag_3), "", no_rule(), Case::any),
    key_float(S_AS, "AS_COMMTOUCH_SPAM_SCORE_3", CONFIG_FIELD(as.commtouch_spam_score_3), 0.0f, no_rule(), Case::any),
    key_text(S_AS, "AS_COMMTOUCH_SPAM_FLAG_4", CONFIG_FIELD(as.commtouch_spam_flag_4), "", no_rule(), Case::any),
    key_float(S_AS, "AS_COMMTOUCH_SPAM_SCORE_4", CONFIG_FIELD(as.commtouch_spam_score_4), 0.0f, no_rule(), Case::any),
    // DISTRIBUTE
    key_int(S_DISTRIBUTE, "DISTRIBUTE_LISTEN_SIZE", CONFIG_FIELD(distribute.listen_size), 64, nonpos_to(64, 1024), Case::any),
    key_int(S_DISTRIBUTE, "STD_DISTRIBUTE_TIMEOUT", CONFIG_FIELD(distribute.std_timeout), 30, nonpos_to(30), Case::any),
    key_int(S_DISTRIBUTE, "DISTRIBUTE_PORT", CONFIG_FIELD(distribute.port), 9835, no_rule(), Case::any),
    key_int(S_DISTRIBUTE, "MAX_DISTRIBUTE_SERVER_THREADS", CONFIG_FIELD(distribute.max_server_threads), 32, nonpos_to(32), Case::any),
    key_int(S_DISTRIBUTE, "MAX_DISTRIBUTE_CLIENT_THREADS", CONFIG_FIELD(distribute.max_client_threads), 32, nonpos_to(32), Case::any),
    key_bool(S_DISTRIBUTE, "DISTRIBUTE_SERVER_ENABLE", CONFIG_FIELD(distribute.server_enable), false, Case::any),
    key_bool(S_DISTRIBUTE, "DISTRIBUTE_CLIENT_ENABLE", CONFIG_FIELD(distribute.client_enable), false, Case::any),
    key_bool(S_DISTRIBUTE, "DISTRIBUTE_SENDMAILBYNODES", CONFIG_FIELD(distribute.sendmailbynodes), false, Case::any),
    key_text(S_DISTRIBUTE, "DISTRIBUTE_USERNAME", CONFIG_FIELD(distribute.username), "", no_rule(), Case::any),
    key_text(S_DISTRIBUTE, "DISTRIBUTE_PASSWORD", CONFIG_FIELD(distribute.password), "", text_rule(TextRule::password), Case::any),
    key_text(S_DISTRIBUTE, "DISTRIBUTE_ALLOW_IP", CONFIG_FIELD(distribute.allow_ip), "", no_rule(), Case::any),
    key_text(S_DISTRIBUTE, "DISTRIBUTE_LOCAL_IP", CONFIG_FIELD(distribute.local_ip), "", no_rule(), Case::any),
    // CTRL
    key_int(S_CTRL, "CTRL_LISTEN_SIZE", CONFIG_FIELD(ctrl.listen_size), 64, nonpos_to(64, 1024), Case::any),
    key_int(S_CTRL, "STD_CTRL_TIMEOUT", CONFIG_FIELD(ctrl.std_timeout), 30, nonpos_to(30), Case::any),
    key_int(S_CTRL, "CTRL_PORT", CONFIG_FIELD(ctrl.port), 9870, no_rule(), Case::any),
    key_int(S_CTRL, "MAX_CTRL_THREADS", CONFIG_FIELD(ctrl.max_threads), 128, nonpos_to(128), Case::any),
    key_text(S_CTRL, "CTRL_USERNAME", CONFIG_FIELD(ctrl.username), "", no_rule(), Case::any),
    key_text(S_CTRL, "CTRL_PASSWORD", CONFIG_FIELD(ctrl.password), "", text_rule(TextRule::password), Case::any),
    key_text(S_CTRL, "CTRL_ALLOW_IP", CONFIG_FIELD(ctrl.allow_ip), "", no_rule(), Case::any),    // List keys.
    key_list(S_SMTP, "SMTP_LISTENERS", config_parse_smtp_listeners, Case::any),
    key_list(S_POP3, "POP3_LISTENERS", config_parse_pop3_listeners, Case::any),
    key_list(S_IMAP4, "IMAP4_LISTENERS", config_parse_imap4_listeners, Case::any),
    key_list(S_XMPP, "XMPP_C2S_LISTENERS", config_parse_xmpp_c2s_listeners, Case::any),
    key_list(S_XMPP, "XMPP_S2S_LISTENERS", config_parse_xmpp_s2s_listeners, Case::any),
    key_list(S_SMTP, "SMTP_GATEWAYS", config_parse_gateways, Case::any),
    key_list(S_SMTP, "SMTP_GATEWAYS_EXCEPT", config_parse_gateway_excepts, Case::any),
    key_list(S_SMTP, "SMTP_ALLOWRELAYS", config_parse_allowrelays, Case::any),
    key_list(S_SENDMAIL, "GATEWAYCONDITIONLIST", config_parse_gateway_conditions, Case::exact),
    key_list(S_SENDMAIL, "SENDFAILCONDLIST", config_parse_sendfailconds, Case::exact),
    key_list(S_SENDMAIL, "SMAIL_REMOTEGATEWAY_LIST", config_parse_remote_gateways, Case::exact),
    key_list(S_ANTISPAM, "AS", config_parse_as, Case::any),
};

// While this is null, config_log writes to the module log.
ConfigLogHook g_log_hook = nullptr;

// The current configuration, made from the defaults on first use. The
// holder is never destroyed: a thread still running at exit may ask for it.
std::atomic<std::shared_ptr<const ServerConfig>> &current() {
  // A function-local static is initialised once even when several threads arrive together, and it
  // is ready for callers that run before main. The initialiser must not reach server_config() or
  // current(), directly or through something it calls, because entering a static again during its
  // own initialisation is undefined.
  static auto *config = new std::atomic<std::shared_ptr<const ServerConfig>>([] {
    auto fresh = std::make_shared<ServerConfig>();
    config_set_defaults(*fresh);
    // The configuration becomes const here; later changes are made to a copy and published as a
    // new object, never written into this one.
    return std::shared_ptr<const ServerConfig>(std::move(fresh));
  }());
  return *config;
}

// Serialises the loaders: a read copies the current configuration, so two at
// once would lose one of them.
std::mutex g_load_mutex;

// Compares names only. Callers check the section first, since a name is meant to be unique just
// within its section.
bool key_matches(const KeyDef &def, const char *name) {
  return def.match == Case::exact ? std::strcmp(def.key, name) == 0
                                  : config_equal_nocase(def.key, name);
}

// Joins a value that was wrapped over several lines. Blanks are dropped only after a break: "a;"
// followed by CR LF, two spaces and "b" gives "a;b", while a blank before the break stays, as do
// blanks inside a line.
std::string strip_breaks(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      // Swallows the rest of the run, further breaks included, so empty lines vanish too. The
      // index ends on the last swallowed character and the loop's own step moves past it; testing
      // i + 1 against the size keeps the look-ahead inside the string.
      while (i + 1 < text.size() &&
             (text[i + 1] == ' ' || text[i + 1] == '\t' || text[i + 1] == '\r' ||
              text[i + 1] == '\n')) {
        ++i;
      }
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

bool charset_known(const std::string &name) {
  // The empty test comes first so that an empty name is treated as unknown without asking the
  // library.
  return !name.empty() && charset_find(name.c_str()) != nullptr;
}

// Turns "10/20/30" into 10, 20 and 30. Text with another number of parts, such as "10/20", gives
// three zeros, as does empty text. The array is written in either case, so numbers from an earlier
// file don't survive a bad value.
void read_send_same(ServerConfig &config, const std::string &text) {
  int numbers[3] = {0, 0, 0};
  int parts = 1;
  // Adds one for each slash; starting from 1, the count equals the number of parts, so two slashes
  // make 3.
  for (char c : text) parts += c == '/';
  if (!text.empty() && parts == 3) {
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
      // For the last part no slash is found and end is npos. The length end - start is then huge,
      // which substr cuts to the rest of the text, and end + 1 wraps to 0, which does no harm as
      // the loop is over.
      size_t end = text.find('/', start);
      // Parts that don't start with a number count as 0 through atoi: "a/5/" gives 0, 5 and 0.
      numbers[i] = std::atoi(text.substr(start, end - start).c_str());
      start = end + 1;
    }
  }
  // Copies exactly three ints, so the destination must hold at least that many.
  std::memcpy(config.smtp_send_same_control_n, numbers, sizeof numbers);
}

// Stores the text and, for some rules, a parsed form beside it. The two are written in the same
// call, so within one snapshot they describe the same input; code that sets one of these fields
// elsewhere has to refresh the parsed form itself.
void read_text(ServerConfig &config, const KeyDef &def, const XmlElement *element) {
  // An element without text counts as empty text, so it clears a plain field instead of keeping
  // the old value. Integer word keys with kEmptyKeeps behave the other way.
  std::string text = config_text(element).value_or("");
  std::string &field = def.text_field(config);
  switch (def.rule.text) {
    case TextRule::none: field = text; break;
    case TextRule::strip_breaks: field = strip_breaks(text); break;
    case TextRule::password: field = config_password_decode(text); break;
    case TextRule::charset:
      // Empty text falls back silently and an unknown name is logged. This happens only when the
      // key is present: without it the field keeps its default, an empty string and not "gbk".
      if (!charset_known(text)) {
        if (!text.empty()) config_log(2, 832, "ServerConfig %s: unknown character set, using gbk", def.key);
        text = "gbk";
      }
      field = text;
      break;
    case TextRule::bind_ip:
      field = text;
      // An address that doesn't parse, or an empty one, gets the same number that
      // config_set_defaults stores, so no number from an earlier address is left behind. The text
      // itself is kept as written.
      if (!config_parse_ipv4(text, &config.smail_bind_ip_number)) {
        config.smail_bind_ip_number = 0xFFFFFFFFu;
      }
      break;
    case TextRule::send_same:
      field = text;
      read_send_same(config, text);
      break;
    case TextRule::approve_account:
      field = text;
      config_parse_approvals(text, config.approve_accounts);
      break;
    case TextRule::approve_rcpt:
      field = text;
      config_parse_approvals(text, config.approve_rcpt_accounts);
      break;
    case TextRule::noauth_ips:
      field = text;
      // Assigns a whole new list, so networks from an earlier value are gone even when the new
      // text is empty.
      config.smtp_noauth_nets = config_parse_ip_list(text);
      break;
  }
}

// The value to store for an integer key, or nullopt to keep the previous one.
std::optional<int> limit_int(const KeyDef &def, const XmlElement *element) {
  const Rule &r = def.rule;
  // Handled before the numeric conversion below, because these keys hold words and need the text
  // of the element.
  if (r.kind == IntRule::word) {
    std::optional<std::string> text = config_text(element);
    // Missing and empty text are treated alike and aren't logged; only a word that is present but
    // unknown gets a message.
    if (!text || text->empty()) return r.empty_keeps ? std::nullopt : std::optional<int>(r.c);
    for (const Word &w : r.words) {
      // Words are compared without case whatever the key's own case rule is:
      // SMAIL_REMOTEGATEWAY_AUTH needs its exact name, but its value may be in any case.
      if (config_equal_nocase(w.word, text->c_str())) return w.value;
    }
    config_log(2, 832, "ServerConfig %s: unknown value \"%s\", using %d", def.key, text->c_str(), r.c);
    return r.c;
  }
  int v = xml_element_int(element);
  switch (r.kind) {
    // These kinds have no numeric limit. The word kind has already returned above and is listed so
    // that the switch names each kind.
    case IntRule::none:
    case IntRule::word:
    case IntRule::port_key:
      return v;
    case IntRule::above0:
      // Returning nothing makes read_int keep the field and say so in the log.
      if (v <= 0) return std::nullopt;
      return (r.a > 0 && v > r.a) ? r.a : v;
    case IntRule::at_most:
      return v > r.a ? r.a : v;
    case IntRule::nonpos_to:
      if (v <= 0) return r.a;
      return (r.b > 0 && v > r.b) ? r.b : v;
    case IntRule::range_else:
      return (v < r.a || v > r.b) ? r.c : v;
    case IntRule::range_keep:
      if (v < r.a || v > r.b) return std::nullopt;
      return v;
    case IntRule::small_to:
      return (v >= 1 && v <= r.a) ? r.a : v;
    case IntRule::hours: {
      // The sum is done in 64 bits because large inputs overflow an int: 596523 hours give
      // 2147482800 seconds and still fit, 596524 don't and are cut to INT_MAX. An input of 0 or
      // less is replaced by the fallback hours first, so 0 with hours(4) yields 14400.
      int64_t h = v <= 0 ? r.a : v;
      int64_t seconds = h * 3600;
      return seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
    }
  }
  // Reached only if kind holds a value outside the enumeration, since each case above returns.
  return v;
}

// Lets limit_int decide, reports a changed or refused value, then stores. The messages are written
// before the assignment because the "keeping" message prints the field's old content.
void read_int(ServerConfig &config, const KeyDef &def, const XmlElement *element) {
  std::optional<int> value = limit_int(def, element);
  int &field = def.int_field(config);
  // Word keys have done their own logging in limit_int, and the number read from a word would say
  // nothing useful.
  if (def.rule.kind != IntRule::word) {
    int read = xml_element_int(element);
    // A positive hours value differs from the stored seconds by design: 2 is kept as 7200 and must
    // not be reported. An input of 0 or less is reported, because there the fallback was used.
    bool scaled = def.rule.kind == IntRule::hours && read > 0;
    if (!value) {
      config_log(2, 832, "ServerConfig %s: value %d out of range, keeping %d", def.key, read, field);
    } else if (*value != read && !scaled) {
      config_log(2, 832, "ServerConfig %s: value %d out of range, using %d", def.key, read, *value);
    }
  }
  if (value) field = *value;
  // Set whenever the key occurs, even if the port equals the default.
  if (def.rule.kind == IntRule::port_key) config.*def.rule.flag = true;
}

// Stores one key according to its type. An unusable value never fails the load from here: it is
// replaced, kept or stored as the rule says, and reading goes on with the next key.
void read_key(ServerConfig &config, const KeyDef &def, const XmlElement *element) {
  switch (def.type) {
    case KeyType::text: read_text(config, def, element); break;
    case KeyType::integer: read_int(config, def, element); break;
    case KeyType::boolean: def.bool_field(config) = xml_element_bool(element); break;
    case KeyType::real: {
      float v = xml_element_float(element);
      // A rule value of 0 switches the limit off, so keys such as AS_BAYES_00, whose default is
      // -2.312, may be negative. With nonpos_to_f(8.0f), a value of 0 or -1 becomes 8.0.
      if (def.rule.f != 0.0f && v <= 0.0f) {
        config_log(2, 832, "ServerConfig %s: value %f out of range, using %f", def.key, v, def.rule.f);
        v = def.rule.f;
      }
      def.float_field(config) = v;
      break;
    }
    // For the AS row this call leads back into parse_section with section S_AS. It can't go
    // deeper, as no row of S_AS is itself a list.
    case KeyType::list: def.rule.list(config, element); break;
  }
}

// Reads the child elements of one section in file order; the last occurrence
// of a key wins, keys that match nothing are ignored.
void parse_section(ServerConfig &config, const XmlElement *element, Section section) {
  // Writes only the keys it meets. A scalar key missing from the element keeps what the
  // configuration passed in already held, which during a reload is the previously published value
  // and not the default.
  for (const XmlElement *child = xml_element_first_child(element); child;
       child = xml_element_next(child)) {
    const char *name = xml_element_name(child);
    for (const KeyDef &def : kKeys) {
      // The cheap number test runs first, so names are compared only for rows of this section.
      if (def.section == section && key_matches(def, name)) {
        read_key(config, def, child);
        // The first matching row takes the element. A second row with the same section and name
        // would still set its default but would never be read from the file.
        break;
      }
    }
  }
}

// Connects a numeric id, as passed to config_get_int, to a getter that reads the setting from a
// snapshot.
struct IntId {
  int id;
  ConfigIntGet field;
};

// The ids are what callers pass in, so an existing one can't be renumbered without changing its
// callers. Gaps are harmless, since the table is searched and not indexed.
constexpr IntId kIntIds[] = {
    {0, CONFIG_GET(general.user_auth_type)},
    {100, CONFIG_GET(sendmail.max_threads)},
    {101, CONFIG_GET(sendmail.retry_timeout)},
    {102, CONFIG_GET(sendmail.retry_incr_ratio)},
    {103, CONFIG_GET(sendmail.max_retry)},
    {104, CONFIG_GET(sendmail.use_remotegateway)},
    {203, CONFIG_GET(pop3.std_timeout)},
    {204, CONFIG_GET(pop3.listen_size)},
    {206, CONFIG_GET(pop3.port)},
    {208, CONFIG_GET(pop3.pop3auth_expire_time)},
    {300, CONFIG_GET(smtp.max_threads)},
    {301, CONFIG_GET(smtp.max_rcpts)},
    {302, CONFIG_GET(smtp.max_mta_ops)},
    {306, CONFIG_GET(smtp.std_timeout)},
    {307, CONFIG_GET(smtp.listen_size)},
    {309, CONFIG_GET(smtp.port)},
    {400, CONFIG_GET(localmail.threads)},
    {500, CONFIG_GET(queue.arena_scan_interval)},
    {503, CONFIG_GET(queue.fs_dirs_x_level)},
};

// The same pairing for config_get_string. Texts have their own table because the getter types
// differ, and an id found only here gives 0 from config_get_int.
struct TextId {
  int id;
  ConfigTextGet field;
};

constexpr TextId kTextIds[] = {
    {1, CONFIG_GET(general.postmaster)},
    {2, CONFIG_GET(general.errors_admin)},
    {321, CONFIG_GET(smtp.default_smtp_gateways)},
    {322, CONFIG_GET(smtp.smart_dns_host)},
};

// Gives 0 when the file can't be examined, which config_refresh takes as nothing to load. The
// error is cleared because a missing file is an ordinary case here and shouldn't remain as the
// caller's last error.
int64_t file_mtime(const char *path) {
  FileStat stat{};
  if (Sys_x_Stat(path, &stat) < 0) {
    err_clear();
    return 0;
  }
  return stat.write_time;
}

}  // namespace

// Passing null removes the hook and sends messages to the module log again.
void config_set_log_hook(ConfigLogHook hook) { g_log_hook = hook; }

// The message is built once in a fixed buffer of 2048 bytes, so the hook and the module log get
// the same text. A hook replaces the module log and isn't called in addition to it. The text lives
// on the stack, so a hook that wants to keep it must copy it.
void config_log(int level, int code, const char *format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  Sys_x_Vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (g_log_hook) {
    g_log_hook(level, code, text);
    return;
  }
  // The finished text goes in as an argument and not as the format, because it can contain percent
  // signs taken from the file or a path.
  log_module(LOG_MOD_SYSTEM, 0, level, code, "%s", text);
}

// Reader of the list row AS. It has the signature of a list reader, but what it reads are ordinary
// scalar keys, those of section S_AS.
void config_parse_as(ServerConfig &config, const XmlElement *element) {
  parse_section(config, element, S_AS);
}

// Brings a configuration to the built-in settings whatever it held before. It also runs while the
// current snapshot is being created, so it must not call server_config().
void config_set_defaults(ServerConfig &config) {
  // Starts from a fresh object, so lists, flags and the stamp of an earlier use are gone too; the
  // loop then covers just the scalar keys of the table.
  config = ServerConfig{};
  for (const KeyDef &def : kKeys) {
    switch (def.type) {
      case KeyType::text: def.text_field(config) = def.text_default; break;
      case KeyType::integer: def.int_field(config) = def.int_default; break;
      case KeyType::boolean: def.bool_field(config) = def.bool_default; break;
      case KeyType::real: def.float_field(config) = def.float_default; break;
      // Nothing to do: the fresh object above has already replaced the lists.
      case KeyType::list: break;
    }
  }
  // These four members have no row in kKeys, so the loop doesn't reach them and they are set by
  // hand.
  config.smail_bind_ip_number = 0xFFFFFFFFu;
  config.pop3_session_timeout = 90;
  config.smtp_session_timeout = 90;
  config.imap4_session_timeout = 300;
}

// Reads the text into the configuration it is given and publishes nothing, so callers can drop the
// object on failure. False means the text wasn't well-formed or had no root; unknown sections and
// bad values don't make it fail. The error_out pointer may be null.
bool config_load_server_xml(ServerConfig &config, const char *text, const char *name,
                            std::string *error_out) {
  char *error = nullptr;
  XmlDoc *doc = xml_doc_parse(text, &error);
  if (!doc) {
    // The replacements for null matter because the format uses %s, for which a null pointer is
    // undefined.
    config_log(1, 831, "Error in ServerConfig file(%s): %s", name ? name : "", error ? error : "");
    // Copied into the caller's string before the parser's buffer is freed on the next line.
    if (error_out) *error_out = error ? error : "not well-formed";
    Sys_x_Free(error);
    return false;
  }
  // Frees the document on each of the returns below. The element pointers used in the loops belong
  // to the document, so it has to live until the function ends.
  std::unique_ptr<XmlDoc, void (*)(XmlDoc *)> owner(doc, xml_doc_free);
  const XmlElement *root = xml_doc_root(doc);
  if (!root) {
    if (error_out) *error_out = "no root element";
    return false;
  }
  // Done only after the text has parsed, so a malformed file leaves the given configuration
  // untouched. Clearing first lets the lists reflect this file alone, while scalars that the file
  // doesn't mention keep their values.
  config_clear_lists(config);
  // Another root name isn't an error: the call succeeds with the lists cleared and no key read.
  if (!xml_element_is(root, "CORVANE")) return true;
  for (const XmlElement *child = xml_element_first_child(root); child;
       child = xml_element_next(child)) {
    for (const SectionName &s : kSections) {
      // Sections may come in any order and may repeat. A repeated section is read again on top of
      // the first, so its later values win.
      if (xml_element_is(child, s.name)) {
        parse_section(config, child, s.section);
        break;
      }
    }
  }
  return true;
}

// The returned pointer keeps its snapshot alive even if a newer one is published meanwhile. Take
// it once and read related settings from it; two calls may return two different configurations.
std::shared_ptr<const ServerConfig> server_config() { return current().load(); }

// Doesn't take g_load_mutex itself. A caller that builds the new object from the current one must
// hold the lock from the copy to this call, as config_load_file and config_refresh do. A null
// pointer is ignored, so there is always a configuration to read.
void server_config_publish(std::shared_ptr<const ServerConfig> config) {
  if (!config) return;
  // The log channels sit below the configuration and take their two
  // settings from here.
  log_set_level(config->general.log_level);
  log_set_direct(config->general.log_directly ? 1 : 0);
  // Comes last because the move empties config, which the two log calls above still read.
  current().store(std::move(config));
}

// Returns 0 after publishing, otherwise the result of err_fail with the current configuration
// unchanged. The stamp is the file's modification time and must be taken before this call. If the
// file is replaced between the two, the newer content carries the older stamp and the next
// config_refresh loads it again; taken afterwards, the stamp could hide that change.
int config_load_file(const char *path, int64_t stamp) {
  std::unique_ptr<char, void (*)(void *)> text(file_read_all(path), Sys_x_Free);
  if (!text) return err_fail(ERR_FILE_OPEN, path);
  // Taken after the file is read, so slow disk access doesn't hold up other loaders. It is held
  // until the return and so covers the copy, the parse and the publishing.
  std::lock_guard<std::mutex> lock(g_load_mutex);
  // Starts from the live settings and not from the defaults. This is where the previous values
  // come from that rules such as above0 and range_keep hold on to.
  auto next = std::make_shared<ServerConfig>(*server_config());
  std::string error;
  // On failure the half-filled copy is simply dropped, and readers go on with the published one.
  if (!config_load_server_xml(*next, text.get(), path, &error))
    return err_fail(ERR_FILE_STRUCTURE, (std::string(path) + ": " + error).c_str());
  next->stamp = stamp;
  server_config_publish(std::move(next));
  return 0;
}

// Returns 0 when the server can start, the load error when an existing file can't be used, or -1
// when the AUTHCENTER settings are incomplete. The root is joined without a separator and so must
// end in one: "/srv/" gives "/srv/conf/server.xml". A null root gives a path relative to the
// working directory.
int config_setup(const char *root) {
  config_log(2, 970, "Starting to load configure");
  std::string path = std::string(root ? root : "") + "conf/server.xml";
  if (!Sys_x_FileExists(path.c_str())) {
    // Said once: a root without server.xml runs on the built-in settings.
    config_log(2, 970, "%s not found: the built-in settings are in force", path.c_str());
    std::fprintf(stderr, "Corvane: %s not found: the built-in settings are in force\n",
                 path.c_str());
    std::fflush(stderr);
  } else if (int rc = config_load_file(path.c_str(), file_mtime(path.c_str()))) {
    // At start there are no earlier settings to keep: a file that cannot be
    // read or parsed ends the start (recorded with the file and the reason).
    return rc;
  }
  // Runs after the load because it looks at the published configuration, and it also runs when no
  // file was found.
  if (config_check_authcenter()) return 0;
  (void)err_set(ERR_CONFIG_INCOMPLETE,
                "USER_AUTH_TYPE AUTHCENTER needs AUTHCENTER_HOST and AUTHCENTER_PORT");
  return -1;
}

// Returns 1 only when new settings were published, and 0 when the file is missing, isn't newer or
// couldn't be loaded. A failure isn't passed on to the caller as an error. The root follows the
// same rule as in config_setup.
int config_refresh(const char *root) {
  std::string path = std::string(root ? root : "") + "conf/server.xml";
  int64_t stamp = file_mtime(path.c_str());
  // Only a strictly newer time counts. With a stored stamp of 500, a file time of 500 or 400 is
  // left alone and 501 is loaded.
  if (stamp == 0 || stamp <= server_config()->stamp) return 0;
  config_log(4, 903, "refresh serverconfig");
  if (config_load_file(path.c_str(), stamp) == 0) return 1;
  // The failed load recorded an error, but the server goes on with its settings, so it is removed
  // here.
  err_clear();
  // Keep the settings, remember the version that failed.
  std::lock_guard<std::mutex> lock(g_load_mutex);
  // Copies the current configuration again under the lock, since another loader may have published
  // after the failed load let go of it. The mutex isn't recursive, so it can't be held across
  // config_load_file. Storing the stamp keeps the same broken file from being parsed on each call:
  // after a failure at 501, the next try needs a time above 501.
  auto next = std::make_shared<ServerConfig>(*server_config());
  next->stamp = stamp;
  server_config_publish(std::move(next));
  return 0;
}

// True when the authentication type isn't AUTHCENTER, or when host and port are usable. The port
// defaults to 3306, so leaving it out passes; the test for above 0 catches a 0 or negative port,
// which the key's rule stores as read. A failure costs the caller a pause before it returns.
bool config_check_authcenter() {
  std::shared_ptr<const ServerConfig> config = server_config();
  if (config->general.user_auth_type != CONFIG_AUTH_AUTHCENTER) return true;
  if (!config->authcenter.host.empty() && config->authcenter.port > 0) return true;
  config_log(1, 963, " You set the auth type to AUTHCENTER, so you must set AUTHCENTER properties!");
  Sys_x_Sleep(3);
  return false;
}

// Returns a new block from Sys_x_Alloc that the caller owns. Null stands for an unknown id, an
// empty setting or a failed allocation, and the caller can't tell these apart.
char *config_get_string(int id) {
  std::shared_ptr<const ServerConfig> config = server_config();
  for (const TextId &t : kTextIds) {
    if (t.id != id) continue;
    // Refers into the snapshot held by config above. That pointer ends with the function, and the
    // snapshot may go with it if a newer one has been published, which is why a copy is handed
    // out.
    const std::string &value = t.field(*config);
    if (value.empty()) return nullptr;
    char *copy = static_cast<char *>(Sys_x_Alloc(value.size() + 1));
    if (copy) std::memcpy(copy, value.data(), value.size());
    return copy;
  }
  return nullptr;
}

// An unknown id gives 0, which looks the same as a setting whose value is 0. Each call takes its
// own snapshot, so two values that must fit together are better read from one server_config()
// pointer.
int config_get_int(int id) {
  std::shared_ptr<const ServerConfig> config = server_config();
  for (const IntId &i : kIntIds) {
    if (i.id == id) return i.field(*config);
  }
  return 0;
}
