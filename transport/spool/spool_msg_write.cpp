// Writing loaded messages: the durable rewrite through "<name>.flush", the
// message content, header edits and the control server's listing line.
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/path.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "transport/spool/spool_msg.h"
#include "transport/spool/spool_msg_private.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

struct FileCloser {
  // unique_ptr calls this only for a non-null handle, so every early return closes its file
  // without a test of its own.
  void operator()(BufFile *f) const { Sys_x_Close(f); }
};
using FilePtr = std::unique_ptr<BufFile, FileCloser>;

// Writes line1 to line3, the sender, the original recipients, the open recipients and the marker,
// in that order. The headers must follow directly, since the caller takes the position after the
// marker as header_offset.
int write_envelope(const SpoolMessage *m, BufFile *out) {
  if (Sys_x_WriteLine(out, m->line1) < 0 || Sys_x_WriteLine(out, m->line2) < 0 ||
      Sys_x_WriteLine(out, m->line3) < 0)
    return ERR_FILE_WRITE;
  // A null sender is written as the empty path, "MAIL FROM:<>".
  if (Sys_x_Printf(out, "MAIL FROM:<%s>\r\n", m->sender_text ? m->sender_text : "") < 0)
    return ERR_FILE_WRITE;
  for (int i = 0; m->org_rcpts && m->org_rcpts[i]; i++)
    if (Sys_x_Printf(out, "ORGRCPT TO:<%s>\r\n", m->org_rcpts[i]) < 0) return ERR_FILE_WRITE;
  // Recipients in state 1 are left out: states 0, 1, 0 give two RCPT lines. The ORGRCPT lines
  // above ignore the state and keep the full list.
  for (int i = 0; i < m->rcpt_count; i++)
    if (m->rcpt_state[i] != 1 && Sys_x_Printf(out, "RCPT TO:<%s>\r\n", m->rcpts[i]) < 0)
      return ERR_FILE_WRITE;
  return Sys_x_WriteLine(out, SPOOL_DATA_MARKER) < 0 ? ERR_FILE_WRITE : 0;
}

// "from" / "to" value for the listing: CR, LF and TAB removed.
std::string listing_value(const SpoolMessage *m, const char *name, const char *missing) {
  // Tabs separate the listing's columns, so a folded value such as "a\r\n\tb" has to come out as
  // "ab".
  MsgHeader *h = msghdr_find(m->headers, name);
  if (!h) return missing;
  std::string out;
  for (const char *p = h->value; *p; p++)
    if (*p != '\r' && *p != '\n' && *p != '\t') out += *p;
  return out;
}

}  // namespace

// The copy is complete and fsynced before it replaces the original by one
// rename, and the directory is fsynced after it: a crash at any point
// leaves the old file or the new one in place (a leftover ".flush" is
// settled when the queue starts), never neither and never a torn file.
int spoolmsg_rewrite(SpoolMessage *m, int keep_envelope) {
  if (!m) return err_fail(ERR_FILE_OPEN);
  // The copy sits in the same directory as the original, so the final rename stays within one file
  // system.
  std::string flush = std::string(m->path) + SPOOL_FLUSH_SUFFIX;
  FilePtr out(Sys_x_OpenWrite(flush.c_str(), 0, 1));
  if (!out) return err_fail(ERR_FILE_CREATE, flush.c_str());
  FilePtr in(Sys_x_OpenRead(m->path));
  auto fail = [&](int code) {
    // Both handles are closed before the delete, and the error is set last so that the cleanup
    // can't replace the code reported.
    out.reset();
    in.reset();
    (void)Sys_x_DeleteFile(flush.c_str());
    err_set(code, m->path);
    return code;
  };
  if (!in) return fail(ERR_FILE_OPEN);

  // Keeping the envelope copies its bytes unchanged, so recipients in state 1 stay in the file;
  // only a rebuilt envelope drops them.
  int rc = keep_envelope ? file_append_range(out.get(), in.get(), 0, m->header_offset)
                         : write_envelope(m, out.get());
  if (rc != 0) return fail(ERR_FILE_WRITE);
  // The new offsets stay in locals until the rename, because m->body_offset must still locate the
  // body in the old file. With the envelope kept and headers 5 bytes longer, header_offset stays
  // the same and body_offset grows by 5.
  int64_t header_offset = Sys_x_Tell(out.get());
  if (msghdr_list_write(out.get(), m->headers) != 0 || Sys_x_WriteLine(out.get(), "") < 0)
    return fail(ERR_FILE_WRITE);
  int64_t body_offset = Sys_x_Tell(out.get());
  if (file_append_range(out.get(), in.get(), m->body_offset, -1) != 0) return fail(ERR_FILE_WRITE);
  if (Sys_x_Flush(out.get()) != 0) return fail(ERR_FILE_SYNC);
  int64_t size = Sys_x_FileSize(out.get());
  out.reset();
  in.reset();

  if (Sys_x_MoveFile(flush.c_str(), m->path) != 0) return fail(ERR_FILE_MOVE);
  std::string dir(strlen(m->path) + 1, '\0');
  path_split(m->path, dir.data(), nullptr, nullptr);
  if (Sys_x_SyncDir(dir.c_str()) != 0) return ERR_FILE_SYNC;
  m->header_offset = header_offset;
  m->body_offset = body_offset;
  m->file_size = size;
  return 0;
}

int spoolmsg_flush(SpoolMessage *m, int keep_envelope) {
  if (!m) return 0;
  bool changed = false;
  // One recipient in a state other than 1 is enough to rewrite the file, even with no header
  // edited.
  if (!keep_envelope && m->layout == SPOOL_LAYOUT_SPOOL)
    for (int i = 0; i < m->rcpt_count && !changed; i++) changed = m->rcpt_state[i] != 1;
  // dirty stays set when the rewrite fails, so a later flush tries again.
  if ((m->dirty || changed) && spoolmsg_rewrite(m, keep_envelope) == 0) m->dirty = 0;
  return 0;
}

int spoolmsg_open_view(const SpoolMessage *m, SpoolMessageView *view) {
  if (!m || !view) return 0;
  Sys_x_Snprintf(view->path, sizeof view->path, "%s", m->path);
  // The view skips the envelope and refers to the file on disk: header edits show up there only
  // after a flush, while spoolmsg_write_content takes the headers from memory.
  view->start = m->header_offset;
  view->length = -1;
  return 0;
}

int spoolmsg_write_content(const SpoolMessage *m, BufFile *out) {
  if (!m || !out) return err_fail(ERR_FILE_WRITE);
  FilePtr in(Sys_x_OpenRead(m->path));
  if (!in) return err_fail(ERR_FILE_OPEN, m->path);
  if (msghdr_list_write(out, m->headers) != 0 || Sys_x_WriteLine(out, "") < 0)
    return err_fail(ERR_FILE_WRITE);
  return file_append_range(out, in.get(), m->body_offset, -1);
}

char *spoolmsg_header_value(const SpoolMessage *m, const char *name) {
  // The caller owns the returned copy; null means no message or no such header.
  MsgHeader *h = m ? msghdr_find(m->headers, name) : nullptr;
  return h ? str_dup(h->value) : nullptr;
}

char *spoolmsg_get_message_id(MsgHeader *list, char *buffer, int size) {
  if (!buffer || size < 2) return nullptr;
  MsgHeader *h = msghdr_find(list, "Message-ID");
  if (!h) return nullptr;
  Sys_x_Snprintf(buffer, size_t(size), "%s", h->value);
  return buffer;
}

int spoolmsg_set_address_header(SpoolMessage *m, const char *name, const char *address) {
  if (!m || !name || !address) return err_fail(ERR_MESSAGE_FORMAT);
  MsgHeader *h = msghdr_find(m->headers, name);
  std::string value;
  int rc;
  if (!h) {
    // A new header gets the address in angle brackets.
    value = std::string("<") + address + ">";
    rc = msghdr_set(&m->headers, name, value.c_str(), 0);
  } else {
    const char *lt = strchr(h->value, '<');
    if (lt) {
      const char *gt = strchr(lt, '>');
      // An unclosed "<" is refused before anything in the message changes.
      if (!gt) return err_fail(ERR_MESSAGE_FORMAT, name);
      // Only the text between the brackets is replaced: "Ann <old> x" keeps "Ann <", takes the new
      // address and continues with "> x".
      value.assign(h->value, size_t(lt + 1 - h->value));
      value += address;
      value += gt;
    } else {
      // Without brackets the whole old value gives way to the bare address.
      value = address;
    }
    rc = msghdr_replace(m->headers, name, value.c_str());
  }
  if (rc == 0) m->dirty = 1;
  return rc;
}

char *spoolmsg_listing_line(char *text, const SpoolMessage *m) {
  if (!m) return text;
  std::string line = std::string(m->name) + "\t" + m->line2 + "\t" +
                     (m->sender_text ? m->sender_text : "") + "\t" + spoolmsg_rcpts_joined(m) +
                     "\t" + listing_value(m, "from", "Not From") + "\t" +
                     listing_value(m, "to", "Not To") + "\t" + m->path;
  StrArray head = spoolmsg_split_fields(m->line1);
  // Fields 1, 4 and 5 need at least six fields in line1; otherwise three dashes keep the number of
  // columns the same.
  if (strarr_count(head) >= 6) line += std::string("\t") + head[1] + "\t" + head[4] + "\t" + head[5];
  else line += "\t-\t-\t-";
  strarr_free(head);
  return str_append(text, line.c_str());
}
