// Copies of a message with footers or without attachments
// (mailfile_rewrite.h).
#include "access/mail/mailfile_rewrite.h"

#include "access/mail/mailfile.h"
#include "access/mail/mime.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/sys_x_file.h"

namespace {

// Owns the destination stream for one copy, so each return after its construction closes it. The
// open can fail, so file must be tested before use.
struct Output {
  BufFile *file;
  explicit Output(const char *path) : file(Sys_x_OpenWrite(path, 0, 1)) {}
  ~Output() { Sys_x_Close(file); }
};

}  // namespace

int mailfile_copy_with_footer(MailFile *mail, const char *destination, const char *plain_footer,
                              const char *html_footer) {
  if (mailfile_ensure_parsed(mail) != 0) return 1;
  // Parsing leaves the tree's parts without a stream and closes the file, so the source is
  // reopened here and handed to the writer explicitly.
  BufFile *source = mailfile_open_stream(mail);
  if (!source) return 1;
  Output out(destination);
  int rc = out.file ? 0 : 1;
  // message_start doubles as the length of what precedes the message: an envelope of 120 bytes
  // gives 120, a bare message 0 and nothing to copy.
  if (rc == 0 && mail->message_start > 0 &&
      file_append_range(out.file, source, 0, mail->message_start) < 0)
    rc = err_fail(ERR_FILE_WRITE, destination);
  if (rc == 0)
    rc = mime_write_part_with_footers(&mail->root, source, out.file, plain_footer, html_footer);
  // Flushing here lets a late write failure reach rc; the destructor that closes the stream cannot
  // report one.
  if (rc == 0 && Sys_x_Flush(out.file) != 0) rc = err_fail(ERR_FILE_WRITE, destination);
  mailfile_close_stream(mail);
  return rc;
}

int mailfile_copy_no_attachments(MailFile *mail, const char *destination, int keep) {
  if (mailfile_ensure_parsed(mail) != 0) return 1;
  BufFile *source = mailfile_open_stream(mail);
  if (!source) return 1;
  Output out(destination);
  int rc = out.file ? mime_write_part(&mail->root, source, out.file, keep) : 1;
  if (rc == 0 && Sys_x_Flush(out.file) != 0) rc = err_fail(ERR_FILE_WRITE, destination);
  mailfile_close_stream(mail);
  return rc;
}

int mailfile_spool_footer_copy(const char *source, const char *target, const char *plain,
                               const char *html) {
  MailFile mail;
  mailfile_init(&mail, MAILFILE_SPOOL);
  int rc = mailfile_open(&mail, source, 1, 1);
  if (rc == 0) rc = mailfile_copy_with_footer(&mail, target, plain, html);
  mailfile_destroy(&mail);
  // Positive results come from open or parse steps that record nothing, so they become a recorded
  // error; negative codes pass through.
  if (rc > 0) return err_fail(ERR_FILE_OPEN, source);
  return rc;
}

int mailfile_write_without_attachments(const char *path, int64_t offset, BufFile *out) {
  BufFile *source = Sys_x_OpenRead(path);
  if (!source) return err_fail(ERR_FILE_OPEN, path);
  MimePart *root = mime_part_init(nullptr);
  int rc = root ? 0 : err_fail(ERR_MEMORY);
  // The parser reads from the current position, so the seek must come first. Each step runs only
  // while rc is 0, and out is untouched until the last one.
  if (rc == 0 && Sys_x_Seek(source, offset, 0) != 0) rc = err_fail(ERR_FILE_SEEK, path);
  if (rc == 0 && mime_parse(root, source, 1) != 0) rc = err_fail(ERR_FILE_READ, path);
  if (rc == 0) rc = mime_write_part(root, source, out, 0);
  mime_part_destroy(root);
  Sys_x_Close(source);
  return rc;
}
