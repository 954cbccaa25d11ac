// The paged listings (queue, sessions of every service, learned spam IPs),
// queue deletion and the learned spam IP changes.
#include <cstring>
#include <string>

#include "access/imap4/imap4.h"
#include "access/pop3/pop3.h"
#include "admin/ctrl/ctrl.h"
#include "admin/ctrl/ctrl_private.h"
#include "filtering/antispam/spamip_list.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "foundation/text/strarr.h"
#include "transport/deliver/sendmail.h"
#include "transport/smtp/smtp_client.h"
#include "transport/smtpd/smtpd.h"
#include "transport/spool/spool_queue.h"

namespace {

// The getqueue kind of the messages being delivered now.
inline constexpr int kKindDelivering = 3;


struct Text {
  char *p = nullptr;
  ~Text() { Sys_x_Free(p); }
};

int list_syntax(CtrlSession &s) {
  (void)ctrl_status(s, CTRL_CODE_LIST_SYNTAX, ERR_CTRL_SYNTAX);
  return err_fail(ERR_CTRL_SYNTAX);
}

// Writes a page: head line and text, or 200 OK when there is no text.
int send_page(CtrlSession &s, char *page, int total, int start, int listed, const char *format) {
  Text text{page};
  if (str_is_empty(text.p)) return ctrl_status(s, CTRL_CODE_OK, 0);
  int rc = ctrl_textf(s, ctrl_reply::kListHead, CTRL_CODE_DATA, total, start, listed);
  if (rc == 0) rc = ctrl_textf(s, format, text.p);
  return rc;
}

// getqueue's fifth field: "To:" and "From:" items separated by ";", later
// ones replacing earlier ones.
void read_filters(const char *field, std::string *to, std::string *from) {
  StrArray items = strarr_split(field, ";");
  for (int i = 0; items && items[i]; ++i) {
    const char *item = items[i];
    if (str_ncompare_nocase(item, "To:", 3) == 0 && item[3]) *to = item + 3;
    else if (str_ncompare_nocase(item, "From:", 5) == 0 && item[5]) *from = item + 5;
  }
  strarr_free(items);
}

SpoolQueue *queue() { return spool_queue_global(); }

// A queue kind of the listing and deletion: mess or rsnd.
bool spool_list_kind(int kind) { return kind == SPOOL_LIST_MESS || kind == SPOOL_LIST_RSND; }

// Applies change to each address of the ";"-separated field, then saves the
// list once. 0, or the first failure's code (the other addresses still count).
int change_spam_ips(const char *field, int (*change)(SpamIpList *, const char *, bool)) {
  SpamIpList *list = spamip_list_global();
  StrArray items = strarr_split(field, ";");
  if (!items) return err_fail(ERR_MEMORY);
  int rc = 0;
  int changed = 0;
  for (int i = 0; items[i]; ++i) {
    int one = change(list, items[i], false);
    if (one == 0) ++changed;
    else if (rc == 0) rc = one;
  }
  strarr_free(items);
  if (changed > 0) {
    int saved = spamip_list_save(list);
    if (saved != 0) {
      log_module(LOG_MOD_CTRL, 0, LOG_ERROR, 20015, "spam IP list not saved: %s", err_text(saved));
      if (rc == 0) rc = saved;
    }
  }
  return rc;
}

int spam_ip_command(CtrlSession &s, char **fields, int count,
                    int (*change)(SpamIpList *, const char *, bool)) {
  // Without the field there is nothing to change.
  if (count < 2) return ctrl_text(s, ctrl_reply::kOk);
  int rc = change_spam_ips(fields[1], change);
  if (rc != 0) {
    ctrl_log(LOG_MESSAGE, 20015, "[%s] %s: %s", s.peer.c_str(), fields[0], err_text(rc));
    return ctrl_text(s, ctrl_reply::kFail);
  }
  return ctrl_text(s, ctrl_reply::kOk);
}

char *spam_ip_page(int start, int *count, int *total) {
  return spamip_list_page(spamip_list_global(), start, count, total);
}

char *xmpp_sessions(int start, int *count, int *total) {
  const CtrlOps &ops = ctrl_ops();
  if (!ops.xmpp_session_list) return nullptr;  // no XMPP service in this build
  return ops.xmpp_session_list(start, count, total);
}

}  // namespace

int ctrl_list_reply(CtrlSession &s, char **fields, int count, CtrlLister lister) {
  int start = 0, wanted = 0;
  if (count < 3 || !ctrl_parse_count(fields[1], &start) || !ctrl_parse_count(fields[2], &wanted))
    return list_syntax(s);
  int total = 0;
  char *page = lister(start, &wanted, &total);
  return send_page(s, page, total, start, wanted, ctrl_reply::kListPage);
}

// getqueue TAB kind TAB start TAB count [TAB To:re;From:re]
int ctrl_cmd_getqueue(CtrlSession &s, char **fields, int count) {
  int kind = 0, start = 0, wanted = 0;
  if (count < 4 || !ctrl_parse_count(fields[1], &kind) || !ctrl_parse_count(fields[2], &start) ||
      !ctrl_parse_count(fields[3], &wanted))
    return list_syntax(s);
  int total = 0;
  char *page = nullptr;
  if (kind == kKindDelivering) {
    page = sendmail_track_list(start, &wanted, &total);
  } else if (spool_list_kind(kind)) {
    std::string to, from;
    if (count >= 5) read_filters(fields[4], &to, &from);
    page = spool_queue_list(queue(), kind, start, &wanted, &total,
                            to.empty() ? nullptr : to.c_str(),
                            from.empty() ? nullptr : from.c_str());
  } else {
    return list_syntax(s);
  }
  return send_page(s, page, total, start, wanted, ctrl_reply::kListPage);
}

// deletequeue TAB kind TAB (Message-ID|To|From):value
int ctrl_cmd_deletequeue(CtrlSession &s, char **fields, int count) {
  int kind = 0;
  const char *colon = count >= 3 ? strchr(fields[2], ':') : nullptr;
  if (!colon || !ctrl_parse_count(fields[1], &kind) || !spool_list_kind(kind) || !colon[1])
    return ctrl_text(s, ctrl_reply::kFail);
  std::string field(fields[2], size_t(colon - fields[2]));
  const char *value = colon + 1;
  int deleted = 0;
  if (str_compare_nocase(field.c_str(), "Message-ID") == 0) {
    // Only a name the queue lists: a path or a pattern never names a file.
    deleted = spool_queue_delete_entry(queue(), kind, value, nullptr, nullptr);
  } else if (str_compare_nocase(field.c_str(), "To") == 0) {
    deleted = spool_queue_delete_entry(queue(), kind, nullptr, value, nullptr);
  } else if (str_compare_nocase(field.c_str(), "From") == 0) {
    deleted = spool_queue_delete_entry(queue(), kind, nullptr, nullptr, value);
  } else {
    return ctrl_text(s, ctrl_reply::kFail);
  }
  ctrl_log(LOG_MESSAGE, 20016, "[%s] deletequeue %d %s: %s", s.peer.c_str(), kind, fields[2],
           deleted > 0 ? "deleted" : "nothing deleted");
  return ctrl_text(s, deleted > 0 ? ctrl_reply::kOk : ctrl_reply::kFail);
}

// getsmartspamip TAB start TAB count
int ctrl_cmd_getsmartspamip(CtrlSession &s, char **fields, int count) {
  int start = 0, wanted = 0;
  if (count < 3 || !ctrl_parse_count(fields[1], &start) || !ctrl_parse_count(fields[2], &wanted))
    return list_syntax(s);
  int total = 0;
  char *page = spam_ip_page(start, &wanted, &total);
  return send_page(s, page, total, start, wanted, ctrl_reply::kTextPage);
}

// addsmartspamip TAB ip;ip...
int ctrl_cmd_addsmartspamip(CtrlSession &s, char **fields, int count) {
  return spam_ip_command(s, fields, count, spamip_add_text);
}

// delsmartspamip TAB ip;ip...
int ctrl_cmd_delsmartspamip(CtrlSession &s, char **fields, int count) {
  return spam_ip_command(s, fields, count, spamip_remove_text);
}

// getsmtpsessionqueue TAB start TAB count
int ctrl_cmd_getsmtpsessionqueue(CtrlSession &s, char **fields, int count) {
  return ctrl_list_reply(s, fields, count, smtpd_session_list_text);
}

// getpop3sessionqueue TAB start TAB count
int ctrl_cmd_getpop3sessionqueue(CtrlSession &s, char **fields, int count) {
  return ctrl_list_reply(s, fields, count, pop3_session_list_text);
}

// getimap4sessionqueue TAB start TAB count
int ctrl_cmd_getimap4sessionqueue(CtrlSession &s, char **fields, int count) {
  return ctrl_list_reply(s, fields, count, imap4_session_list_text);
}

// getsendmailsessionqueue TAB start TAB count
int ctrl_cmd_getsendmailsessionqueue(CtrlSession &s, char **fields, int count) {
  return ctrl_list_reply(s, fields, count, smtp_channel_list_text);
}

// getxmppc2ssession TAB start TAB count
int ctrl_cmd_getxmppc2ssession(CtrlSession &s, char **fields, int count) {
  return ctrl_list_reply(s, fields, count, xmpp_sessions);
}
