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
// Field names are the key names in lower case (MAX_SMAIL_THREADS ->
// max_smail_threads). Text settings are empty when unset. Word settings hold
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

struct ServerConfig {
  // GENERAL
  int user_auth_type{};
  std::string postmaster;
  std::string sys_maildir;
  std::string sys_default_encoding;
  bool sys_use_txtusercache{};
  bool sys_log_directly{};
  bool sys_log_msgdetail{};
  bool sys_log_useraction{};
  bool sys_enable_mail_trace{};
  int sys_clear_txtusercache_interval{};
  int sys_filter_action_type{};
  std::string errors_admin;
  std::string sys_approve_rcpt_account;
  std::string sys_approve_account;
  int log_level{};
  int errors_message_attach_type{};
  int alarm_msgbox_size{};

  // SMS
  bool wm_sms_enable{};

  // MMS
  bool wm_mms_enable{};

  // ARCHIVE
  bool archive_enable{};
  std::string archive_path;
  int archive_file_size{};

  // SENDMAIL
  int max_smail_threads{};
  int smail_retry_timeout{};
  std::string smail_bind_ip;
  int smail_retry_incr_ratio{};
  int smail_max_retry{};
  int smail_timeout{};
  bool smail_use_gateway_condition{};
  int smail_use_remotegateway{};
  std::string smail_remotegateway_server;
  std::string smail_remotegateway_username;
  std::string smail_remotegateway_password;
  std::string smail_remotegateway_mailaddress;
  int smail_remotegateway_max_retry{};
  int smail_remotegateway_max_concurrence{};
  int smail_helo_type{};
  int smail_remotegateway_auth{};
  bool smail_exception_enable{};
  bool smail_relay_enable_system_filter{};
  bool smail_group_confirm_all{};
  bool smail_log_session{};

  // POP3SERVER
  int pop3_badlogin_wait{};
  int max_pop3_threads{};
  int max_pop3agent_threads{};
  int std_pop3_timeout{};
  int pop3_listen_size{};
  int pop3_port{};
  int pop3auth_expire_time{};
  int pop3_min_virt_mem_space{};
  std::string pop3_hello_message;
  int pop3_max_failure_num{};
  int pop3_max_access_freq{};
  int pop3_max_cur_access{};
  bool pop3_log_session{};
  int pop3_agent_run_interval{};
  bool pop3_use_ssl{};
  int pop3_max_cmdnum_before_auth{};
  int pop3_max_invaild_cmdnum{};
  int pop3_readcmd_timeout{};

  // AUTHCENTER
  int authcenter_port{};
  std::string authcenter_host;
  std::string authcenter_user;
  std::string authcenter_password;

  // JAVA
  std::string java_jvmlib;
  std::string java_classpath;

  // PLUGINSERVER
  std::string pluginserver_ip;
  int pluginserver_port{};
  int pluginserver_timeout{};

  // TCPSERVER
  bool tcpserver_enable{};
  std::string tcpserver_ip;
  int tcpserver_port{};
  int tcpserver_timeout{};
  std::string tcpserver_allow_ip;

  // IMAP4SERVER
  int imap4_badlogin_wait{};
  int max_imap4_threads{};
  int std_imap4_timeout{};
  int imap4_listen_size{};
  int imap4_port{};
  std::string imap4_hello_message;
  int imap4_max_access_freq{};
  int imap4_max_cur_access{};
  bool imap4_use_ssl{};
  int imap4_max_cmdnum_before_auth{};
  int imap4_max_invaild_cmdnum{};
  int imap4_readcmd_timeout{};

  // XMPP
  int xmpp_c2s_max_threads{};
  int xmpp_c2s_listen_size{};
  int xmpp_c2s_session_timeout{};
  int xmpp_c2s_timeout{};
  bool xmpp_c2s_log_session{};
  bool xmpp_c2s_enable{};

  // SMTPSERVER
  int max_smtp_threads{};
  int smtp_max_rcpts{};
  int max_mta_ops{};
  bool smtp_enable_auth{};
  bool smtp_enable_must_auth{};
  std::string smtp_noauth_ips;
  bool smtp_enable_antifakesender{};
  bool smtp_enable_samedomain_forceauth{};
  int std_smtp_timeout{};
  int smtp_listen_size{};
  int smtp_max_session_cmd_num{};
  int smtp_port{};
  int smtp_max_message_size{};
  int smtp_min_disk_space{};
  int smtp_min_virt_mem_space{};
  int smtp_max_invaild_cmdnum{};
  int smtp_readcmd_timeout{};
  bool smtp_check_mailer_domain{};
  bool smtp_allow_relay{};
  bool smtp_allow_vrfy{};
  bool smtp_allow_etrn{};
  bool smtp_disable_rset_resend{};
  bool smtp_allow_null_sender{};
  std::string smtp_default_smtp_gateways;
  std::string smtp_local_ip;
  int smtp_from_mailfrom_process{};
  int smtp_rcptfull_process{};
  std::string smtp_smart_dns_host;
  bool priority_os_dns{};
  bool smtp_dns_nomx_use_a{};
  std::string smtp_hello_message;
  int smtp_max_failure_num{};
  int smtp_max_access_freq{};
  int smtp_max_cur_access{};
  bool smtp_log_session{};
  bool smtp_enable_nobody{};
  bool smtp_use_ssl{};
  bool smtp_enable_smart_spam_ip{};
  bool smtp_notallow_send_same{};
  std::string smtp_send_same_control;

  // LOCALMAIL
  int lmail_threads{};

  // ANTIVIRUS
  int av_freshdb_checks{};
  int av_freshdb_maxattempts{};
  std::string av_freshdb_databasemirror;
  std::string av_freshdb_dnsdatabaseinfo;
  bool av_enable{};
  std::string av_virusbox;
  bool av_enable_in_same_domain{};
  bool av_enable_sendmail{};
  bool av_enable_clamav_log{};
  int av_max_size{};

  // QUEUESERVER
  int que_arena_scan_interval{};
  int que_fs_dirs_x_level{};

  // ANTISPAM
  std::string rbl;
  std::string rwl;
  bool perform_reverse_dns_lookup{};
  bool verify_helo_domain{};
  bool enable_rbl{};
  bool enable_rwl{};

  // AS
  bool as_enable{};
  bool as_enable_in_same_domain{};
  bool as_enable_intent{};
  bool as_enable_greylist{};
  int as_greylist_block_time{};
  int as_greylist_timeout_time{};
  float as_spam_value{};
  float as_mark_value{};
  std::string as_mark_prefix;
  std::string as_spam_prefix;
  float as_delete_value{};
  std::string as_spambox;
  bool as_sa_enable{};
  std::string as_sa_upgrade_url;
  int as_sa_upgrade_interval{};
  bool as_enable_sendmail{};
  bool as_disable_in_system{};
  int as_max_size{};
  int as_sa_max_threads{};
  int as_sa_port{};
  std::string as_sa_server;
  bool as_source_analysis_enable{};
  bool as_source_analysis_agreeptr{};
  float as_source_analysis_score{};
  float as_source_analysis_mxnotexist{};
  float as_source_analysis_mailfromformaterror{};
  float as_source_analysis_doubtrdomain_addscore{};
  int as_source_analysis_rdomainmatchclass{};
  float as_misc_rcptnotmatch{};
  float as_misc_sendself{};
  bool as_enable_theme{};
  bool as_enable_qzspamcheck{};
  std::string as_qzspamcheck_server;
  int as_qzspamcheck_port{};
  bool as_spamfilter_enable{};
  bool as_bayes_enable{};
  bool as_bayes_autolearn_enable{};
  bool as_wlc_enable{};
  float as_bayes_00{};
  float as_bayes_05{};
  float as_bayes_20{};
  float as_bayes_40{};
  float as_bayes_50{};
  float as_bayes_60{};
  float as_bayes_80{};
  float as_bayes_95{};
  float as_bayes_99{};
  bool as_commtouch_enable{};
  std::string as_commtouch_server;
  std::string as_commtouch_host_ip;
  int as_commtouch_port{};
  int as_commtouch_timeout{};
  std::string as_commtouch_spam_flag_1;
  float as_commtouch_spam_score_1{};
  std::string as_commtouch_spam_flag_2;
  float as_commtouch_spam_score_2{};
  std::string as_commtouch_spam_flag_3;
  float as_commtouch_spam_score_3{};
  std::string as_commtouch_spam_flag_4;
  float as_commtouch_spam_score_4{};

  // DISTRIBUTE
  int distribute_listen_size{};
  int std_distribute_timeout{};
  int distribute_port{};
  int max_distribute_server_threads{};
  int max_distribute_client_threads{};
  bool distribute_server_enable{};
  bool distribute_client_enable{};
  bool distribute_sendmailbynodes{};
  std::string distribute_username;
  std::string distribute_password;
  std::string distribute_allow_ip;
  std::string distribute_local_ip;

  // CTRL
  int ctrl_listen_size{};
  int std_ctrl_timeout{};
  int ctrl_port{};
  int max_ctrl_threads{};
  std::string ctrl_username;
  std::string ctrl_password;
  std::string ctrl_allow_ip;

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
// Former form of the setter, for code not moved over yet.
inline void config_set_directory_ops(const ConfigDirectoryOps &ops) { config_set_directory_ops(&ops); }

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
// True when a send-failure condition's content pattern matches text.
bool config_sendfail_cond_match(const ServerConfig &config, const char *text);
// True when ip (network order) lies in one of the SMTP_NOAUTH_IPS networks.
bool config_smtp_noauth_ip(const ServerConfig &config, uint32_t ip);
