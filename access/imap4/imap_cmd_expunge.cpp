// EXPUNGE, UID EXPUNGE, CLOSE and CHECK.
//
// The messages to remove are collected first (those marked \Deleted, within
// the UID set for UID EXPUNGE) and then removed together under the mailbox
// lock; every removed message is reported with "* n EXPUNGE", highest
// first, so each number is right when the client reads it.
#include <algorithm>

#include "access/imap4/imap_private.h"
#include "core/user.h"

namespace {

// Removes the \Deleted messages among seqs; reports them unless silent.
// False when the folder could not be changed.
bool expunge(ImapSession &s, const std::vector<uint32_t> &seqs, bool silent) {
  FolderRecord *folder = s.selected.get();
  std::vector<uint32_t> deleted;
  for (uint32_t seq : seqs) {
    ImapMessage *m = mailbox_message_at(folder, seq);
    if (m && m->mail.deleted) deleted.push_back(seq);
  }
  if (deleted.empty()) return true;
  std::vector<uint32_t> removed;
  int rc = mailbox_expunge(folder, s.home, s.folders->maildir, s.account->username,
                           s.account->domain, deleted, &removed);
  s.reported_exists -= std::min<uint32_t>(s.reported_exists, uint32_t(removed.size()));
  if (!silent)
    for (uint32_t seq : removed) {
      imap_output_string(s, "* ");
      imap_output_number(s, seq);
      imap_output_string(s, " EXPUNGE\r\n");
    }
  return rc == 0;
}

std::vector<uint32_t> all_messages(ImapSession &s) {
  std::vector<uint32_t> seqs(s.selected->messages.size());
  for (size_t i = 0; i < seqs.size(); ++i) seqs[i] = uint32_t(i + 1);
  return seqs;
}

}  // namespace

// EXPUNGE / UID EXPUNGE sequence-set
int imap_cmd_expunge(ImapSession &s, bool uid) {
  std::vector<uint32_t> seqs;
  if (uid) {
    std::vector<ImapRange> set;
    if (!imap_read_sequence_set(s, &set) || !imap_read_end(s)) return imap_bad_arguments(s);
    seqs = imap_sequence_resolve(s, set, true);
  } else {
    if (!imap_read_end(s)) return imap_bad_arguments(s);
    seqs = all_messages(s);
  }
  if (s.read_only) {
    imap_reply_tagged(s, imap_reply::kExpungeReadOnly);
    return IMAP_DONE;
  }
  if (!expunge(s, seqs, false)) {
    (void)imap_reply_no(s, imap_reply::kExpungeBusy);
    return IMAP_FAILED;
  }
  imap_reply_tagged(s, imap_reply::kExpungeDone);
  return IMAP_DONE;
}

// CLOSE
int imap_cmd_close(ImapSession &s, bool) {
  if (!imap_read_end(s)) return imap_bad_arguments(s);
  if (!s.read_only && !expunge(s, all_messages(s), true)) {
    (void)imap_reply_no(s, imap_reply::kCloseBusy);
    return IMAP_FAILED;
  }
  imap_unselect(s);
  imap_reply_tagged(s, imap_reply::kClosed);
  return IMAP_DONE;
}

// CHECK
int imap_cmd_check(ImapSession &s, bool) {
  if (!imap_read_end(s)) return imap_bad_arguments(s);
  imap_report_changes(s);
  imap_reply_tagged(s, imap_reply::kCheckDone);
  return IMAP_DONE;
}
