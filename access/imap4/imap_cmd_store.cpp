// STORE and UID STORE: flag changes written into the messages' preambles
// in place (the files' modification times, the INTERNALDATE, are kept),
// and the flag texts and the implicit \Seen that FETCH shares.
#include "access/imap4/imap_private.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/str.h"

namespace {

// A reader that denies writers holds a file briefly; the rewrite waits.
inline constexpr int kWriteAttempts = 20;

struct FlagName {
  const char *name;
  int index;
};

// In the order FLAGS lists them.
const FlagName kFlags[] = {{"\\Answered", MSGFLAG_ANSWERED}, {"\\Flagged", MSGFLAG_FLAGGED},
                           {"\\Deleted", MSGFLAG_DELETED},   {"\\Seen", MSGFLAG_SEEN},
                           {"\\Draft", MSGFLAG_DRAFT}};

struct StoreRequest {
  char sign = 0;  // 0 replace, '+' add, '-' remove
  bool silent = false;
  MessageFlags flags{};
};

// "[+|-]FLAGS[.SILENT]"; false for anything else.
bool parse_data_item(const std::string &word, StoreRequest *request) {
  std::string rest = word;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    request->sign = rest[0];
    rest.erase(0, 1);
  }
  if (rest == "FLAGS") return true;
  if (rest == "FLAGS.SILENT") {
    request->silent = true;
    return true;
  }
  return false;
}

void write_flags_line(ImapSession &s, uint32_t seq, bool uid_mode, const ImapMessage &message) {
  const MailFile &mail = message.mail;
  imap_output_string(s, "* ");
  imap_output_number(s, seq);
  imap_output_string(s, " FETCH (");
  if (uid_mode) {
    imap_output_string(s, "UID ");
    imap_output_number(s, mail.number);
    imap_output_string(s, " ");
  }
  imap_output_string(s, "FLAGS " + imap_flags_text(message) + ")\r\n");
}

// Applies the request to one message; false when it cannot be read or written.
bool store_one(ImapMessage *message, const StoreRequest &request) {
  // Another session may have changed the flags since the index was read.
  bool changed = false;
  if (!mailbox_reload_flags(message, &changed) || !imap_message_parsed(&message->mail))
    return false;
  MessageFlags *flags = mailfile_get_flags(&message->mail);
  if (!flags) return false;
  for (int i = 0; i < 5; ++i) {
    if (request.sign == 0)
      flags->flag[i] = request.flags.flag[i];
    else if (request.flags.flag[i])
      flags->flag[i] = request.sign == '+' ? 1 : 0;
  }
  // The recent mark stays taken: the rewrite would hand a message that a
  // session already reported as \Recent (byte 7 "N") back as new when it
  // has no answered, seen or deleted flag, and the next session to select
  // the folder would report it \Recent a second time.
  message->mail.recent = false;
  int rc = 1;
  for (int attempt = 0; rc != 0 && attempt < kWriteAttempts; ++attempt) {
    if (attempt) Sys_x_SleepMs(50);
    rc = mailfile_set_flags(&message->mail, flags);
  }
  Sys_x_Free(flags);
  return rc == 0;
}

}  // namespace

bool imap_message_flag(const MailFile &mail, int index) {
  switch (index) {
    case MSGFLAG_SEEN: return mail.seen;
    case MSGFLAG_ANSWERED: return mail.answered;
    case MSGFLAG_DELETED: return mail.deleted;
    case MSGFLAG_FLAGGED: return mail.flagged;
    case MSGFLAG_DRAFT: return mail.draft;
    default: return false;
  }
}

bool imap_parse_flag(const std::string &word, MessageFlags *flags) {
  for (const FlagName &f : kFlags)
    if (str_compare_nocase(word.c_str(), f.name) == 0) {
      flags->flag[f.index] = 1;
      return true;
    }
  return false;
}

bool imap_read_flag_list(ImapSession &s, const ImapToken *t, MessageFlags *flags) {
  if (!t) return false;
  if (t->kind == IMAP_TOK_NIL) return true;
  if (t->kind == IMAP_TOK_ATOM) {
    (void)imap_parse_flag(t->text, flags);  // keywords are not kept
    return true;
  }
  if (t->kind != IMAP_TOK_LPAREN) return false;
  for (;;) {
    t = imap_token_raw(s);
    if (!t) return false;
    if (t->kind == IMAP_TOK_RPAREN) return true;
    if (t->kind != IMAP_TOK_ATOM) return false;
    (void)imap_parse_flag(t->text, flags);
  }
}

std::string imap_flags_text(const ImapMessage &message) {
  const MailFile &mail = message.mail;
  std::string text = message.recent_here ? "(\\Recent" : "(";
  for (const FlagName &f : kFlags) {
    if (!imap_message_flag(mail, f.index)) continue;
    if (text.size() > 1) text += " ";
    text += f.name;
  }
  return text + ")";
}

int imap_mark_seen(ImapSession &s, ImapMessage *message, uint32_t seq) {
  StoreRequest request;
  request.sign = '+';
  request.flags.flag[MSGFLAG_SEEN] = 1;
  if (!store_one(message, request)) return 1;
  write_flags_line(s, seq, false, *message);
  return 0;
}

// STORE sequence-set [+|-]FLAGS[.SILENT] flags / UID STORE
int imap_cmd_store(ImapSession &s, bool uid) {
  std::vector<ImapRange> set;
  if (!imap_read_sequence_set(s, &set)) return imap_bad_arguments(s);
  StoreRequest request;
  const ImapToken *t = imap_token_upper(s);
  if (!t || t->kind != IMAP_TOK_ATOM || !parse_data_item(t->text, &request))
    return imap_bad_arguments(s);
  if (!imap_read_flag_list(s, imap_token_raw(s), &request.flags) || !imap_read_end(s))
    return imap_bad_arguments(s);
  if (s.read_only) {
    imap_reply_tagged(s, imap_reply::kSelectedReadOnly);
    return IMAP_DONE;
  }
  std::vector<uint32_t> seqs = imap_sequence_resolve(s, set, uid);
  MailboxLock lock(s.folders->maildir);
  for (uint32_t seq : seqs) {
    ImapMessage *message = mailbox_message_at(s.selected.get(), seq);
    // A message another session expunged is left alone; the next NOOP
    // reports it gone.
    if (message && !Sys_x_FileExists(message->mail.path.c_str())) continue;
    if (!message || !store_one(message, request)) {
      imap_reply_tagged(s, imap_reply::kStoreFailed);
      return IMAP_FAILED;
    }
    if (!request.silent) write_flags_line(s, seq, uid, *message);
  }
  imap_reply_tagged(s, imap_reply::kStoreDone);
  return IMAP_DONE;
}
