// Local delivery of one message to one account.
#include "transport/deliver/deliver.h"

#include "core/group.h"
#include "core/mail_preamble.h"
#include "core/mailbox.h"
#include "core/maildir.h"
#include "core/server_config.h"
#include "core/user.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/mime_words.h"
#include "foundation/text/str.h"
#include "foundation/text/strarr.h"
#include "transport/spool/addr.h"
#include "transport/spool/msghdr.h"
#include "transport/deliver/deliver_quota.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

DeliverOps g_hooks{};

struct SysFree {
  void operator()(char *p) const { Sys_x_Free(p); }
};
using Text = std::unique_ptr<char, SysFree>;


// The Return-Path line for a message without one.
std::string return_path(SpoolMessage *m) {
  int n = strarr_count(m->senders);
  if (m->null_sender || n == 0) return "Return-Path: <>";
  const char *last = m->senders[n - 1];
  char user[ADDR_USER_SIZE], domain[ADDR_DOMAIN_SIZE];
  if (std::strchr(last, '@') && addr_split(last, user, domain) == 0) {
    std::string sender = std::string(user) + "@" + domain;
    if (!msghdr_find(m->headers, "from"))
      (void)spoolmsg_set_address_header(m, "From", sender.c_str());
    return "Return-Path: <" + sender + ">";
  }
  std::string joined = m->sender_text ? m->sender_text : "";
  if (joined.size() > 1007) joined.resize(1007);
  return "Return-Path: <" + joined + ">";
}

// The envelope sender of the copies a group hands on: the original sender
// of a message that is neither a failure report nor an alert, else the
// first envelope sender; "" for the null sender.
std::string group_copy_sender(const SpoolMessage *m) {
  if (m->null_sender) return "";
  Text commit(spoolmsg_header_value(m, "X-QZ-CommitType"));
  bool report = m->source == SPOOL_SOURCE_ERRORMESSAGE ||
                (commit && (!str_compare_nocase(commit.get(), "ErrorResponse") ||
                            !str_compare_nocase(commit.get(), "AlertMessage")));
  if (!report && g_hooks.bounce_original_sender) {
    Text original(g_hooks.bounce_original_sender(m));
    if (original && *original) return original.get();
  }
  return strarr_count(m->senders) > 0 ? m->senders[0] : "";
}

// The virus check applies to every message but one that is not remote
// and comes from the account's own domain while AV_ENABLE_IN_SAME_DOMAIN is
// off.
int scan_for_viruses(const ServerConfig &cfg, const SpoolMessage *m, const UserInfo *user) {
  if (cfg.av.enable_in_same_domain || m->source == SPOOL_SOURCE_REMOTE) return 1;
  if (strarr_count(m->senders) == 0) return 1;
  char user_part[ADDR_USER_SIZE], domain[ADDR_DOMAIN_SIZE];
  if (addr_split(m->senders[0], user_part, domain) != 0) return 1;
  return str_compare_nocase(domain, user->domain) != 0;
}

// The spam check applies to every message but: one that is not remote from
// the account's own domain while AS_ENABLE_IN_SAME_DOMAIN is off; one
// white-listed by the system or the account; one that is not remote from a
// local account while AS_DISABLE_IN_SYSTEM is on; and any message whose
// sender is a local account other than the receiving one.
int check_for_spam(const ServerConfig &cfg, const SpoolMessage *m, const UserInfo *user,
                   bool white_listed) {
  if (white_listed) return 0;
  if (strarr_count(m->senders) == 0) return 1;
  const char *sender = m->senders[0];
  bool remote = m->source == SPOOL_SOURCE_REMOTE;
  char user_part[ADDR_USER_SIZE], domain[ADDR_DOMAIN_SIZE];
  bool split = addr_split(sender, user_part, domain) == 0;
  if (!remote && split && !cfg.as.enable_in_same_domain &&
      str_compare_nocase(domain, user->domain) == 0)
    return 0;
  if (split && user_exists_by_address(sender)) {
    char self[512];
    user_format_address(user, self, sizeof self);
    if (str_compare_nocase(sender, self) != 0) return 0;
    if (!remote && cfg.as.disable_in_system) return 0;
  }
  return 1;
}

}  // namespace

void deliver_set_ops(const DeliverOps *hooks) { g_hooks = hooks ? *hooks : DeliverOps{}; }
const DeliverOps &deliver_ops() { return g_hooks; }

// The account's home. Records without an account file here (the "nobody"
// catch-all, accounts of the auth centre) may have no home yet, nor a
// domain directory or even a store root: what is missing is made on the
// first delivery.
static int ready_home(const UserInfo *user, std::string *home) {
  if (int rc = user_home_path(user, home, true)) return rc;
  if (!Sys_x_IsDir(home->c_str())) {
    for (size_t slash = home->find('/', 1); slash != std::string::npos;
         slash = home->find('/', slash + 1)) {
      std::string level = home->substr(0, slash);
      if (!Sys_x_IsDir(level.c_str())) (void)Sys_x_MakeDir(level.c_str());
    }
    err_clear();
  }
  return 0;
}

// A new name in the Maildir's tmp directory of home (made when missing), so
// that the stored file is written once, where it is renamed into place.
static int stored_file_path(const std::string &home, std::string *path) {
  std::string maildir = home + "Maildir";
  std::string tmp = maildir + "/tmp";
  if (!Sys_x_IsDir(tmp.c_str())) {
    if (!Sys_x_IsDir(maildir.c_str())) (void)Sys_x_MakeDir(maildir.c_str());
    (void)Sys_x_MakeDir(tmp.c_str());
  }
  return maildir_tmp_name(maildir.c_str(), path);
}

// The stored copy of message for user written to out, preamble first, and
// made durable; *content_offset (optional) gets where the message's own
// header list starts, after the preamble and the added lines, *size
// (optional) the bytes written. 0 or the error.
static int write_stored_content(const UserInfo *user, BufFile *out, SpoolMessage *message,
                                int64_t *content_offset, int64_t *size) {
  // The number is given by the mailbox store as it puts the file in place.
  MessagePreamble pre;
  mail_preamble_format(&pre, 0, nullptr);
  bool ok = Sys_x_Write(out, &pre, MAIL_PREAMBLE_SIZE) == MAIL_PREAMBLE_SIZE;
  int64_t offset = MAIL_PREAMBLE_SIZE;
  if (ok && !msghdr_find(message->headers, "return-path")) {
    char address[512];
    std::string added = return_path(message) + "\r\nDelivered-To: " +
                        user_format_address(user, address, sizeof address) + "\r\n";
    ok = Sys_x_Write(out, added.data(), int(added.size())) == int(added.size());
    offset += int64_t(added.size());
  }
  if (content_offset) *content_offset = offset;
  int rc = ok ? spoolmsg_write_content(message, out) : ERR_FILE_WRITE;
  // The stored copy must be on disk before it is put into place.
  if (rc == 0) rc = Sys_x_Flush(out);
  if (size) *size = Sys_x_FileSize(out);
  return rc;
}

// The stored file at path for user (see write_stored_content).
static int write_stored_file(const UserInfo *user, const char *path,
                             SpoolMessage *message, int64_t *content_offset,
                             int64_t *size = nullptr) {
  BufFile *out = Sys_x_OpenWrite(path, 0, 1);
  if (!out) return err_fail(ERR_FILE_CREATE, path);
  int rc = write_stored_content(user, out, message, content_offset, size);
  Sys_x_Close(out);
  if (rc != 0) {
    (void)Sys_x_DeleteFile(path);
    return err_fail(rc < 0 ? rc : ERR_FILE_WRITE, path);
  }
  return 0;
}

int mailbox_write_message(const UserInfo *user, const char *path, SpoolMessage *message) {
  std::string home;
  if (int rc = ready_home(user, &home)) return rc;
  return write_stored_file(user, path, message, nullptr);
}

int spool_copy_to_user_folder(SpoolQueue *queue, SpoolQueueItem *item, SpoolMessage *message,
                              const UserInfo *account, const char *folder,
                              std::string *stored_name) {
  (void)queue;
  (void)item;
  std::string home;
  if (int rc = user_home_path(account, &home, true)) return rc;
  std::string dir = home + "Maildir";
  for (std::string sub : {std::string(), std::string("/") + folder}) {
    std::string d = dir + sub;
    if (!Sys_x_IsDir(d.c_str())) (void)Sys_x_MakeDir(d.c_str());
  }
  char temp[SYS_MAX_PATH];
  if (Sys_x_TempFileName(temp, sizeof temp)) return err_fail(ERR_FILE_CREATE);
  int rc = mailbox_write_message(account, temp, message);
  if (rc == 0)
    rc = mailbox_store_message(account->username, account->domain, home.c_str(), nullptr, temp,
                               folder, stored_name);
  if (Sys_x_FileExists(temp)) (void)Sys_x_DeleteFile(temp);
  return rc;
}

void deliver_log_message(const SpoolMessage *m, const char *type, const char *param, int code) {
  log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, code,
             "SMTPDomain=\"%s\"\tMsgID=\"%s\"\tMessageID=\"%s\"\tFrom=\"%s\"\tRcpt=\"%s\"\t"
             "Type=\"%s\"\tParam=\"%s\"",
             m->line2, m->name, m->line3, m->sender_text ? m->sender_text : "",
             m->rcpts_joined ? m->rcpts_joined : "", type, param ? param : "");
}

// Fields: name, sender, recipient, their user and domain parts (lower
// case), client and server address, size and the source word, all taken from
// the "X-QZ" header except the recipient and the size.
void deliver_log_detail(const SpoolMessage *m, int kind, const char *rcpt, int64_t size) {
  std::string from = m->xqz_fields[4], to = rcpt;
  for (std::string *t : {&from, &to})
    for (char &c : *t) c = char(tolower(static_cast<unsigned char>(c)));
  auto user_part = [](const std::string &a) { return a.substr(0, a.find('@')); };
  auto domain_part = [](const std::string &a) {
    size_t at = a.find('@');
    return at == std::string::npos ? std::string() : a.substr(at + 1);
  };
  log_message_detail(nullptr, kind, m->name, from.c_str(), to.c_str(), user_part(from).c_str(),
                     domain_part(from).c_str(), user_part(to).c_str(), domain_part(to).c_str(),
                     m->xqz_fields[0], m->xqz_fields[2], int(size), m->xqz_fields[6], 0);
}

int sendlocalmail(int thread_index, const UserInfo *user, SpoolMessage *message,
                  SpoolQueue *queue, SpoolQueueItem *item, int log_delivery, int group_flag,
                  int system_white, int user_white, const char *folder, int run_filters) {
  auto cfg = server_config();
  char address[512];
  user_format_address(user, address, sizeof address);

  // Mail the POP3 agent fetched goes to the folder its remote account
  // names (a folder that does not exist leaves it in the inbox).
  std::string fetched_folder;
  if ((!folder || !*folder) && message->source == SPOOL_SOURCE_POP3AGENT &&
      g_hooks.pop3agent_moveto) {
    if (char *key = spoolmsg_header_value(message, "X-QZ-POP3AGENT")) {
      fetched_folder = g_hooks.pop3agent_moveto(user->domain, user->username, key);
      Sys_x_Free(key);
      if (!fetched_folder.empty()) folder = fetched_folder.c_str();
    }
  }
  // Spam and virus routing: an infected message is replaced by its notice
  // and a spam message by its marked copy, both written to output.
  int route = 0;
  float score = 0;
  char output[SYS_MAX_PATH] = "";
  // The spam check may tag the Subject of the shared header list: this
  // recipient's copy is written with it, the next recipient sees the
  // message's own subject again.
  Text own_subject;
  if (MsgHeader *subject = msghdr_find(message->headers, "Subject"))
    own_subject.reset(str_dup(subject->value));
  struct SubjectBack {
    SpoolMessage *message;
    const Text &value;
    ~SubjectBack() {
      if (value) (void)msghdr_replace(message->headers, "Subject", value.get());
    }
  } subject_back{message, own_subject};
  if (message->source != SPOOL_SOURCE_ERRORMESSAGE && (cfg->av.enable || cfg->as.enable) &&
      Sys_x_TempFileName(output, sizeof output) == 0) {
    auto routing = g_hooks.spam_virus_route ? g_hooks.spam_virus_route : deliver_spam_virus_route;
    // A white-listed message is scanned for viruses only.
    route = routing(queue, item, message, output, &score, scan_for_viruses(*cfg, message, user),
                    check_for_spam(*cfg, message, user, system_white || user_white));
    if (route == 1) folder = "virus";
    if (route == 2) folder = "spam";
  }
  // The output file goes whichever way this delivery ends.
  struct DropFile {
    const char *path;
    ~DropFile() {
      if (*path && Sys_x_FileExists(path)) (void)Sys_x_DeleteFile(path);
    }
  } output_guard{output};
  if (route == 2 && score >= cfg->as.delete_value) {
    log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 160,
               "mail(from:%s) was deleted ,because it's spam score is %f",
               message->sender_text ? message->sender_text : "", double(score));
    return 0;
  }
  if (route == 0 && run_filters && g_hooks.run_user_filters) {
    DeliverFilterContext context{queue, item, thread_index, group_flag, system_white, user_white};
    int taken = g_hooks.run_user_filters(&context, user, message, 0);
    if (taken > 0) return 0;
    // A failed action leaves the message where it would be without rules.
    if (taken < 0)
      log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 1121,
                 "filters of user(%s) failed on mail(messageid:%s): %s; stored in the inbox",
                 address, message->line3, err_text(taken));
  }

  // A group that replaces the recipient shows its real name as "To" in the
  // stored copy only: the shared message gets its old value back afterwards.
  std::unique_ptr<GroupRecord, void (*)(GroupRecord *)> group(
      group_flag && route == 0 ? group_lookup(user->username, user->domain) : nullptr,
      group_free);
  Text old_to;
  bool to_replaced = false;
  if (group) {
    MsgHeader *to = msghdr_find(message->headers, "To");
    if (group->replacercpt && !group->realname.empty() && to) {
      Text word(mime_encode_word_utf8(group->realname.c_str(), 1));
      old_to.reset(str_dup(to->value));
      if (word && old_to && msghdr_replace(message->headers, "To", word.get()) == 0)
        to_replaced = true;
    }
  }
  std::string home, temp_path;
  if (int rc = ready_home(user, &home)) return rc;
  int64_t content_offset = MAIL_PREAMBLE_SIZE;
  // A routed message is stored as the copy the routing wrote; without one
  // (nothing was written) the message itself is stored, so nothing is lost.
  FileStat output_stat{};
  bool routed_copy = route != 0 && Sys_x_Stat(output, &output_stat) == 0 && output_stat.full_size > 0;
  // The message itself is written unnamed in tmp and linked into place: no
  // entry in tmp to make and remove, which every delivery into the mailbox
  // would wait for. Group copies and the remote store read the stored
  // file by its path, so those, and a file system without unnamed files,
  // get a named file in tmp (as does a mailbox whose tmp is still to be
  // made).
  struct Unnamed {
    BufFile *file = nullptr;  // until the store takes it
    ~Unnamed() { Sys_x_Close(file); }
  } unnamed;
  if (!routed_copy && !group && cfg->general.user_auth_type != CONFIG_AUTH_CLUSTER) {
    unnamed.file = Sys_x_OpenUnnamed((home + "Maildir/tmp").c_str());
    if (!unnamed.file) err_clear();
  }
  const bool named = unnamed.file == nullptr;
  if (!named) temp_path = Sys_x_FilePath(unnamed.file);
  else if (int rc = stored_file_path(home, &temp_path)) return rc;
  const char *temp = temp_path.c_str();
  int64_t stored_size = 0;
  int written = routed_copy ? mailbox_write_preamble_copy(user, temp, output)
                : !named
                    ? write_stored_content(user, unnamed.file, message, &content_offset, &stored_size)
                    : write_stored_file(user, temp, message, &content_offset, &stored_size);
  if (written == 0 && routed_copy) {
    FileStat stored_stat{};
    stored_size = Sys_x_Stat(temp, &stored_stat) == 0 ? stored_stat.full_size : 0;
  }
  if (to_replaced) (void)msghdr_replace(message->headers, "To", old_to.get());
  if (int rc = written) {
    Text chain(err_chain_string());
    log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, routed_copy ? 140 : 139,
               "sendlocalmail fail to create mailbox file(%s) for user(%s@%s),because:%s", temp,
               user->username, user->domain, chain ? chain.get() : "");
    return rc;
  }

  Text commit(spoolmsg_header_value(message, "X-QZ-CommitType"));
  if (!commit || !*commit) {
    // Over quota is a temporary failure of this recipient: the message
    // stays queued for it instead of being dropped as delivered.
    Text subject(spoolmsg_header_value(message, "Subject"));
    if (deliver_quota_alert_delivery(queue, item, user, stored_size, message->sender_text,
                                   subject.get()) != 0) {
      if (named) (void)Sys_x_DeleteFile(temp);
      log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 1180,
                 "mail(messageid:%s) for user(%s) is over quota, kept for a retry",
                 message->line3, address);
      return err_fail(ERR_MAILBOX_FULL, address);
    }
  }

  // Group delivery: the members get copies when the sender may post; a
  // refused message is stored for the group alone.
  MailboxCopyList copies{};
  std::string copy_sender;
  if (group) {
    group->allowed = deliver_group_allowed(user->username, user->domain, message, group.get());
    if (!group->allowed) {
      // The sender named is the one the posting test looked at.
      const char *from = message->xqz && message->xqz_field_count >= 7 ? message->xqz_fields[4]
                         : message->sender_text                       ? message->sender_text
                                                                      : "";
      log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 1431,
                 "not allowed to deliver mail(messageid:%s from:%s) for group user(%s@%s)",
                 message->line3, from, user->username, user->domain);
    } else {
      copy_sender = group_copy_sender(message);
      copies = MailboxCopyList{group.get(),    address,        copy_sender.c_str(),
                               message->line3, message->line2, content_offset,
                               group->remaincopy};
    }
  }

  // The virus and spam folders are made on first use, as the exception
  // folder is; the store would otherwise put the copy into the inbox.
  if (route != 0) {
    std::string dir = home + "Maildir";
    for (std::string d : {dir, dir + "/" + folder})
      if (!Sys_x_IsDir(d.c_str())) (void)Sys_x_MakeDir(d.c_str());
  }
  std::string stored;
  int stored_rc;
  if (named) {
    stored_rc = mailbox_store_message(user->username, user->domain, home.c_str(),
                                      copies.group ? &copies : nullptr, temp, folder, &stored);
  } else {
    BufFile *file = unnamed.file;
    unnamed.file = nullptr;  // the store closes it
    stored_rc = mailbox_store_unnamed(user->username, user->domain, home.c_str(), file, nullptr,
                                      folder, &stored);
  }
  if (int rc = stored_rc) {
    Text chain(err_chain_string());
    log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 141,
               "sendlocalmail fail to move file(%s) to mailbox for user(%s@%s),because:%s", temp,
               user->username, user->domain, chain ? chain.get() : "");
    if (named && Sys_x_FileExists(temp)) (void)Sys_x_DeleteFile(temp);
    return rc;
  }

  if (item && !item->local_archive_done && cfg->archive.enable &&
      message->source != SPOOL_SOURCE_ERRORMESSAGE && g_hooks.archive_for_recipients) {
    g_hooks.archive_for_recipients(message);
    item->local_archive_done = 1;
  }
  if (cfg->general.log_msgdetail && message->xqz && message->xqz_field_count >= 7)
    deliver_log_detail(message, 1, address, stored_size);
  if (!group_flag && g_hooks.xmpp_headline) {
    Text subject(spoolmsg_header_value(message, "Subject"));
    g_hooks.xmpp_headline(user, message->sender_text, subject ? subject.get() : "");
  }
  if (log_delivery) {
    if (message->xqz)
      deliver_log_message(message, "LOCAL", message->xqz, 1230);
    else
      deliver_log_message(message, "LOCAL", address, 123);
  }
  if (named && Sys_x_FileExists(temp)) (void)Sys_x_DeleteFile(temp);
  return 0;
}
