// Local delivery: one spool message stored for one local account, and the
// posting permissions of lists.
//
// The stored file is the 30-byte preamble (core/mail_preamble.h), then,
// unless the message already has a "Return-Path", "Return-Path: <sender>"
// (or "<>" for a null envelope sender) and "Delivered-To: <account>", then
// the header list, an empty line and the body. It is written and synced as
// an unnamed file of the Maildir's tmp and linked into place by
// mailbox_store_unnamed under the mailbox's named lock; a routed copy, a
// group's copy and the remote store, or a file system without unnamed
// files, use a named file in tmp that mailbox_store_message renames in.
#pragma once

#include "transport/spool/spool_msg.h"
#include "transport/spool/spool_queue.h"

#include <string>

struct UserInfo;
struct GroupRecord;

// The delivery a filter run belongs to: the queue item (its once-marks),
// the delivery thread's index and the marks local delivery was given, so
// that a filter storing the message into a folder delivers it the same way.
struct DeliverFilterContext {
  SpoolQueue *queue = nullptr;
  SpoolQueueItem *item = nullptr;
  int thread_index = 0;
  int group_flag = 0;
  int system_white = 0;
  int user_white = 0;
};

// Functions of later modules that delivery calls; each null entry does
// nothing (filters take nothing, scans find nothing). Installed at start-up.
struct DeliverOps {
  // Spam and virus routing: 0 clean, 1 virus, 2 spam (score out). Null:
  // deliver_spam_virus_route.
  int (*spam_virus_route)(SpoolQueue *queue, SpoolQueueItem *item, SpoolMessage *message,
                          const char *output_path, float *score, int virus, int spam);
  // Virus scan of the message file, open at its first header line: 1 with
  // the virus names in *names when infected, else 0.
  int (*virus_scan)(BufFile *file, std::string *names);
  // Anti-spam check of the message (file open at its first header line):
  // 1 when spam, after writing the marked copy into output_path; else 0.
  // *score gets the total; *description (optional, Sys_x_Free) the hits.
  int (*spam_check)(BufFile *file, const char *output_path, float *score, SpoolMessage *message,
                    char **description);
  // Receive-side filters of an account: above 0 when they took the message
  // (stored elsewhere, forwarded or consumed), 0 to store it in the inbox,
  // a negative code when an action failed (it is then stored in the inbox
  // all the same, so nothing is lost).
  int (*run_user_filters)(const DeliverFilterContext *context, const UserInfo *user,
                          SpoolMessage *message, int direction);
  // Archive the message for all its recipients (once per queue item).
  void (*archive_for_recipients)(SpoolMessage *message);
  // Archive a message sent to other servers (once per queue item).
  void (*archive_outgoing)(SpoolMessage *message);
  // The folder a remote-account fetch asks for: the moveto of user's
  // account named key ("<username>@<server>", the X-QZ-POP3AGENT value);
  // empty for the inbox.
  std::string (*pop3agent_moveto)(const char *domain, const char *user, const char *key);
  // New-mail headline to a logged-in XMPP user.
  void (*xmpp_headline)(const UserInfo *user, const char *from, const char *subject);
  // The original sender of a message (failure reports): new text
  // (Sys_x_Free), or null when it has none. Null hook: the first envelope
  // sender.
  char *(*bounce_original_sender)(const SpoolMessage *message);
};
void deliver_set_ops(const DeliverOps *ops);
const DeliverOps &deliver_ops();

// Spam and virus routing of message for one delivery (virus, spam: which
// checks are asked for). A virus found (AV_ENABLE, AV_MAX_SIZE 0 or below
// meaning no limit) writes the virus notice into output_path and answers 1;
// otherwise the spam check (AS_ENABLE, AS_MAX_SIZE; not for mail from the
// POSTMASTER address) answers 2 when it finds spam, having written its
// marked copy there. The copies for the AV_VIRUSBOX and AS_SPAMBOX accounts
// go into their "virusbox" and "spambox" directories. 0 when clean or when
// the file cannot be read (logged).
int deliver_spam_virus_route(SpoolQueue *queue, SpoolQueueItem *item, SpoolMessage *message,
                             const char *output_path, float *score, int virus, int spam);
// The virus notice of message into output_path (created or emptied,
// synced): its headers with "[virus]" before the subject, a base64 text
// body naming the viruses. 0, or 1 when the output cannot be written.
int deliver_virus_notice(const SpoolMessage *message, const char *output_path,
                         const std::string &names);
// The stored-message file at path: the preamble and the whole of source,
// synced. The preamble's number is 0: mailbox_store_message gives the file
// its number under the mailbox's lock as it renames it into place. 0, or
// ERR_FILE_CREATE.
int mailbox_write_preamble_copy(const UserInfo *user, const char *path, const char *source);

// Writes the stored-message file for user at path (created or emptied),
// synced before return, with number 0 in its preamble for
// mailbox_store_message to fill in. 0, or the error (the file is deleted on
// failure).
int mailbox_write_message(const UserInfo *user, const char *path, SpoolMessage *message);

// Stores message for the local account user (Maildir "new", or folder when
// given). For a group account (group_flag) whose sender may post, the
// members get copies queued through the spool, each starting at the message
// itself (no Return-Path or Delivered-To of the group), and the group's own
// mailbox keeps one only with its remaincopy setting; a refused sender's
// message is stored for the group alone. 0 when stored, handed on to the
// members or consumed by a filter; ERR_MAILBOX_FULL when it
// does not fit the quota (a temporary failure: the recipient stays
// pending); another negative code when the file cannot be written or
// stored. log_delivery writes the delivery log line. system_white and
// user_white mark a message white-listed by the system lists or by the
// account's own list: the spam check is not asked for it. run_filters runs
// the account's receive filters first (off for a filter's own folder move).
int sendlocalmail(int thread_index, const UserInfo *user, SpoolMessage *message,
                  SpoolQueue *queue, SpoolQueueItem *item, int log_delivery, int group_flag,
                  int system_white, int user_white, const char *folder, int run_filters);

// Stores a copy of the message in folder (created when missing) of
// account; *stored_name (optional) gets the stored file's name. Used for
// the "exception" copies of mail that could not be delivered. 0 or the
// error; the temporary file is deleted in every case.
int spool_copy_to_user_folder(SpoolQueue *queue, SpoolQueueItem *item, SpoolMessage *message,
                              const UserInfo *account, const char *folder,
                              std::string *stored_name);

// Message-detail record of kind for message and recipient rcpt (size: the
// stored bytes, 0 when nothing was stored), laid out as the record of an
// accepted SMTP message from the fields of "X-QZ". The caller checks
// SYS_LOG_MSGDETAIL and that "X-QZ" has at least seven fields.
void deliver_log_detail(const SpoolMessage *message, int kind, const char *rcpt, int64_t size);

// The delivery log line (sendmail log, LOG_MESSAGE) of one delivery.
void deliver_log_message(const SpoolMessage *message, const char *type, const char *param,
                         int code);

// Posting permissions: true when the sender (field 5 of "X-QZ") may post to
// the list whose account is list_user@list_domain, by the allowed-senders
// text. group may be null for the department and enterprise forms, whose
// members are given as "user@domain" texts.
bool deliver_group_allowed(const char *list_user, const char *list_domain,
                           const SpoolMessage *message, const GroupRecord *group);
bool deliver_list_allowed(const char *list_user, const char *list_domain,
                          const SpoolMessage *message, const char *allowed_senders,
                          const char *member_word, const char *members, const char *loop_header);
