// The server configuration: every setting of conf/server.xml, typed.
//
// One ServerConfig is current at any time. It is filled with the defaults
// before anything starts, then read from conf/server.xml at set-up and again
// by the refresh thread. A read never writes into the current object: it
// copies it, reads the file into the copy (so a key absent from the file keeps
// its previous value), empties and refills the lists there, and publishes the
// copy in one step. Readers take a snapshot with server_config() and keep it
// for as long as they use any field or list entry of it; a snapshot is freed
// when its last holder lets it go. The rule lookups take the snapshot they
// search, and the rules they return live as long as that snapshot.
//
// Each section of server.xml is one group of fields (config.smtp for
// SMTPSERVER, config.sendmail for SENDMAIL, ...). A field's name is its key's
// name in lower case without the section's prefix (SMTP_PORT -> smtp.port,
// MAX_SMTP_THREADS -> smtp.max_threads, STD_POP3_TIMEOUT -> pop3.std_timeout,
// SYS_MAILDIR -> general.maildir); the key table in server_config.cpp pairs
// every key with its field. Text settings are empty when unset. Word settings hold
// the number of the word. AS_GREYLIST_TIMEOUT_TIME is kept in seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/sys/ipnet.h"

// Values of USER_AUTH_TYPE.
enum ConfigAuthType : int {
  CONFIG_AUTH_DB = 0,
  CONFIG_AUTH_AUTHCENTER = 4,
  CONFIG_AUTH_LDAP_SIMPLE = 5,
  CONFIG_AUTH_AD = 6,
  CONFIG_AUTH_CLUSTER = 7,
};

// Types of ConfigRule.
enum ConfigRuleType : int {
  CONFIG_RULE_UNSET = -1,
  CONFIG_RULE_ALL = 0,
  CONFIG_RULE_IP = 1,
  CONFIG_RULE_FROM = 2,
  CONFIG_RULE_FROMDOMAIN = 3,
  CONFIG_RULE_RCPT = 4,
  CONFIG_RULE_RCPTDOMAIN = 5,
  CONFIG_RULE_RCPTNOTLOCAL = 6,
};

// Auth kinds of a remote gateway (SMAIL_REMOTEGATEWAY_AUTH).
enum ConfigGatewayAuth : int {
  CONFIG_GWAUTH_NONE = 0,
  CONFIG_GWAUTH_PLAIN = 1,
  CONFIG_GWAUTH_LOGIN = 2,
  CONFIG_GWAUTH_CRAM_MD5 = 3,
};

// One listen address: "all" or a dotted IPv4 address, port, TLS on connect.
struct ListenerAddress {
  std::string address;
  int port = -1;
  bool tls = false;
};

// A gateway, gateway-exception, remote-gateway-condition or relay rule.
// value is the pattern (a regex_test pattern) tested against the sender,
// recipient or their domains; forward names the gateway ("host[:port]").
struct ConfigRule {
  int type = CONFIG_RULE_UNSET;
  std::string condition;
  std::string value;
  std::string forward;
  bool has_net = false;
  IpNet net{0, 0xFFFFFFFFu};
};

// A send-failure condition: content is a regex_test pattern.
struct SendFailCond {
  std::string name;
  std::string content;
};

// A remote gateway of SMAIL_REMOTEGATEWAY_LIST; password is decoded.
struct RemoteGateway {
  std::string server;
  std::string mail_address;
  int auth = CONFIG_GWAUTH_NONE;
  std::string user_name;
  std::string password;
  bool tls = false;
};

// One approval pair of SYS_APPROVE_ACCOUNT or SYS_APPROVE_RCPT_ACCOUNT.
struct ApprovalPair {
  std::string account;
  std::string approver;
};

// The GENERAL section.
struct GeneralSettings {
  int user_auth_type{};
  std::string postmaster;
  std::string maildir;
  std::string default_encoding;
  bool use_txtusercache{};
  bool log_directly{};
  bool log_msgdetail{};
  bool log_useraction{};
  bool enable_mail_trace{};
  int clear_txtusercache_interval{};
  int filter_action_type{};
  std::string errors_admin;
  std::string approve_rcpt_account;
  std::string approve_account;
  int log_level{};
  int errors_message_attach_type{};
  int alarm_msgbox_size{};
};

// The SMS section.
struct SmsSettings {
  bool enable{};
};

// The MMS section.
struct MmsSettings {
  bool enable{};
};

// The ARCHIVE section.
struct ArchiveSettings {
  bool enable{};
  std::string path;
  int file_size{};
};

// The SENDMAIL section.
struct SendmailSettings {
  int max_threads{};
  int retry_timeout{};
  std::string bind_ip;
  int retry_incr_ratio{};
  int max_retry{};
  int timeout{};
  bool use_gateway_condition{};
  int use_remotegateway{};
  std::string remotegateway_server;
  std::string remotegateway_username;
  std::string remotegateway_password;
  std::string remotegateway_mailaddress;
  int remotegateway_max_retry{};
  int remotegateway_max_concurrence{};
  int helo_type{};
  int remotegateway_auth{};
  bool exception_enable{};
  bool relay_enable_system_filter{};
  bool group_confirm_all{};
  bool log_session{};
};

// The POP3SERVER section.
struct Pop3Settings {
  int badlogin_wait{};
  int max_threads{};
  int max_pop3agent_threads{};
  int std_timeout{};
  int listen_size{};
  int port{};
  int pop3auth_expire_time{};
  int min_virt_mem_space{};
  std::string hello_message;
  int max_failure_num{};
  int max_access_freq{};
  int max_cur_access{};
  bool log_session{};
  int agent_run_interval{};
  bool use_ssl{};
  int max_cmdnum_before_auth{};
  int max_invaild_cmdnum{};
  int readcmd_timeout{};
};

// The AUTHCENTER section.
struct AuthCenterSettings {
  int port{};
  std::string host;
  std::string user;
  std::string password;
};

// The JAVA section.
struct JavaSettings {
  std::string jvmlib;
  std::string classpath;
};

// The PLUGINSERVER section.
struct PluginServerSettings {
  std::string ip;
  int port{};
  int timeout{};
};

// The TCPSERVER section.
struct TcpServerSettings {
  bool enable{};
  std::string ip;
  int port{};
  int timeout{};
  std::string allow_ip;
};

// The IMAP4SERVER section.
struct Imap4Settings {
  int badlogin_wait{};
  int max_threads{};
  int std_timeout{};
  int listen_size{};
  int port{};
  std::string hello_message;
  int max_access_freq{};
  int max_cur_access{};
  bool use_ssl{};
  int max_cmdnum_before_auth{};
  int max_invaild_cmdnum{};
  int readcmd_timeout{};
};

// The XMPP section.
struct XmppSettings {
  int c2s_max_threads{};
  int c2s_listen_size{};
  int c2s_session_timeout{};
  int c2s_timeout{};
  bool c2s_log_session{};
  bool c2s_enable{};
};

// The SMTPSERVER section.
struct SmtpSettings {
  int max_threads{};
  int max_rcpts{};
  int max_mta_ops{};
  bool enable_auth{};
  bool enable_must_auth{};
  std::string noauth_ips;
  bool enable_antifakesender{};
  bool enable_samedomain_forceauth{};
  int std_timeout{};
  int listen_size{};
  int max_session_cmd_num{};
  int port{};
  int max_message_size{};
  int min_disk_space{};
  int min_virt_mem_space{};
  int max_invaild_cmdnum{};
  int readcmd_timeout{};
  bool check_mailer_domain{};
  bool allow_relay{};
  bool allow_vrfy{};
  bool allow_etrn{};
  bool disable_rset_resend{};
  bool allow_null_sender{};
  std::string default_smtp_gateways;
  std::string local_ip;
  int from_mailfrom_process{};
  int rcptfull_process{};
  std::string smart_dns_host;
  bool priority_os_dns{};
  bool dns_nomx_use_a{};
  std::string hello_message;
  int max_failure_num{};
  int max_access_freq{};
  int max_cur_access{};
  bool log_session{};
  bool enable_nobody{};
  bool use_ssl{};
  bool enable_smart_spam_ip{};
  bool notallow_send_same{};
  std::string send_same_control;
};

// The LOCALMAIL section.
struct LocalMailSettings {
  int threads{};
};

// The ANTIVIRUS section.
struct AntivirusSettings {
  int freshdb_checks{};
  int freshdb_maxattempts{};
  std::string freshdb_databasemirror;
  std::string freshdb_dnsdatabaseinfo;
  bool enable{};
  std::string virusbox;
  bool enable_in_same_domain{};
  bool enable_sendmail{};
  bool enable_clamav_log{};
  int max_size{};
};

// The QUEUESERVER section.
struct QueueSettings {
  int arena_scan_interval{};
  int fs_dirs_x_level{};
};

// The ANTISPAM section.
struct AntispamSettings {
  std::string rbl;
  std::string rwl;
  bool perform_reverse_dns_lookup{};
  bool verify_helo_domain{};
  bool enable_rbl{};
  bool enable_rwl{};
};

// The AS section.
struct AsSettings {
  bool enable{};
  bool enable_in_same_domain{};
  bool enable_intent{};
  bool enable_greylist{};
  int greylist_block_time{};
  int greylist_timeout_time{};
  float spam_value{};
  float mark_value{};
  std::string mark_prefix;
  std::string spam_prefix;
  float delete_value{};
  std::string spambox;
  bool sa_enable{};
  std::string sa_upgrade_url;
  std::string sa_upgrade_sha256;  // digest a downloaded rule file must have
  int sa_upgrade_interval{};
  bool enable_sendmail{};
  bool disable_in_system{};
  int max_size{};
  int sa_max_threads{};
  int sa_port{};
  std::string sa_server;
  bool source_analysis_enable{};
  bool source_analysis_agreeptr{};
  float source_analysis_score{};
  float source_analysis_mxnotexist{};
  float source_analysis_mailfromformaterror{};
  float source_analysis_doubtrdomain_addscore{};
  int source_analysis_rdomainmatchclass{};
  float misc_rcptnotmatch{};
  float misc_sendself{};
  bool enable_theme{};
  bool enable_qzspamcheck{};
  std::string qzspamcheck_server;
  int qzspamcheck_port{};
  bool spamfilter_enable{};
  bool bayes_enable{};
  bool bayes_autolearn_enable{};
  bool wlc_enable{};
  float bayes_00{};
  float bayes_05{};
  float bayes_20{};
  float bayes_40{};
  float bayes_50{};
  float bayes_60{};
  float bayes_80{};
  float bayes_95{};
  float bayes_99{};
  bool commtouch_enable{};
  std::string commtouch_server;
  std::string commtouch_host_ip;
  int commtouch_port{};
  int commtouch_timeout{};
  std::string commtouch_spam_flag_1;
  float commtouch_spam_score_1{};
  std::string commtouch_spam_flag_2;
  float commtouch_spam_score_2{};
  std::string commtouch_spam_flag_3;
  float commtouch_spam_score_3{};
  std::string commtouch_spam_flag_4;
  float commtouch_spam_score_4{};
};

// The DISTRIBUTE section.
struct DistributeSettings {
  int listen_size{};
  int std_timeout{};
  int port{};
  int max_server_threads{};
  int max_client_threads{};
  bool server_enable{};
  bool client_enable{};
  bool sendmailbynodes{};
  std::string username;
  std::string password;
  std::string allow_ip;
  std::string local_ip;
};

// The CTRL section.
struct CtrlSettings {
  int listen_size{};
  int std_timeout{};
  int port{};
  int max_threads{};
  std::string username;
  std::string password;
  std::string allow_ip;
};
struct ServerConfig;

// A setting read through its section's group, for tables of settings:
// CONFIG_GET(smtp.port) is a function giving config.smtp.port.
using ConfigIntGet = const int &(*)(const ServerConfig &);
using ConfigTextGet = const std::string &(*)(const ServerConfig &);
#define CONFIG_GET(path) [](const ServerConfig &c) -> decltype((c.path)) { return c.path; }

struct ServerConfig {
  GeneralSettings general;  // GENERAL
  SmsSettings sms;  // SMS
  MmsSettings mms;  // MMS
  ArchiveSettings archive;  // ARCHIVE
  SendmailSettings sendmail;  // SENDMAIL
  Pop3Settings pop3;  // POP3SERVER
  AuthCenterSettings authcenter;  // AUTHCENTER
  JavaSettings java;  // JAVA
  PluginServerSettings pluginserver;  // PLUGINSERVER
  TcpServerSettings tcpserver;  // TCPSERVER
  Imap4Settings imap4;  // IMAP4SERVER
  XmppSettings xmpp;  // XMPP
  SmtpSettings smtp;  // SMTPSERVER
  LocalMailSettings localmail;  // LOCALMAIL
  AntivirusSettings av;  // ANTIVIRUS
  QueueSettings queue;  // QUEUESERVER
  AntispamSettings antispam;  // ANTISPAM
  AsSettings as;  // AS
  DistributeSettings distribute;  // DISTRIBUTE
  CtrlSettings ctrl;  // CTRL

  // Derived while reading.
  uint32_t smail_bind_ip_number{};     // SMAIL_BIND_IP, network order; all ones when unset
  int smtp_send_same_control_n[3]{};   // the three numbers of SMTP_SEND_SAME_CONTROL

  // Set when SMTP_PORT, POP3_PORT or IMAP4_PORT occurred in the last file
  // read: that service listens on "all" at that port only.
  bool smtp_port_key{};
  bool pop3_port_key{};
  bool imap4_port_key{};

  // Fixed time-outs that no key sets (seconds).
  int pop3_session_timeout{};
  int smtp_session_timeout{};
  int imap4_session_timeout{};

  std::vector<ListenerAddress> smtp_listeners;
  std::vector<ListenerAddress> pop3_listeners;
  std::vector<ListenerAddress> imap4_listeners;
  std::vector<ListenerAddress> xmpp_c2s_listeners;
  std::vector<ListenerAddress> xmpp_s2s_listeners;

  std::vector<ConfigRule> gateways;                 // SMTP_GATEWAYS
  int gateway_all_rule{-1};             // index of the last ALL rule, -1 none
  int gateway_rcptnotlocal_rule{-1};    // index of the last RCPTNOTLOCAL rule, -1 none
  std::vector<ConfigRule> gateway_excepts;          // SMTP_GATEWAYS_EXCEPT
  std::vector<ConfigRule> remote_gateway_conditions;  // GATEWAYCONDITIONLIST
  std::vector<SendFailCond> sendfail_conds;         // SENDFAILCONDLIST
  std::vector<RemoteGateway> remote_gateways;       // SMAIL_REMOTEGATEWAY_LIST
  std::vector<IpNet> smtp_noauth_nets;              // SMTP_NOAUTH_IPS
  std::vector<ConfigRule> allow_relays;             // SMTP_ALLOWRELAYS
  std::vector<ApprovalPair> approve_accounts;       // SYS_APPROVE_ACCOUNT
  std::vector<ApprovalPair> approve_rcpt_accounts;  // SYS_APPROVE_RCPT_ACCOUNT

  // Modification time (seconds) of the server.xml last read; 0 before.
  int64_t stamp{};
};

// The current configuration. Never null: before set-up it holds the defaults.
std::shared_ptr<const ServerConfig> server_config();

// Makes config the current configuration (tests and the loaders).
void server_config_publish(std::shared_ptr<const ServerConfig> config);

// Fills every field of config with its default and empties the lists.
void config_set_defaults(ServerConfig &config);

// Reads the text of a server.xml into config (which the caller has copied
// from the current one). Returns true when the text parsed, also when the
// root element is not "CORVANE" (then only the lists change: they become
// empty); false on a parse error (logged with name and the parser's message)
// or without a root element, config unchanged then, with the reason in
// *error when given.
bool config_load_server_xml(ServerConfig &config, const char *text, const char *name = "",
                            std::string *error = nullptr);

// Reads the file at path into a copy of the current configuration and
// publishes it when it parsed; stamp is stored in the new one. Returns 0, or
// a negative code when the file cannot be read (ERR_FILE_OPEN) or does not
// parse (ERR_FILE_STRUCTURE, recorded with "<path>: <the parser's error and
// line>"); the current configuration stays then.
[[nodiscard]] int config_load_file(const char *path, int64_t stamp);

// The set-up step: logs "Starting to load configure", reads
// <root>conf/server.xml and keeps its modification time as the reload stamp,
// then config_check_authcenter. A missing file leaves the defaults and says
// so on standard error. root ends with "/". Returns 0; the code of
// config_load_file when the file exists but cannot be read or parsed; -1
// (ERR_CONFIG_INCOMPLETE recorded) when the auth-centre settings are
// incomplete.
[[nodiscard]] int config_setup(const char *root);

// One pass of the refresh thread over server.xml: when <root>conf/server.xml
// is newer than the current stamp, logs "refresh serverconfig" and reads it
// again. The stamp moves on also when the file cannot be read or parsed, so
// one version is tried once. Returns 1 when a new configuration was
// published, 0 otherwise.
int config_refresh(const char *root);

// False (after a log line and a 3 s pause) when USER_AUTH_TYPE is AUTHCENTER
// and AUTHCENTER_HOST or AUTHCENTER_PORT is unset.
bool config_check_authcenter();

// Settings by number from the current configuration. config_get_string
// returns a new copy (free with Sys_x_Free) or null when unset or unknown:
// 1 POSTMASTER, 2 ERRORS_ADMIN, 321 SMTP_DEFAULT_SMTP_GATEWAYS,
// 322 SMTP_SMART_DNS_HOST.
char *config_get_string(int id);
// 0 USER_AUTH_TYPE, 100 MAX_SMAIL_THREADS, 101 SMAIL_RETRY_TIMEOUT,
// 102 SMAIL_RETRY_INCR_RATIO, 103 SMAIL_MAX_RETRY, 104 SMAIL_USE_REMOTEGATEWAY,
// 203 STD_POP3_TIMEOUT, 204 POP3_LISTEN_SIZE, 206 POP3_PORT,
// 208 POP3AUTH_EXPIRE_TIME, 300 MAX_SMTP_THREADS, 301 SMTP_MAX_RCPTS,
// 302 MAX_MTA_OPS, 306 STD_SMTP_TIMEOUT, 307 SMTP_LISTEN_SIZE, 309 SMTP_PORT,
// 400 LMAIL_THREADS, 500 QUE_ARENA_SCAN_INTERVAL, 503 QUE_FS_DIRS_X_LEVEL;
// 0 for other ids.
int config_get_int(int id);

// What the RCPTNOTLOCAL rules ask of the domain table and the accounts. The
// service host fills it at start-up; unset functions answer false.
struct ConfigDirectoryOps {
  bool (*domain_is_local)(const char *domain);
  bool (*account_exists)(const char *address);
};
// Installs the table (copied; null clears it).
void config_set_directory_ops(const ConfigDirectoryOps *ops);

// The lookups walk their list in file order and return the first rule that
// matches, or null. Any argument may be null. The rule lives as long as
// config.
const ConfigRule *config_find_gateway(const ServerConfig &config, const char *client_ip,
                                      const char *sender, const char *sender_domain,
                                      const char *rcpt, const char *rcpt_domain);
const ConfigRule *config_find_gateway_except(const ServerConfig &config, const char *client_ip,
                                             const char *sender, const char *sender_domain,
                                             const char *rcpt, const char *rcpt_domain);
const ConfigRule *config_find_remote_gateway_condition(const ServerConfig &config,
                                                       const char *client_ip, const char *sender,
                                                       const char *sender_domain, const char *rcpt,
                                                       const char *rcpt_domain);
// client_ip is an IPv4 number in network order, or -1 when unknown. The
// FROMDOMAIN and RCPTDOMAIN relay rules hold "@domain" patterns; a domain
// argument given without its "@" is tested with one put before it.
bool config_relay_allowed(const ServerConfig &config, int64_t client_ip, const char *sender,
                          const char *sender_domain, const char *rcpt, const char *rcpt_domain);
// The same over the rules that do not look at the sender (FROM and
// FROMDOMAIN rules are passed over): the rules that count for a client
// without a login, whose MAIL FROM proves nothing.
bool config_relay_allowed_ignoring_sender(const ServerConfig &config, int64_t client_ip,
                                          const char *rcpt, const char *rcpt_domain);
// True when a send-failure condition's content pattern matches text.
bool config_sendfail_cond_match(const ServerConfig &config, const char *text);
// True when ip (network order) lies in one of the SMTP_NOAUTH_IPS networks.
bool config_smtp_noauth_ip(const ServerConfig &config, uint32_t ip);
