// STORE and UID STORE: flag changes written into the messages' preambles,
// and the flag texts and the implicit \Seen that FETCH shares.
#include "access/imap4/imap_private.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"

namespace {

struct FlagName {
  const char *name;
  int index;
};

// In the order FLAGS lists them.
const FlagName kFlags[] = {{"\\Answered", MSGFLAG_ANSWERED}, {"\\Flagged", MSGFLAG_FLAGGED},
                           {"\\Deleted", MSGFLAG_DELETED},   {"\\Seen", MSGFLAG_SEEN},
                           {"\\Draft", MSGFLAG_DRAFT}};

bool flag_of(const MailFile &mail, int index) {
  switch (index) {
    case MSGFLAG_SEEN: return mail.seen;
    case MSGFLAG_ANSWERED: return mail.answered;
    case MSGFLAG_DELETED: return mail.deleted;
    case MSGFLAG_FLAGGED: return mail.flagged;
    case MSGFLAG_DRAFT: return mail.draft;
    default: return false;
  }
}

}  // namespace

bool imap_parse_flag(const std::string &word, MessageFlags *flags) {
  for (const FlagName &f : kFlags)
    if (str_compare_nocase(word.c_str(), f.name) == 0) {
      flags->flag[f.index] = 1;
      return true;
    }
  return false;
}

std::string imap_flags_text(const MailFile &mail) {
  std::string text = "(";
  for (const FlagName &f : kFlags) {
    if (!flag_of(mail, f.index)) continue;
    if (text.size() > 1) text += " ";
    text += f.name;
  }
  return text + ")";
}

int imap_mark_seen(ImapSession &s, ImapMessage *message, uint32_t seq) {
  MessageFlags *flags = mailfile_get_flags(&message->mail);
  if (!flags) return 1;
  flags->flag[MSGFLAG_SEEN] = 1;
  int rc = mailfile_set_flags(&message->mail, flags);
  Sys_x_Free(flags);
  if (rc != 0) return 1;
  imap_output_string(s, "* ");
  imap_output_number(s, seq);
  imap_output_string(s, " FETCH (FLAGS " + imap_flags_text(message->mail) + ")\r\n");
  return 0;
}
