// The mailbox commands: SELECT, EXAMINE, STATUS, CREATE, DELETE, RENAME,
// SUBSCRIBE, UNSUBSCRIBE, LIST, LSUB and the ACL commands, which store no
// rights and refuse.
//
// Names from clients are modified UTF-7; they are turned into UTF-8 before
// a folder is looked up, and written back as quoted strings (or literals).
// folder.xml is reread before a command touches the folders when another
// session or the web front end changed it.
#include <algorithm>
#include <cstring>

#include "access/imap4/imap_private.h"
#include "core/mailbox.h"
#include "core/user.h"
#include "foundation/text/str.h"

namespace {

bool equal_nocase(const std::string &a, const char *b) {
  return str_compare_nocase(a.c_str(), b) == 0;
}

bool has(const std::string &name, char c) { return name.find(c) != std::string::npos; }

// The result is ignored on purpose of flow: when the reread fails, the command goes on with the
// folder list already in memory.
void reload(ImapSession &s) { (void)folder_list_reload_if_changed(s.folders.get()); }

// The folder a client's name names, null when it has none or the name is
// not valid.
std::shared_ptr<FolderRecord> find_folder(ImapSession &s, const std::string &client_name) {
  std::string utf8;
  if (!s.folders || !folder_name_from_client(client_name, &utf8)) return nullptr;
  return folder_find_by_name(s.folders.get(), utf8);
}

// word brings its own leading space and whatever ends the text, so imap_report_changes can also
// use it to open a line that it finishes itself.
void untagged_count(ImapSession &s, uint64_t n, const char *word) {
  imap_output_string(s, "* ");
  imap_output_number(s, n);
  imap_output_string(s, word);
}

// "tag OK "name" text" with the name quoted as given.
void tagged_with_name(ImapSession &s, const char *head, const std::string &name,
                      const char *tail) {
  imap_output_string(s, s.tag);
  imap_output_string(s, head);
  imap_output_astring(s, name);
  imap_output_string(s, tail);
}

int select_folder(ImapSession &s, bool read_only) {
  // The old folder is dropped before the arguments are even read, so a SELECT that fails for any
  // reason leaves nothing selected. It must also precede the next line, because imap_unselect
  // clears read_only.
  imap_unselect(s);
  s.read_only = read_only;
  std::string name;
  if (!imap_read_string(s, &name) || !imap_read_end(s)) return imap_bad_arguments(s);
  if (has(name, '\\')) {
    (void)imap_reply_bad(s, imap_reply::kBackslashInName);
    return IMAP_FAILED;
  }
  if (!s.folders) {
    (void)imap_reply_no(s, imap_reply::kReadMailboxError);
    return IMAP_FAILED;
  }
  reload(s);
  auto folder = find_folder(s, name);
  if (!folder) {
    (void)imap_reply_no(s, imap_reply::kFolderNotExist);
    return IMAP_FAILED;
  }
  // The folder is loaded before it becomes s.selected, so a failed load cannot leave the session
  // on a folder without its messages.
  if (mailbox_load(folder.get(), s.folders->maildir, !read_only) != 0) {
    (void)imap_reply_no(s, imap_reply::kReadMessageError);
    return IMAP_FAILED;
  }
  s.selected = folder;
  s.selected_name = name;
  imap_set_state(s, IMAP_STATE_AUTH);
  // Held to the end of the function: the message count, the recent count and the search for the
  // first unseen message must all describe the same state of the list.
  std::lock_guard<std::mutex> guard(folder->mutex);
  uint32_t exists = uint32_t(folder->messages.size());
  // The count the client now knows. imap_report_changes compares later counts with it to decide
  // whether a new EXISTS is due.
  s.reported_exists = exists;
  untagged_count(s, exists, " EXISTS\r\n");
  untagged_count(s, folder->recent, " RECENT\r\n");
  // Only the first unseen message is announced: with messages 1 and 2 seen and 3 not, the line
  // says "[UNSEEN 3]". When all are seen, or the folder is empty, the line is left out.
  for (uint32_t i = 0; i < exists; ++i) {
    const MailFile &mail = folder->messages[i]->mail;
    if (mail.seen) continue;
    imap_output_string(s, "* OK [UNSEEN ");
    imap_output_number(s, i + 1);
    imap_output_string(s, "] Message ");
    imap_output_number(s, i + 1);
    imap_output_string(s, " is first unseen\r\n");
    break;
  }
  imap_output_string(s, "* OK [UIDVALIDITY " + folder_uidvalidity(*folder) + "] UIDs valid\r\n");
  // The number is asked for by the account's home, not by folder. Zero means there is none to
  // announce, and the UIDNEXT line is left out.
  uint32_t next = mailbox_next_message_id(s.home.c_str(), 1);
  if (next) {
    imap_output_string(s, "* OK [UIDNEXT ");
    imap_output_number(s, next);
    imap_output_string(s, "] Predicted next UID\r\n");
  }
  imap_output_string(s, imap_reply::kFlags);
  imap_output_string(s, imap_reply::kPermanentFlags);
  imap_reply_tagged(s, read_only ? imap_reply::kReadOnly : imap_reply::kReadWrite);
  return IMAP_DONE;
}

// Reads "(" items ")" or one item; false on a syntax error.
bool read_status_items(ImapSession &s, std::vector<std::string> *items) {
  const ImapToken *t = imap_token_upper(s);
  if (!t) return false;
  // One item without parentheses is accepted as well. Words are only collected here;
  // imap_cmd_status picks out the ones it knows and ignores the rest.
  if (t->kind == IMAP_TOK_ATOM) {
    items->push_back(t->text);
    return true;
  }
  if (t->kind != IMAP_TOK_LPAREN) return false;
  for (;;) {
    t = imap_token_upper(s);
    if (!t) return false;
    if (t->kind == IMAP_TOK_RPAREN) return true;
    if (t->kind != IMAP_TOK_ATOM) return false;
    items->push_back(t->text);
  }
}

bool wants(const std::vector<std::string> &items, const char *word) {
  for (const std::string &item : items)
    if (item == word) return true;
  return false;
}

// Turns a folder operation's result into the NO reply, with rc as index into texts. Success writes
// nothing, because each caller has its own OK text. A null entry or a code outside 1 to 4 gives
// kUnknownError.
int reply_folder_result(ImapSession &s, int rc, const char *const texts[5]) {
  if (rc == FOLDER_OK) return IMAP_DONE;
  const char *text = rc >= 1 && rc <= 4 && texts[rc] ? texts[rc] : imap_reply::kUnknownError;
  (void)imap_reply_no(s, text);
  return IMAP_FAILED;
}

// The refusal for a system folder's code, null for another folder.
const char *system_delete_refusal(const std::string &code) {
  if (code == "new") return " NO Cannot delete INBOX folder.\r\n";
  if (code == "exception") return " NO Cannot delete EXCEPTION folder.\r\n";
  if (code == "draft") return " NO Cannot delete DRAFT folder.\r\n";
  if (code == "send") return " NO Cannot delete SEND folder.\r\n";
  return nullptr;
}

int subscribe(ImapSession &s, bool on) {
  std::string name;
  if (!imap_read_string(s, &name) || !imap_read_end(s)) return imap_bad_arguments(s);
  // A name ending in "/" gets its own reply and the command ends there, without a change to the
  // folder list.
  if (!name.empty() && name.back() == '/') {
    imap_reply_tagged(s, on ? imap_reply::kSubscribePunted : imap_reply::kUnsubscribePunted);
    return IMAP_DONE;
  }
  std::string utf8;
  if (!folder_name_from_client(name, &utf8)) {
    (void)imap_reply_no(s, imap_reply::kUnknownError);
    return IMAP_FAILED;
  }
  reload(s);
  static const char *const kTexts[5] = {nullptr, imap_reply::kMailboxNotFound,
                                        imap_reply::kSaveConfigError, nullptr, nullptr};
  // Results 3 and 4 have no text of their own in kTexts, so they are answered with kUnknownError.
  int rc = reply_folder_result(s, folder_subscribe(s.folders.get(), utf8, on), kTexts);
  if (rc == IMAP_DONE)
    imap_reply_tagged(s, on ? imap_reply::kSubscribeDone : imap_reply::kUnsubscribeDone);
  return rc;
}

int list(ImapSession &s, bool lsub) {
  const ImapToken *t = imap_token_nobrackets(s);
  // An option list before the reference is read and ignored. The loop leaves t on the first token
  // that is not a string, which has to be the ")"; the reference is then the token after it.
  if (t && t->kind == IMAP_TOK_LPAREN) {
    do {
      t = imap_token(s);
    } while (t && imap_token_is_string(t));
    if (!t || t->kind != IMAP_TOK_RPAREN) return imap_bad_arguments(s);
    t = imap_token_nobrackets(s);
  }
  std::string reference, pattern;
  if (!t || (t->kind != IMAP_TOK_NIL && !imap_token_is_string(t))) return imap_bad_arguments(s);
  // A NIL token is accepted as an empty string for both arguments, so the two variables simply
  // stay empty.
  if (t->kind != IMAP_TOK_NIL) reference = t->text;
  t = imap_token_nobrackets(s);
  if (!t || (t->kind != IMAP_TOK_NIL && !imap_token_is_string(t))) return imap_bad_arguments(s);
  if (t->kind != IMAP_TOK_NIL) pattern = t->text;
  if (!imap_read_end(s)) return imap_bad_arguments(s);
  const char *head = lsub ? "* LSUB (\\UnMarked) \"/\" " : "* LIST (\\UnMarked) \"/\" ";
  // Only LIST treats an empty pattern as the question for the delimiter. LSUB with an empty
  // pattern goes to the other branch, where it becomes "*".
  if (pattern.empty() && !lsub) {
    // The hierarchy delimiter and root (RFC 3501 6.3.8).
    imap_output_string(s, "* LIST (\\Noselect) \"/\" \"\"\r\n");
  } else {
    if (pattern.empty()) pattern = "*";
    // Reference and pattern are simply joined before matching: reference "Work/" with pattern "%"
    // searches for "Work/%". The list is reread first, so folders made by another session show up.
    reload(s);
    for (const std::string &name :
         imap_list_folders(s.folders.get(), reference + pattern, lsub)) {
      imap_output_string(s, head);
      imap_output_astring(s, name);
      imap_output_string(s, "\r\n");
    }
  }
  imap_reply_ok(s, lsub ? "LSUB completed\r\n" : "LIST completed\r\n");
  return IMAP_DONE;
}

}  // namespace

// Puts the session back to having no folder. It removes no messages: imap_cmd_close does its
// expunge before calling this, and SELECT and EXAMINE call it without one.
void imap_unselect(ImapSession &s) {
  s.selected.reset();
  s.selected_name.clear();
  s.read_only = false;
  s.reported_exists = 0;
}

// Brings the selected folder up to date with the disk and tells the client what changed: removals
// first, then the new counts, then changed flags. The order matters, because the flag lines use
// the numbers that hold after the removals.
void imap_report_changes(ImapSession &s) {
  if (!s.selected) return;
  FolderRecord *folder = s.selected.get();
  ImapChanges changes;
  // On failure nothing is reported and reported_exists keeps its value, so the next call still
  // compares with what the client was last told.
  if (mailbox_sync(folder, s.folders->maildir, !s.read_only, &changes) != 0) return;
  for (uint32_t seq : changes.expunged) untagged_count(s, seq, " EXPUNGE\r\n");
  std::lock_guard<std::mutex> guard(folder->mutex);
  uint32_t exists = uint32_t(folder->messages.size());
  // The client lowers its own count with each EXPUNGE, so EXISTS is sent only if that result is
  // wrong or messages were added. With 10 reported and 2 expunged it expects 8; finding 8 sends
  // nothing. The min keeps the unsigned subtraction from wrapping.
  if (changes.added || exists != s.reported_exists - std::min<uint32_t>(s.reported_exists, uint32_t(changes.expunged.size()))) {
    untagged_count(s, exists, " EXISTS\r\n");
    untagged_count(s, folder->recent, " RECENT\r\n");
  }
  s.reported_exists = exists;
  for (uint32_t seq : changes.flags_changed) {
    untagged_count(s, seq, " FETCH (FLAGS ");
    // seq counts from 1 and the vector from 0. The lock taken above is still held, so the list
    // cannot change under this index by a holder of the same mutex.
    imap_output_string(s, imap_flags_text(*folder->messages[seq - 1]) + ")\r\n");
  }
}

// SELECT mailbox
int imap_cmd_select(ImapSession &s, bool) { return select_folder(s, false); }

// EXAMINE mailbox
int imap_cmd_examine(ImapSession &s, bool) { return select_folder(s, true); }

// STATUS mailbox (item ...)
int imap_cmd_status(ImapSession &s, bool) {
  std::string name;
  std::vector<std::string> items;
  if (!imap_read_string(s, &name) || !read_status_items(s, &items) || !imap_read_end(s))
    return imap_bad_arguments(s);
  reload(s);
  auto folder = find_folder(s, name);
  if (!folder) {
    imap_reply_tagged(s, imap_reply::kStatusMissing);
    return IMAP_DONE;
  }
  uint32_t messages = 0, recent = 0, unseen = 0;
  // The selected folder is counted from the loaded list, under its mutex; for any other folder
  // mailbox_count_dir does the counting, so STATUS never changes the selection.
  if (folder == s.selected) {
    std::lock_guard<std::mutex> guard(folder->mutex);
    messages = uint32_t(folder->messages.size());
    recent = folder->recent;
    for (auto &m : folder->messages) unseen += m->mail.seen ? 0 : 1;
  } else {
    mailbox_count_dir(*folder, &messages, &recent, &unseen);
  }
  // Items are answered in this fixed order, not in the order asked. "(UNSEEN MESSAGES)" for 5
  // messages with 2 unseen gives "(MESSAGES 5 UNSEEN 2)", and an item asked for twice appears
  // once.
  std::vector<std::string> parts;
  if (wants(items, "MESSAGES")) parts.push_back("MESSAGES " + std::to_string(messages));
  if (wants(items, "RECENT")) parts.push_back("RECENT " + std::to_string(recent));
  if (wants(items, "UIDNEXT"))
    parts.push_back("UIDNEXT " + std::to_string(mailbox_next_message_id(s.home.c_str(), 1)));
  if (wants(items, "UIDVALIDITY")) parts.push_back("UIDVALIDITY " + folder_uidvalidity(*folder));
  if (wants(items, "UNSEEN")) parts.push_back("UNSEEN " + std::to_string(unseen));
  imap_output_string(s, "* STATUS ");
  imap_output_astring(s, name);
  imap_output_string(s, " (");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) imap_output_string(s, " ");
    imap_output_string(s, parts[i]);
  }
  imap_output_string(s, ")\r\n");
  imap_reply_tagged(s, imap_reply::kStatusDone);
  return IMAP_DONE;
}

// CREATE mailbox
int imap_cmd_create(ImapSession &s, bool) {
  std::string name;
  if (!imap_read_string(s, &name)) return imap_bad_arguments(s);
  if (has(name, '\\')) {
    (void)imap_reply_no(s, imap_reply::kCreateBackslash);
    return IMAP_FAILED;
  }
  if (!name.empty() && name.back() == '/') {
    (void)imap_reply_no(s, imap_reply::kCreateHierarchy);
    return IMAP_FAILED;
  }
  std::string utf8;
  // A name can decode without error and still be empty, so both cases are tested before
  // folder_create is called.
  if (!folder_name_from_client(name, &utf8) || utf8.empty()) {
    (void)imap_reply_no(s, imap_reply::kCreateBadName);
    return IMAP_FAILED;
  }
  reload(s);
  static const char *const kTexts[5] = {nullptr, imap_reply::kFolderExist,
                                        imap_reply::kCreateFail, imap_reply::kSaveFolderFail,
                                        imap_reply::kUnknownError};
  int rc = reply_folder_result(s, folder_create(s.folders.get(), utf8), kTexts);
  // The name goes back in the client's own encoding; the UTF-8 form is used only for the folder
  // list.
  if (rc == IMAP_DONE) tagged_with_name(s, " OK ", name, " created.\r\n");
  return rc;
}

// DELETE mailbox
int imap_cmd_delete(ImapSession &s, bool) {
  std::string name;
  if (!imap_read_string(s, &name) || !imap_read_end(s)) return imap_bad_arguments(s);
  if (!name.empty() && name.back() == '/') {
    (void)imap_reply_bad(s, imap_reply::kSlashInName);
    return IMAP_FAILED;
  }
  if (has(name, '\\')) {
    (void)imap_reply_bad(s, imap_reply::kBackslashInName);
    return IMAP_FAILED;
  }
  reload(s);
  auto folder = find_folder(s, name);
  // folder is tested first because with no folder found and none selected both pointers are null
  // and would compare equal.
  if (folder && folder == s.selected) {
    imap_reply_tagged(s, imap_reply::kDeleteOpen);
    return IMAP_DONE;
  }
  // The system folders are protected by name and by code.
  const char *refusal = folder ? system_delete_refusal(folder->code) : nullptr;
  // The name is checked even when no folder was found, so "DELETE inbox" gets the INBOX refusal
  // and not a "not found" reply. The comparison ignores case.
  if (!refusal && equal_nocase(name, "INBOX")) refusal = system_delete_refusal("new");
  if (!refusal && equal_nocase(name, "exception")) refusal = system_delete_refusal("exception");
  if (!refusal && equal_nocase(name, "draft")) refusal = system_delete_refusal("draft");
  if (!refusal && equal_nocase(name, "send")) refusal = system_delete_refusal("send");
  if (refusal) {
    imap_reply_tagged(s, refusal);
    return IMAP_DONE;
  }
  std::string utf8;
  // A name that does not decode is passed on as it came, which leaves the error reply to the
  // result of folder_delete.
  if (!folder_name_from_client(name, &utf8)) utf8 = name;
  static const char *const kTexts[5] = {nullptr, imap_reply::kFolderNotFound,
                                        imap_reply::kDelDirError, imap_reply::kSaveConfigError,
                                        nullptr};
  int rc = reply_folder_result(s, folder_delete(s.folders.get(), utf8), kTexts);
  if (rc == IMAP_DONE) imap_reply_tagged(s, imap_reply::kDeleted);
  return rc;
}

// RENAME old new
int imap_cmd_rename(ImapSession &s, bool) {
  // The two names are read token by token, not with imap_read_string, so that each can have its
  // own error reply.
  const ImapToken *t = imap_token(s);
  if (!imap_token_is_string(t)) {
    imap_reply_tagged(s, imap_reply::kInvalidMailbox);
    (void)imap_output_flush(s);
    return IMAP_FAILED;
  }
  // Copied now, because t is reused for the second name.
  std::string from = t->text;
  t = imap_token(s);
  if (!imap_token_is_string(t)) {
    imap_reply_tagged(s, imap_reply::kInvalidNewMailbox);
    (void)imap_output_flush(s);
    return IMAP_FAILED;
  }
  std::string to = t->text;
  if (!imap_read_end(s)) return imap_bad_arguments(s);
  if (has(from, '\\') || has(to, '\\')) {
    (void)imap_reply_bad(s, imap_reply::kBackslashInName);
    return IMAP_FAILED;
  }
  // INBOX can be neither source nor target. When both names are INBOX, the reply is the one for
  // the source.
  if (equal_nocase(from, "INBOX") || equal_nocase(to, "INBOX")) {
    imap_reply_tagged(s, equal_nocase(from, "INBOX") ? imap_reply::kRenameInbox
                                                     : imap_reply::kRenameToInbox);
    return IMAP_DONE;
  }
  std::string from_utf8, to_utf8;
  // Only the new name must be non-empty and free of a trailing "/"; an old name of that kind is
  // left to folder_rename's lookup result.
  if (!folder_name_from_client(from, &from_utf8) || !folder_name_from_client(to, &to_utf8) ||
      to_utf8.empty() || to_utf8.back() == '/') {
    (void)imap_reply_no(s, imap_reply::kCreateBadName);
    return IMAP_FAILED;
  }
  reload(s);
  static const char *const kTexts[5] = {nullptr, imap_reply::kOldNotExist, imap_reply::kNewExist,
                                        imap_reply::kSaveConfigError, imap_reply::kCreateBadName};
  int rc = reply_folder_result(s, folder_rename(s.folders.get(), from_utf8, to_utf8), kTexts);
  if (rc == IMAP_DONE) imap_reply_tagged(s, imap_reply::kRenameDone);
  return rc;
}

// SUBSCRIBE mailbox
int imap_cmd_subscribe(ImapSession &s, bool) { return subscribe(s, true); }

// UNSUBSCRIBE mailbox
int imap_cmd_unsubscribe(ImapSession &s, bool) { return subscribe(s, false); }

// LIST [(options)] reference pattern
int imap_cmd_list(ImapSession &s, bool) { return list(s, false); }

// LSUB reference pattern
int imap_cmd_lsub(ImapSession &s, bool) { return list(s, true); }

// SETACL mailbox identifier rights / DELETEACL mailbox identifier
int imap_cmd_setacl(ImapSession &s, bool) {
  std::string name;
  if (!imap_read_string(s, &name)) return imap_bad_arguments(s);
  // Both outcomes are refusals; the lookup only decides whether the reply speaks of the rights or
  // of an invalid mailbox.
  imap_reply_tagged(s, find_folder(s, name) ? imap_reply::kSetAclRefused
                                            : imap_reply::kAclInvalidMailbox);
  return IMAP_DONE;
}

// GETACL mailbox
int imap_cmd_getacl(ImapSession &s, bool) {
  std::string name;
  if (!imap_read_string(s, &name) || !imap_read_end(s)) return imap_bad_arguments(s);
  // The same reply goes out for every name, as the folder is not looked up. LISTRIGHTS below
  // answers with this text too.
  imap_reply_tagged(s, imap_reply::kGetAclRefused);
  return IMAP_DONE;
}

// LISTRIGHTS mailbox identifier
int imap_cmd_listrights(ImapSession &s, bool) {
  std::string name, identifier;
  if (!imap_read_string(s, &name) || !imap_read_string(s, &identifier) || !imap_read_end(s))
    return imap_bad_arguments(s);
  imap_reply_tagged(s, imap_reply::kGetAclRefused);
  return IMAP_DONE;
}

// MYRIGHTS mailbox
int imap_cmd_myrights(ImapSession &s, bool) {
  std::string name;
  if (!imap_read_string(s, &name) || !imap_read_end(s)) return imap_bad_arguments(s);
  imap_output_string(s, "* MYRIGHTS ");
  imap_output_astring(s, name);
  // A fixed answer: no rights are stored, so each user gets the same letters for any name, and the
  // folder is not looked up.
  imap_output_string(s, " rwipslda\r\n");
  imap_reply_tagged(s, imap_reply::kMyRightsDone);
  return IMAP_DONE;
}
