// Mailbox bookkeeping files beside an account's Maildir, and the store of a
// prepared message file into the mailbox.
//
// Every account home ("<root><domain>/<user>/", given here with its
// trailing '/') holds: "usedspace" (16 bytes: i64 used bytes, i64 message
// count), "messageid" (4 bytes: u32 last message number given out),
// "lastaccess" (one text line), "sendmail.freq" (12 bytes: u32 count, i64
// window start) and "trace/trace.log". Numbers are little-endian.
//
// The used space of each account whose usedspace file this process wrote
// (a delivery, a removal, a rescan) is also held in memory and answered
// from there without any lock: every change made here rewrites the file
// and the held figure under the file's locks, so the figure stays exact for
// what this process does. A removed file drops the held figure (the next
// read counts the Maildir again); other changes another program makes to
// the file of such an account are seen after a restart.
//
// A read-modify-write of a binary file holds two locks: a named lock on the
// file's path, which serialises the threads of this process, and an open
// file description lock (Sys_x_Lock), which serialises processes. Classic
// record locks would not exclude threads of one process, and updates would
// be lost. A missing file is created under those locks and filled from a
// scan of the Maildir. The messageid counter is kept open between numbers
// and serialised by a mutex of its own instead of the named lock; its value
// is read from the file each time, and a counter deleted or replaced is
// opened again.
#pragma once

#include <cstdint>
#include <string>

// Usedspace: adds the deltas (a negative delta larger than the stored value
// leaves 0). A missing file is created from a scan of the Maildir (every
// file but those in its tmp) and the deltas are not applied (the scan
// already sees the change). 0, or
// ERR_FILE_OPEN / ERR_LOCK_TIMEOUT-like codes of the lock (recorded).
int mailbox_usedspace_update(const char *home, int64_t byte_delta, int64_t msg_delta);

// Reads usedspace into *bytes and *count. A missing file: with no_scan
// answers 0 and 0; otherwise scans the Maildir and creates the file. 0 or
// the error.
int mailbox_used_space_read(const char *home, int64_t *bytes, int64_t *count, int no_scan);

// Quota of one account. Limits: max_kb in kilobytes, max_msgs messages;
// negative means no limit.
struct MailboxQuota {
  int64_t max_kb;
  int64_t max_msgs;
  int64_t used_bytes;  // filled
  int64_t used_msgs;   // filled
  int64_t free_bytes;  // filled; -1 when max_kb is below 1
  int64_t free_msgs;   // filled; -1 when max_msgs is below 1
};
// Fills the used and free values; ERR_MAILBOX_FULL (recorded) when the
// used bytes reach max_kb x 1024 or the used messages reach max_msgs, else 0.
int mailbox_quota_check(const char *home, MailboxQuota *quota, int no_scan);
// True when a message of size bytes still fits: used + size <= limit and
// used messages + 1 <= max_msgs (a message that fits exactly is taken).
bool mailbox_quota_fits(const MailboxQuota *quota, int64_t size);

// The next message number (= IMAP UID) of the mailbox, written back unless
// peek is set. A missing messageid file is created under the locks with one
// more than the highest number in the stored preambles (at least one more
// than the number of stored files; files in the Maildir's tmp, still being
// delivered, are not counted), so numbers never repeat. 0 only when
// the home cannot be used (recorded).
uint32_t mailbox_next_message_id(const char *home, int peek);

struct BufFile;

// Numbers a stored file that is about to become visible: takes the next
// message number of the mailbox at home (as mailbox_next_message_id) and
// writes it into bytes 1 to 4 of the preamble at the start of file (open
// for writing). The caller holds the mailbox's named lock and renames the
// file into place before letting go of it, so that numbers become visible
// in increasing order. The write is not synced: a caller that must have
// the number on disk syncs the file itself (a file left with number 0 by a
// crash is numbered when IMAP next reads its folder). A file that does not
// begin with a preamble is left as it is and *number set to 0. 0, or
// ERR_FILE_READ / ERR_FILE_WRITE / the counter's error (recorded).
[[nodiscard]] int mailbox_number_stored_file(const char *home, BufFile *file, uint32_t *number);

// Rewrites "lastaccess" with "<ip>\t<seconds>000\t<POP3|SMTP|IMAP>\n";
// ip_text may be null ("???.???.???.???"). protocol 0 POP3, 1 SMTP, 2 IMAP.
// 0 or ERR_FILE_CREATE (recorded).
int mailbox_record_last_access(const char *home, const char *ip_text, int protocol);

// Sending frequency: count messages per window of seconds. 0 when this
// message may be sent (or count/seconds below 1), else the count reached in
// the window; 1000000 when the file exists but cannot be opened.
int mailbox_sendmail_freq_check(const char *home, uint32_t count, uint32_t seconds, int64_t now);

// Appends "kind\ttext\tnow\ta\tb\tc\r\n" (c may be null) to trace/trace.log
// under the file lock. 0, -1 for a missing text, a or b; an unopenable file
// is skipped (0).
int mailbox_trace_append(const char *home, int kind, const char *text, const char *a,
                         const char *b, const char *c);

// Scans every file below dir (recursively): total bytes and file count.
void mailbox_scan_dir(const char *dir, int64_t *bytes, int64_t *count);

// Hooks of later modules the store calls (null: nothing). Installed at
// start-up.
struct MailboxStoreOps {
  // tcpserver call: number 0 stored, 1 deleted (text "user@domain\tfolder\tfile"),
  // 2 sent to a remote recipient ("user@domain\trecipient").
  void (*tcpserver_push_call)(int number, const char *text);
  // With USER_AUTH_TYPE CLUSTER: stores the message file (from offset) of
  // user@domain in box mbtype ("new" for the inbox) of the remote mail
  // store; 0 or a negative result. Unset: such mail is stored locally.
  int (*remote_add)(const char *user, const char *domain, const char *mbtype, const char *path,
                    int64_t offset);
};
void mailbox_store_set_ops(const MailboxStoreOps *ops);
const MailboxStoreOps &mailbox_store_ops();

// Queues the stored-message (add) / deleted-message notice for an account;
// name is "folder@file" (every "@" of name becomes a TAB).
void mailstore_notify_add(const char *user, const char *domain, const char *name);
void mailstore_notify_remove(const char *user, const char *domain, const char *name);
// Queues the sent-message notice (number 2) of an account's message to a
// remote recipient: "user@domain\t<recipient>", the recipient as it stands.
void mailstore_notify_sent(const char *user, const char *domain, const char *rcpt);

struct GroupRecord;

// The copies of a message that a group's mailbox hands on to its members.
struct MailboxCopyList {
  const GroupRecord *group;  // members (group_member_addresses); its address
                             // goes into each copy's loop-stop field
  const char *recipient;     // the message's own recipient: takes no copy
  const char *sender;        // envelope sender of the copies ("" null sender)
  const char *local_id;      // the message's local id and domain line
  const char *domain;
  int64_t data_offset;       // where the copies start in the message file
  bool remain_copy;          // false: the recipient's own mailbox keeps nothing
};

// Queues a copy of the file at path from data_offset on for one recipient
// as a group message (the signature of the spool's spool_submit_file).
// 0 or the error.
using MailboxCopySubmit = int (*)(const char *path, const char *local_id, const char *domain,
                                  const char *sender, const char *recipient,
                                  int64_t data_offset, int group, const char *group_address);
// Installed by the transport at start-up; null (the default): no copies are
// made and the message stays in the recipient's own mailbox.
void mailbox_set_copy_submitter(MailboxCopySubmit submit);

// Stores a prepared message file (which already begins with its preamble)
// into the mailbox of the account whose home is given.
//
// With a copy list, every address of the group's members except the
// recipient's own first gets a copy queued through the copy submitter; a
// failed copy is logged. Then, when the list keeps no copy for the
// recipient and every copy was queued, the message file is deleted and 0
// answered (*stored_name stays empty); a failed or impossible copy keeps
// the message in the recipient's mailbox instead, so it is not lost.
//
// The store itself: a message file that lies directly in the Maildir's
// tmp (written and synced there by the caller) is used as it is; any other
// is copied (and synced) into tmp first, without any lock. Then, under the
// mailbox's named lock (the Maildir path without the server root), the
// file's preamble gets the mailbox's next message number
// (mailbox_number_stored_file; the number the caller wrote is replaced)
// and the file is renamed into "new" or folder (null or "" for the inbox);
// after the lock the target directory is synced (shared with other
// deliveries of the moment) before return; then usedspace +size +1, the
// notice, and a copied message file is deleted. *stored_name (optional)
// gets the stored file name. On failure the code is returned and the message file stays where
// it was, unless it already reached its place (the sync of the target
// failed): the caller keeps its own copy of the message for a retry.
int mailbox_store_message(const char *user, const char *domain, const char *home,
                          const MailboxCopyList *copies, const char *message_file,
                          const char *folder, std::string *stored_name);

// mailbox_store_message for a message file the caller wrote unnamed
// (Sys_x_OpenUnnamed in the Maildir's tmp), preamble first, and synced:
// under the same lock it gets its number and then a name in "new" or
// folder, by a link, which needs no entry in tmp and no rename; the
// directory sync and the bookkeeping follow as there. The name is name
// when given, else a new one of the tmp directory's scheme (another is
// tried when one is taken meanwhile). No copy list and no remote store (a
// caller with either writes a named file). The store closes the file in
// every case, once it is in place before the lock ends. On failure the code
// is returned and, unless the sync of its directory failed, nothing of the
// file is left; ERR_FILE_MOVE when the name given exists there.
int mailbox_store_unnamed(const char *user, const char *domain, const char *home, BufFile *file,
                          const char *name, const char *folder, std::string *stored_name);
