// The directory operations the ESMTP server uses by default: the domain
// table and the account lookup of the core.
#include <cstring>

#include "core/domain.h"
#include "core/mail_preamble.h"
#include "core/mailbox.h"
#include "core/server_config.h"
#include "core/safe_name.h"
#include "core/user.h"
#include "foundation/sys/file.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/temp_file.h"
#include "foundation/text/str.h"
#include "foundation/sys/sys_x_sock.h"
#include "transport/deliver/deliver_quota.h"
#include "transport/smtpd/smtpd_private.h"
#include "transport/smtpd/smtpd_reply.h"

namespace {

// Answers questions about domains and accounts from the domain table and the user store; the
// functions are reached through the operation table built at the end. account_find copies what it
// learns about a user into an SmtpAccount, and the later account operations take that copy and
// look the user up again by its names. A UserInfo that was found is freed before the function that
// looked it up returns, so nothing handed out may point into it. Limits and the sent copy depend
// on the account's home folder as well as on its record.
bool default_domain(char *buffer, size_t size) {
  const DomainRecord *record = domain_table_default(domain_table());
  if (!record || record->is_system) return false;
  Sys_x_Snprintf(buffer, size, "%s", record->name.c_str());
  return true;
}

// The record's own name stands in when no separate HELO name is set. On false the buffer is left
// as it was.
bool domain_helo(const char *domain, char *buffer, size_t size) {
  std::shared_ptr<const DomainRecord> record = domain_table_hold(domain_table(), domain);
  if (!record) return false;
  Sys_x_Snprintf(buffer, size, "%s",
                 record->helo_domain.empty() ? record->name.c_str() : record->helo_domain.c_str());
  return true;
}

// Three answers: -1 for a domain not in the table, 1 for state 1, and 0 for a known domain in
// another state, so a plain truth test would take an unknown domain for an active one.
int domain_state(const char *domain) {
  std::shared_ptr<const DomainRecord> record = domain_table_hold(domain_table(), domain);
  if (!record) return -1;
  return record->state == 1 ? 1 : 0;
}

// The mailbox counts as full when a message no longer fits (at RCPT its
// size is not known yet).
bool mailbox_full(const UserInfo *info) { return deliver_quota_alert(info, 0, false, nullptr, nullptr) != 0; }

// Both names must pass safe_name_ok before they reach the lookup. Only a record of kind
// USER_KIND_ACCOUNT fills *account; on false the caller's struct is untouched.
bool account_find(const char *user, const char *domain, SmtpAccount *account) {
  if (!safe_name_ok(user) || !safe_name_ok(domain)) return false;
  UserInfo *info = user_lookup(domain, user, USER_LOOKUP_ALL);
  if (!info) return false;
  bool real = info->kind == USER_KIND_ACCOUNT;
  if (real) {
    *account = SmtpAccount{};
    // The record's own spelling wins over what the client typed, and the asked name serves only
    // when the record has none. Later lookups use these copies.
    Sys_x_Snprintf(account->user, sizeof account->user, "%s",
                   info->username ? info->username : user);
    Sys_x_Snprintf(account->domain, sizeof account->domain, "%s",
                   info->domain ? info->domain : domain);
    Sys_x_Snprintf(account->usertype, sizeof account->usertype, "%s",
                   info->usertype ? info->usertype : "U");
    account->enabled = info->enable && info->enable_smtp;
    account->expired = user_account_expired(info);
    // An alias that was resolved counts as held elsewhere too, and the mailbox_full test below is
    // then skipped.
    account->held_elsewhere = info->on_other_node || info->alias_resolved;
    account->save_sent = info->save_client_sentmail;
    account->max_send_size = info->max_sendmail_size;
    // A missing or empty network list means no restriction, which lets account_ip_allowed answer
    // without a second lookup.
    account->bind_ok_any = !info->bindnetwork || !info->bindnetwork[0];
    account->mailbox_full = !account->held_elsewhere && mailbox_full(info);
  }
  user_info_free(info);
  return real;
}

// True says only that the domain is known and the account's file exists; the file is not opened,
// and whether a lookup works is not tested here.
bool account_unreadable(const char *user, const char *domain) {
  if (!safe_name_ok(user) || !safe_name_ok(domain)) return false;
  std::shared_ptr<const DomainRecord> record = domain_table_hold(domain_table(), domain);
  if (!record) return false;
  // Only stat calls: this must answer when no descriptor is left.
  std::string home;
  if (user_home_path_by_name(record->name.c_str(), user, &home, true) != 0) return false;
  // The file name is appended without a separator, so the home path has to end in one.
  return Sys_x_FileExists((home + "account.xml").c_str());
}

// When a restriction exists but the user can no longer be looked up, the address is refused.
bool account_ip_allowed(const SmtpAccount *account, const char *ip) {
  if (account->bind_ok_any) return true;
  UserInfo *info = user_lookup(account->domain, account->user, USER_LOOKUP_ALL);
  if (!info) return false;
  bool allowed = user_bindnetwork_allows(info, Sys_x_InetAddr(ip));
  user_info_free(info);
  return allowed;
}

// Tries the user's rate, then the domain's rate, then the domain's daily count. The first one
// exceeded fills reply and returns 1; a return of 0 leaves reply unwritten.
int sender_limits(const SmtpAccount *account, char *reply, size_t size) {
  UserInfo *info = user_lookup(account->domain, account->user, USER_LOOKUP_ALL);
  std::string home;
  // Both the count and the period must be above zero for the user limit to apply: a count of 100
  // with a period of 0 means no limit.
  if (info && info->sendmail_freq_count > 0 && info->sendmail_freq_seconds > 0 &&
      user_home_path(info, &home, true) == 0) {
    int current = mailbox_sendmail_freq_check(home.c_str(), info->sendmail_freq_count,
                                              info->sendmail_freq_seconds,
                                              Sys_x_NowMs() / 1000);
    if (current > 0) {
      Sys_x_Snprintf(reply, size, smtp_reply::kUserFreq, int(info->sendmail_freq_count),
                     int(info->sendmail_freq_seconds));
      log_module(LOG_MOD_SMTP, 0, LOG_MESSAGE, 0,
                 "%s@%s send mail too many by user control, allowed(%d/%d),current(%u)",
                 account->user, account->domain, int(info->sendmail_freq_count),
                 int(info->sendmail_freq_seconds), unsigned(current));
      // Freed only here because the reply and the log line above still read the limits from info.
      user_info_free(info);
      return 1;
    }
  }
  user_info_free(info);
  std::shared_ptr<const DomainRecord> record = domain_table_hold(domain_table(), account->domain);
  if (!record) return 0;
  int current = domain_freq_check(record.get());
  if (current > 0) {
    Sys_x_Snprintf(reply, size, smtp_reply::kDomainFreq,
                   record->freq_count, record->freq_seconds);
    log_module(LOG_MOD_SMTP, 0, LOG_MESSAGE, 0,
               "%s@%s send mail too many by domain control, allowed(%d/%d),current(%u)",
               account->user, account->domain, record->freq_count, record->freq_seconds,
               unsigned(current));
    return 1;
  }
  current = domain_daymails_check(record.get());
  if (current > 0) {
    Sys_x_Snprintf(reply, size, smtp_reply::kDayMails, record->daymails);
    log_module(LOG_MOD_SMTP, 0, LOG_MESSAGE, 0,
               "%s@%s send mail too many by daymails, allowed(%d),current(%u)", account->user,
               account->domain, record->daymails, unsigned(current));
    return 1;
  }
  return 0;
}

// Builds a temp file from a fresh preamble and the bytes of path from offset to the end, then lets
// the store move it into the "send" folder. Returns 0 or an error code.
int save_sent(const SmtpAccount *account, const char *path, int64_t offset) {
  UserInfo *info = user_lookup(account->domain, account->user, USER_LOOKUP_ALL);
  if (!info) return ERR_USER_NOT_LOCAL;
  std::string home;
  int rc = user_home_path(info, &home, true);
  char temp[260];
  // Without a temp name the block below is skipped, so its delete never runs on an unfilled
  // buffer.
  if (rc == 0 && !temp_file_path(temp, sizeof temp)) rc = ERR_FILE_CREATE;
  if (rc == 0) {
    BufFile *in = Sys_x_OpenRead(path);
    BufFile *out = Sys_x_OpenWrite(temp, 0, 1);
    // Numbered by the store as it renames the copy into the folder.
    MessagePreamble preamble;
    mail_preamble_format(&preamble, 0, nullptr);
    // The stored copy is made durable before the store renames it in.
    rc = in && out && Sys_x_Write(out, &preamble, MAIL_PREAMBLE_SIZE) == MAIL_PREAMBLE_SIZE &&
                 file_append_range(out, in, offset, -1) >= 0 && Sys_x_Flush(out) == 0
             ? 0
             : ERR_FILE_WRITE;
    // Both files are closed before the store gets the temp file by name.
    Sys_x_Close(in);
    Sys_x_Close(out);
    if (rc == 0)
      rc = mailbox_store_message(info->username, info->domain, home.c_str(), nullptr, temp,
                                 "send", nullptr);
    // After a success the store has renamed the temp file away, so only a failure leaves one to
    // delete.
    if (rc != 0) (void)Sys_x_DeleteFile(temp);
  }
  user_info_free(info);
  return rc;
}

// An empty footer comes back as null. The others are fresh copies that the caller must free, and
// on false neither pointer is set.
bool domain_footers(const char *domain, char **plain, char **html) {
  std::shared_ptr<const DomainRecord> record = domain_table_hold(domain_table(), domain);
  if (!record) return false;
  *plain = record->txt_footer.empty() ? nullptr : str_dup(record->txt_footer.c_str());
  *html = record->html_footer.empty() ? nullptr : str_dup(record->html_footer.c_str());
  return true;
}

}  // namespace

const SmtpDirectoryOps &smtpd_directory_core_ops() {
  // The entries are matched by position, so their order must follow the fields of
  // SmtpDirectoryOps.
  static const SmtpDirectoryOps ops{default_domain,     domain_helo,   domain_state,
                                    account_find,       account_ip_allowed, sender_limits,
                                    save_sent,          domain_footers, account_unreadable};
  return ops;
}
