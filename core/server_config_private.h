// What the files of the server configuration share: the log line helper,
// address parsing, and the list readers called from the key table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/server_config.h"
#include "foundation/text/xml.h"

// A word of a word-valued setting and its number.
struct ConfigWord {
  const char *word;
  int value;
};

// SMAIL_REMOTEGATEWAY_AUTH, as the SENDMAIL key and inside a remote gateway.
inline constexpr ConfigWord kConfigGatewayAuthWords[] = {
    {"PLAIN", CONFIG_GWAUTH_PLAIN}, {"LOGIN", CONFIG_GWAUTH_LOGIN}, {"CRAM_MD5", CONFIG_GWAUTH_CRAM_MD5}};

// Where the configuration's log lines go; tests replace it to see them.
using ConfigLogHook = void (*)(int level, int code, const char *text);
void config_set_log_hook(ConfigLogHook hook);
// One line on the system log.
void config_log(int level, int code, const char *format, ...) __attribute__((format(printf, 3, 4)));

// The element's unescaped text, nullopt when it has none.
std::optional<std::string> config_text(const XmlElement *element);
// ASCII comparisons without case.
bool config_equal_nocase(const char *a, const char *b);
bool config_starts_nocase(const std::string &text, const char *prefix);

// A dotted IPv4 address into a number in network order; false when text is
// not four decimal parts of 0 to 255.
bool config_parse_ipv4(const std::string &text, uint32_t *out);
// "address" or "address/dotted-mask" into a network; false when a part does
// not parse.
bool config_parse_net(const std::string &text, IpNet *out);
// SMTP_NOAUTH_IPS: items separated by ";" or ","; items that do not parse are
// skipped.
std::vector<IpNet> config_parse_ip_list(const std::string &text);
// Splits SYS_APPROVE_ACCOUNT / SYS_APPROVE_RCPT_ACCOUNT into pairs.
void config_parse_approvals(const std::string &text, std::vector<ApprovalPair> &out);

// The list readers: each reads the entries of one list element into config.
void config_parse_smtp_listeners(ServerConfig &config, const XmlElement *list);
void config_parse_pop3_listeners(ServerConfig &config, const XmlElement *list);
void config_parse_imap4_listeners(ServerConfig &config, const XmlElement *list);
void config_parse_xmpp_c2s_listeners(ServerConfig &config, const XmlElement *list);
void config_parse_xmpp_s2s_listeners(ServerConfig &config, const XmlElement *list);
void config_parse_gateways(ServerConfig &config, const XmlElement *list);
void config_parse_gateway_excepts(ServerConfig &config, const XmlElement *list);
void config_parse_gateway_conditions(ServerConfig &config, const XmlElement *list);
void config_parse_allowrelays(ServerConfig &config, const XmlElement *list);
void config_parse_sendfailconds(ServerConfig &config, const XmlElement *list);
void config_parse_remote_gateways(ServerConfig &config, const XmlElement *list);
// The AS element inside ANTISPAM: its keys are read like a section's.
void config_parse_as(ServerConfig &config, const XmlElement *element);

// Empties every list that a read fills again.
void config_clear_lists(ServerConfig &config);

// Stored password form to the password; empty when it does not decode.
std::string config_password_decode(const std::string &stored);
