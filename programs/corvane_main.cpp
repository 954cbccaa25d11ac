// The corvane program: links every layer and tells the core which module
// functions run at each step of the start-up (core/server_steps.h), then
// hands over to the service host.
//
// To add a module, put its start (and stop) function in its step's line
// below; the table is in start-up order and a step left as nullptr is
// skipped.
#include "access/imap4/imap4.h"
#include "admin/ctrl/ctrl.h"
#include "access/mail/mailfile_rewrite.h"
#include "admin/plugin/plugin.h"
#include "admin/plugin/tcpserver.h"
#include "admin/distribute/distribute.h"
#include "access/pop3/pop3.h"
#include "access/pop3agent/pop3agent.h"
#include "transport/mailstore/mailstore.h"
#include "core/account.h"
#include "core/addrbook.h"
#include "core/alias.h"
#include "core/cac.h"
#include "core/custom_message.h"
#include "core/domain.h"
#include "core/mailbox.h"
#include "core/netctl.h"
#include "core/organization.h"
#include "core/path_root.h"
#include "core/server.h"
#include "core/server_steps.h"
#include "core/server_config.h"
#include "core/server_refresh.h"
#include "core/service_host.h"
#include "transport/smtpd/smtpd.h"
#include "core/sslcert.h"
#include "core/user.h"
#include "filtering/bayes/bayes.h"
#include "filtering/antispam/antispam_ops.h"
#include "filtering/classifiers/commtouch.h"
#include "filtering/classifiers/qzspamcheck.h"
#include "filtering/classifiers/sa_client.h"
#include "filtering/classifiers/sa_rules.h"
#include "core/vdomain.h"
#include "filtering/antispam/antispam_check.h"
#include "filtering/antispam/antispam_engine.h"
#include "filtering/antispam/antispam_smtp.h"
#include "filtering/antispam/contentrbl.h"
#include "filtering/antispam/intent.h"
#include "filtering/antispam/scorelists.h"
#include "filtering/antispam/source_analysis.h"
#include "filtering/antivirus/av_engine.h"
#include "filtering/antivirus/avdb_update.h"
#include "filtering/rules/filter_antispam.h"
#include "filtering/rules/filter_engine.h"
#include "filtering/rules/filter_hooks.h"
#include "foundation/sys/net.h"
#include "foundation/text/path_spool.h"
#include "foundation/text/str.h"
#include "transport/bounce/bounce.h"
#include "transport/bounce/bounce_notice.h"
#include "transport/deliver/deliver.h"
#include "transport/deliver/deliver_quota.h"
#include "transport/spool/queue_module.h"
#include "transport/deliver/sendmail.h"
#include "transport/dns/dns.h"
#include "transport/dns/dns_cache.h"
#include "transport/dnsbl/dnsbl.h"
#include "transport/smtp/mx_list.h"
#include "transport/localmail/localmail.h"
#include "transport/archive/archive.h"
#include "xmpp/c2s/c2s.h"

namespace {

// The outside classifiers and the Bayesian store, as the spam check asks
// them: each answers true when it gave a score.
bool spam_qzspamcheck(const std::string &request, float *score, std::string *text) {
  *score = qzspamcheck_query(request.c_str(), text);
  return true;
}
bool spam_sa_check(const char *path, float *score, std::string *reply) {
  *reply = sa_check(path);
  if (reply->empty()) return false;
  *score = sa_reply_score(*reply, nullptr);
  return true;
}
bool spam_commtouch(const char *path, const char *sender, const char *client_ip, float *score) {
  return commtouch_classify(path, sender, client_ip, score) == 0;
}
bool spam_bayes(SpoolMessage *message, MailFile **, float *score) {
  return bayes_score_mail(message->path, message->layout, score) == 0;
}
// The spam and white-list rule files go to the filters' two lists.
bool spam_rules_load(AntispamRuleFile kind, const char *path) {
  switch (kind) {
    case ANTISPAM_RULES_SPAM: return filter_antispam_load(FILTER_ANTISPAM_SPAM, path);
    case ANTISPAM_RULES_WHITE: return filter_antispam_load(FILTER_ANTISPAM_WHITE, path);
    default: return false;
  }
}

const AntispamOps kSpamClassifiers = {.rules_load = spam_rules_load,
                                      .white_rules_match = filter_antispam_white_match,
                                      .spam_rules_score = filter_antispam_spam_score,
                                      .pattern_parse = filter_antispam_pattern_parse,
                                      .pattern_match = filter_antispam_pattern_match,
                                      .pattern_free = filter_antispam_pattern_free,
                                      .qzspamcheck_query = spam_qzspamcheck,
                                      .sa_check = spam_sa_check,
                                      .commtouch_classify = spam_commtouch,
                                      .bayes_score = spam_bayes};

// What the control server asks of the XMPP service and the Bayesian store.
const CtrlOps kCtrl = {.xmpp_session_list = session_table_list, .bayes_learn = bayes_learn,
                       .bayes_info = bayes_info};

// The virus scanner, the Bayesian word store and the SA client threads
// (with AS_SA_ENABLE), before the delivery threads and the control server.
int filter_stores_start() {
  (void)av_module_start();
  (void)bayes_setup();
  return sa_module_start();
}
void filter_stores_stop() {
  sa_clients_stop();
  bayes_close();
  av_module_stop();
}

const ServerStepHook kSteps[] = {
    // server_setup
    {SERVER_STEP_MAIL_STORE, nullptr, nullptr},
    {SERVER_STEP_DOMAINS, domain_table_setup, nullptr},
    {SERVER_STEP_DOMAIN_LISTS, domain_lists_setup, nullptr},
    {SERVER_STEP_VIRTUAL_DOMAINS, vdomain_map_setup, nullptr},
    {SERVER_STEP_ALIASES, alias_list_setup, nullptr},
    {SERVER_STEP_ADDRESS_BOOK, addrbook_setup, nullptr},
    {SERVER_STEP_ORGANIZATION, organization_setup, nullptr},
    {SERVER_STEP_ACCOUNT_CACHE, account_cache_start, account_cache_stop},
    {SERVER_STEP_DNS_CACHE, dns_cache_setup, nullptr},
    {SERVER_STEP_LOCAL_IP, nullptr, nullptr},
    {SERVER_STEP_ANTISPAM, antispam_init, nullptr},
    {SERVER_STEP_GREYLIST, antispam_smtp_greylist_setup, antispam_smtp_greylist_stop},
    {SERVER_STEP_CONTENT_RBL, contentrbl_setup, nullptr},
    {SERVER_STEP_INTENT, intent_setup, nullptr},
    {SERVER_STEP_MONITOR_DUPS, filter_monitor_dups_setup, nullptr},
    {SERVER_STEP_SSL, sslcert_step, nullptr},
    {SERVER_STEP_CUSTOM_MESSAGES, custom_message_setup, nullptr},
    {SERVER_STEP_BLACKLIST, scorelists_setup_blacklist, nullptr},
    {SERVER_STEP_WHITELIST, scorelists_setup_whitelist, nullptr},
    {SERVER_STEP_SPAM_IP_LIST, antispam_smtp_spam_ip_setup, nullptr},
    {SERVER_STEP_NETCTRL_SMTP, netctl_setup_smtp, netctl_stop_smtp},
    {SERVER_STEP_NETCTRL_POP3, netctl_setup_pop3, netctl_stop_pop3},
    {SERVER_STEP_NETCTRL_SENDMAIL, netctl_setup_sendmail, netctl_stop_sendmail},
    {SERVER_STEP_NETCTRL_IMAP4, netctl_setup_imap4, netctl_stop_imap4},
    {SERVER_STEP_VIRUS_DIRS, av_dirs_setup, nullptr},
    {SERVER_STEP_DISTRIBUTE_QUEUE, distribute_setup, nullptr},
    {SERVER_STEP_ARCHIVE, archive_setup, nullptr},
    // server_main
    {SERVER_STEP_DNS_CLEANER, dns_cache_cleaner_start, nullptr},
    {SERVER_STEP_REFRESH, server_refresh_start, server_refresh_stop},
    {SERVER_STEP_CAFC, cac_setup, cac_stop},
    {SERVER_STEP_TCPSERVER, tcpserver_service_start, tcpserver_service_stop},
    {SERVER_STEP_QUEUE, queue_module_start, queue_module_stop},
    {SERVER_STEP_PORT_CHECK, server_check_ports, nullptr},
    {SERVER_STEP_POP3, pop3_module_start, pop3_module_stop},
    {SERVER_STEP_XMPP, xmpp_module_start, xmpp_module_stop},
    {SERVER_STEP_SMTP, smtp_module_start, smtp_module_stop},
    {SERVER_STEP_IMAP4, imap4_module_start, imap4_module_stop},
    {SERVER_STEP_LOCALMAIL, localmail_module_start, localmail_module_stop},
    {SERVER_STEP_POP3AGENT, pop3agent_module_start, pop3agent_module_stop},
    {SERVER_STEP_ANTIVIRUS, filter_stores_start, filter_stores_stop},
    {SERVER_STEP_PLUGIN, plugin_service_start, plugin_service_stop},
    {SERVER_STEP_SENDMAIL, sendmail_module_start, sendmail_module_stop},
    {SERVER_STEP_DISTRIBUTE_SERVER, distribute_server_start, distribute_server_stop},
    {SERVER_STEP_DISTRIBUTE_CLIENT, distribute_client_start, distribute_client_stop},
    {SERVER_STEP_CTRL, ctrl_module_start, ctrl_module_stop},
    {SERVER_STEP_UPDATE, server_update_start, server_update_stop},
};

// The mailbox-space notices take the administrator's templates.
const DeliverQuotaOps kNoticeOps = {bounce_notice_quota_alert};

// What the mailbox store tells and asks: the tcpserver notice of each
// stored or deleted message, and the remote mail store of cluster accounts.
const MailboxStoreOps kStoreOps = {.tcpserver_push_call = tcpserver_notice,
                                   .remote_add = mailstore_add_by_name};

// Plugin actions of the filters go to the plugin server.
const FilterOps kFilterOps = {plugin_call, nullptr};

// What the SMTP server asks the anti-spam lists.
const SmtpScreenOps kSmtpScreen = {
    .ip_whitelisted = scorelists_ip_whitelisted,
    .ip_blacklisted = scorelists_ip_blacklisted,
    .helo_blacklisted = scorelists_helo_blacklisted,
    .ip_smart_spam = antispam_smtp_spam_ip_listed,
    .smart_spam_add = antispam_smtp_spam_ip_add,
    .greylist_pass = antispam_smtp_greylist_pass,
};

// The DNS questions of the SMTP server, the SMTP client's MX look-ups and
// the DNS lists go to the server's own resolver.
const SmtpDnsOps kSmtpDns = {dns_domain_has_host};
const MxListOps kMxLookups = {dns_lookup_mx_text, dns_lookup_a_text};
const DnsblOps kDnsLists = {dns_lookup_a_text, dns_query_mx, dns_query_configured};

// What the refresh and update threads ask of the modules: the pools take
// their new sizes, the XMPP rosters take the public address book again when
// it changes, and the anti-spam files are reloaded too.
const ServerRefreshOps kUpdates = {
    .resize_smtp_pool = smtp_module_resize_pool,
    .resize_pop3_pool = pop3_module_resize_pool,
    .resize_imap4_pool = imap4_module_resize_pool,
    .address_book_reloaded = xmpp_public_roster_reload,
    .reload_spam_lists = antispam_reload_all,
    .antispam_rule_download = antispam_rules_download,
    .virus_database_update = avdb_update_thread_action,
};

// The spam check of local delivery.
int delivery_spam_check(BufFile *file, const char *output_path, float *score,
                        SpoolMessage *message, char **description) {
  std::string text;
  int rc = antispam_check_mail(file, output_path, score, message, &text);
  if (description) *description = text.empty() ? nullptr : str_dup(text.c_str());
  return rc;
}

// The source analysis asks the server's own resolver.
const SourceAnalysisOps kSourceDns = {dns_lookup_a_text, dns_query_mx, dns_query_configured,
                                      source_analysis_tcp_connect};

}  // namespace

int main(int argc, char **argv) {
  path_spool_set_root_source(path_root_source);
  const ConfigDirectoryOps directory_ops{domain_is_hosted, user_exists_by_address};
  config_set_directory_ops(&directory_ops);
  // User look-ups also find the users other nodes announced.
  UserDirectoryOps user_ops = user_directory_ops();
  user_ops.node_user_find = distribute_node_user_find;
  user_ops.node_users_list = distribute_node_users_list;
  user_set_directory_ops(&user_ops);
  deliver_quota_set_ops(&kNoticeOps);
  mailbox_store_set_ops(&kStoreOps);
  filter_set_ops(&kFilterOps);
  // A group's mailbox queues its members' copies as new spool files.
  mailbox_set_copy_submitter(spool_submit_file);
  // Failed deliveries are reported to their senders.
  SendmailOps sendmail_hooks{};
  bounce_fill_sendmail_hooks(&sendmail_hooks);
  // The mail filters: approval, send and receive rules, monitors.
  filter_fill_sendmail_ops(&sendmail_hooks);
  // Recipients hosted on other nodes wait in the distribute queue.
  sendmail_hooks.distribute_recipient = distribute_enqueue_for_recipient;
  // With DISTRIBUTE_SENDMAILBYNODES failed remote sends go to the first node.
  sendmail_hooks.distribute_first_node = distribute_enqueue_first_node;
  sendmail_set_ops(&sendmail_hooks);
  DeliverOps deliver_hooks{};
  bounce_fill_deliver_hooks(&deliver_hooks);
  deliver_hooks.archive_for_recipients = archive_local_delivery;
  deliver_hooks.virus_scan = av_scan_file;
  deliver_hooks.archive_outgoing = archive_outgoing_delivery;
  deliver_hooks.pop3agent_moveto = pop3agent_find_moveto;
  deliver_hooks.spam_check = delivery_spam_check;
  filter_fill_deliver_ops(&deliver_hooks);
  // Each stored message is announced to its logged-in XMPP user.
  deliver_hooks.xmpp_headline = xmpp_headline_for_user;
  deliver_set_ops(&deliver_hooks);
  // Footers kept on queued mail are written into it when it is first taken.
  spool_queue_set_footer_hook(mailfile_spool_footer_copy);
  // Failure reports quote a message without its attachment bodies.
  const BounceOps bounce_ops{mailfile_write_without_attachments};
  bounce_set_ops(&bounce_ops);
  // Cluster accounts keep their mailboxes on the remote mail store.
  const Pop3RemoteStoreOps remote_store{mailstore_list_inbox, mailstore_fetch_for_account,
                                        mailstore_delete_for_account};
  pop3_set_remote_store_ops(&remote_store);
  smtpd_set_screen_ops(&kSmtpScreen);
  // Host names resolve through the server's own resolver (SMTP_SMART_DNS_HOST).
  net_set_dns_lookup(dns_lookup_a_text_hook);
  smtpd_set_dns_ops(&kSmtpDns);
  mx_list_set_ops(&kMxLookups);
  dnsbl_set_ops(&kDnsLists);
  scorelists_install();
  source_analysis_set_ops(&kSourceDns);
  server_refresh_set_ops(&kUpdates);
  antispam_set_ops(&kSpamClassifiers);
  ctrl_set_ops(&kCtrl);
  server_steps_install(kSteps, int(sizeof kSteps / sizeof kSteps[0]));
  return service_host_main(argc, argv);
}
