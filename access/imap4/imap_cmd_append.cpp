// APPEND: a message from the client stored into a folder.
//
// The announced size is checked against the quota before "+ OK", so a
// message that cannot fit is refused without being read. The literal is
// written behind its preamble into the Maildir's tmp directory and synced;
// only after the whole literal, the end of the command line and the quota
// check is the file numbered and renamed into the folder (see
// mailbox_commit_new), so the client's OK means the message is on disk and
// a crash before it leaves at most a stray file in tmp.
#include <cstring>

#include "access/imap4/imap_private.h"
#include "core/maildir.h"
#include "core/user.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/rfc822_date.h"

namespace {

// Removes a temporary file when the append does not complete.
class TmpFile {
 public:
  explicit TmpFile(std::string path) : path_(std::move(path)) {}
  ~TmpFile() {
    if (!path_.empty()) (void)Sys_x_DeleteFile(path_.c_str());
  }
  void keep() { path_.clear(); }
  TmpFile(const TmpFile &) = delete;
  TmpFile &operator=(const TmpFile &) = delete;

 private:
  std::string path_;
};

// Copies n bytes of the literal from the input into file; false when the
// input ends first or a write fails (the rest of the literal is drained).
bool copy_literal(ImapSession &s, BufFile *file, uint32_t n, bool *input_ended) {
  bool ok = file != nullptr;
  uint32_t left = n;
  while (left > 0) {
    const unsigned char *bytes = nullptr;
    int got = imap_read_raw(s, &bytes, int(std::min<uint32_t>(left, 65536)));
    if (got <= 0) {
      *input_ended = true;
      return false;
    }
    if (ok && Sys_x_Write(file, bytes, got) != got) ok = false;
    left -= uint32_t(got);
  }
  return ok;
}

int refuse(ImapSession &s, const char *text) {
  imap_reply_tagged(s, text);
  (void)imap_output_flush(s);
  return IMAP_FAILED;
}

}  // namespace

int64_t imap_append_date(const std::string &text) {
  std::string copy = text;
  size_t space = copy.find(' ', 1);
  for (size_t i = 1; i < copy.size() && i < space; ++i)
    if (copy[i] == '-') copy[i] = ' ';
  return rfc822_parse_date(copy.c_str());
}

// APPEND mailbox [(flags)] [date-time] literal
int imap_cmd_append(ImapSession &s, bool) {
  std::string name, utf8;
  if (!imap_read_string(s, &name)) return imap_bad_arguments(s);
  MessageFlags flags{};
  int64_t date = 0;
  const ImapToken *t = imap_token_raw(s);
  if (t && (t->kind == IMAP_TOK_LPAREN || t->kind == IMAP_TOK_ATOM)) {
    if (!imap_read_flag_list(s, t, &flags)) return imap_bad_arguments(s);
    t = imap_token_raw(s);
  } else if (t && t->kind == IMAP_TOK_NIL) {
    t = imap_token_raw(s);
  }
  if (t && t->kind == IMAP_TOK_QUOTED) {
    date = imap_append_date(t->text);
    if (date == 0) return imap_bad_arguments(s);
    t = imap_token_raw(s);
  } else if (t && t->kind == IMAP_TOK_NIL) {
    t = imap_token_raw(s);
  }
  if (!t || t->kind != IMAP_TOK_LITERAL) return imap_bad_arguments(s);
  uint32_t size = t->number;
  // The announcement's line end is read; a refusal now must not skip the
  // next line, which the client sends instead of the literal.
  s.line_consumed = true;
  (void)folder_list_reload_if_changed(s.folders.get());
  auto folder = folder_name_from_client(name, &utf8) ? folder_find_by_name(s.folders.get(), utf8)
                                                     : nullptr;
  if (!folder) {
    imap_reply_tagged(s, imap_reply::kTryCreateAppend);
    return IMAP_DONE;
  }
  if (s.read_only && folder == s.selected) {
    imap_reply_tagged(s, imap_reply::kSelectedReadOnly);
    return IMAP_DONE;
  }
  int64_t stored_size = MAIL_PREAMBLE_SIZE + int64_t(size);
  int quota = imap_quota_allows(s, stored_size);
  if (quota != IMAP_APPEND_OK)
    return refuse(s, quota == IMAP_APPEND_QUOTA ? imap_reply::kQuotaExceeded
                                                : imap_reply::kCannotCreateMessage);
  std::string path;
  if (maildir_tmp_name(s.folders->maildir.c_str(), &path) != 0)
    return refuse(s, imap_reply::kCannotCreateMessage);
  TmpFile guard(path);
  BufFile *file = Sys_x_OpenWrite(path.c_str(), 0, 1);
  if (!file) return refuse(s, imap_reply::kCannotCreateMessage);
  if (imap_output_string_flush(s, imap_reply::kContinue) != 0) {
    Sys_x_Close(file);
    return IMAP_END;
  }
  MessagePreamble pre;
  mailfile_preamble_format(&pre, 0, &flags);
  bool written = Sys_x_Write(file, &pre, MAIL_PREAMBLE_SIZE) == MAIL_PREAMBLE_SIZE;
  bool input_ended = false;
  written = copy_literal(s, file, size, &input_ended) && written;
  written = written && Sys_x_Flush(file) == 0;
  Sys_x_Close(file);
  if (input_ended) return IMAP_END;
  s.line_consumed = false;
  if (!imap_read_end(s)) return imap_bad_arguments(s);
  if (!written) return refuse(s, imap_reply::kCannotCreateMessage);
  if (Sys_x_SetWriteTime(path.c_str(), date ? date : Sys_x_NowMs() / 1000) != 0)
    return refuse(s, imap_reply::kCannotCreateMessage);
  uint32_t uid = 0;
  int rc = imap_store_new(s, *folder, path, &uid);
  if (rc != IMAP_APPEND_OK) return refuse(s, imap_reply::kCannotCreateMessage);
  guard.keep();
  if (folder == s.selected) imap_report_changes(s);
  imap_output_string(s, s.tag);
  imap_output_string(s, " OK [APPENDUID " + folder_uidvalidity(*folder) + " ");
  imap_output_number(s, uid);
  imap_output_string(s, "] APPEND Ok.\r\n");
  return IMAP_DONE;
}
