// MailFile: reading message files in their four layouts, the stored
// message preamble, in-place flag rewrites and copies under a new number.
//
// The preamble sits at fixed offsets (byte 0 read state, 1-4 number, 7
// recent marker, 10-14 flag letters), so a flag change is three seeks and
// seven one-byte writes and never touches the message. The object opens its
// stream only for the length of one operation, so a folder can hold
// thousands of MailFile objects without holding files open.
#include "access/mail/mailfile.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "access/mail/mime_stream_private.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"

namespace {

constexpr size_t kLineCap = 65536;
constexpr size_t kCopyBlock = 2048;
constexpr const char kSpoolMarker[] = "<<MAIL-DATA>>";

void clear_flags(MailFile *mail) {
  mail->read = mail->recent = false;
  mail->seen = mail->answered = mail->deleted = mail->flagged = mail->draft = false;
  mail->number = 0;
}

// Reads lines into text until one for which stop() holds (that line is
// consumed but not kept) or the end of the file; sets the message start.
template <typename Stop>
void read_lines_until(MailFile *mail, std::string *text, Stop stop) {
  std::string line;
  while (mime_stream::read_line(mail->stream, &line, kLineCap)) {
    if (stop(line)) break;
    text->append(line);
  }
  mail->message_start = mime_stream::tell(mail->stream);
}

// Opens the own stream for reading only, buffered: the layout readers and
// the parser read line by line.
BufFile *open_reader(MailFile *mail) {
  if (!mail->stream && !mail->path.empty()) mail->stream = mime_stream::open_read(mail->path.c_str());
  return mail->stream;
}

// The tree keeps the stream it was parsed from; the stream is closed after
// each operation, so the parts must not keep pointing at it.
void forget_stream(MimePart *part) {
  part->stream = nullptr;
  for (MimePart *child : part->children) forget_stream(child);
}

bool write_byte(BufFile *file, char c) { return mime_stream::write(file, &c, 1) == 1; }

// Rewrites bytes 0, 7 and 10-14 from the object's flags.
bool write_flag_bytes(MailFile *mail, BufFile *s) {
  if (mime_stream::seek(s, 0) != 0 || !write_byte(s, mail->seen ? 'R' : 'N')) return false;
  // A file that held "R" at byte 7 gets "N"; one that held "N" keeps it
  // until the message is answered, seen or deleted.
  char recent = 'N';
  if (mail->recent && !mail->answered && !mail->seen && !mail->deleted) recent = 'R';
  if (mime_stream::seek(s, 7) != 0 || !write_byte(s, recent)) return false;
  const char letters[5] = {mail->answered ? 'A' : '-', mail->flagged ? 'F' : '-',
                           mail->deleted ? 'E' : '-', mail->seen ? 'S' : '-',
                           mail->draft ? 'D' : '-'};
  if (mime_stream::seek(s, 10) != 0 || mime_stream::write(s, letters, 5) != 5) return false;
  return mime_stream::flush(s) == 0;
}

}  // namespace

MailFile::~MailFile() { mailfile_destroy(this); }

void mailfile_preamble_format(MessagePreamble *out, uint32_t number, const MessageFlags *flags) {
  static const char kLetters[5] = {'A', 'F', 'E', 'S', 'D'};
  static const int kIndex[5] = {MSGFLAG_ANSWERED, MSGFLAG_FLAGGED, MSGFLAG_DELETED, MSGFLAG_SEEN,
                                MSGFLAG_DRAFT};
  char letters[5];
  for (int i = 0; i < 5; i++) letters[i] = flags && flags->flag[kIndex[i]] ? kLetters[i] : '-';
  mail_preamble_format(out, number, letters);
}

uint32_t mailfile_preamble_number(const MessagePreamble *preamble) {
  return mail_preamble_number(preamble);
}

void mailfile_init(MailFile *mail, MailFileKind kind) {
  mail->attached = mail->stream = nullptr;
  mail->parsed = false;
  mail->header_text.clear();
  mail->envelope_text.clear();
  mail->message_start = -1;
  mail->part_count = mail->text_part_count = 0;
  mail->file_size = 0;
  clear_flags(mail);
  mail->read_only = false;
  mail->path.clear();
  mail->kind = kind;
  mime_part_clear(&mail->root);
  mail->root.owner = nullptr;
}

BufFile *mailfile_open_stream(MailFile *mail) {
  if (mail->stream) return mail->stream;
  if (mail->path.empty()) return nullptr;
  const char *p = mail->path.c_str();
  mail->stream = mail->read_only ? mime_stream::open_read(p) : mime_stream::open_rw(p);
  return mail->stream;
}

void mailfile_close_stream(MailFile *mail) {
  mime_stream::close(mail->stream);
  mail->stream = nullptr;
}

void mailfile_clear_lines(MailFile *mail) {
  mail->header_text.clear();
  mail->header_text.shrink_to_fit();
  mail->envelope_text.clear();
  mail->envelope_text.shrink_to_fit();
}

void mailfile_close_all(MailFile *mail) {
  mailfile_close_stream(mail);
  mime_stream::close(mail->attached);
  mail->attached = nullptr;
  mail->file_size = 0;
}

void mailfile_destroy(MailFile *mail) {
  mailfile_close_stream(mail);
  mime_stream::close(mail->attached);
  mail->attached = nullptr;
  mailfile_clear_lines(mail);
  mail->path.clear();
  mime_part_clear(&mail->root);
}

int mailfile_read_store_header(MailFile *mail) {
  BufFile *s = mail->stream;
  unsigned char head[5];
  if (!s || mime_stream::read(s, head, 5) != 5) {
    mail->message_start = -1;
    return 1;
  }
  mail->read = head[0] != 'N';
  mail->number = static_cast<uint32_t>(head[1]) | static_cast<uint32_t>(head[2]) << 8 |
                 static_cast<uint32_t>(head[3]) << 16 | static_cast<uint32_t>(head[4]) << 24;
  std::string line;
  for (int n = 1; mime_stream::read_line(s, &line, 1536); n++) {
    if (n == 2) mail->recent = line.empty() || line[0] != 'R';
    if (n == 3) {
      line.resize(std::max<size_t>(line.size(), 5), '\0');
      mail->answered = line[0] == 'A';
      mail->flagged = line[1] == 'F';
      mail->deleted = line[2] == 'E';
      mail->seen = line[3] == 'S';
      mail->draft = line[4] == 'D';
    }
    if (!line.empty() && line[0] == '.') break;
  }
  mail->message_start = mime_stream::tell(s);
  return 0;
}

int mailfile_read_header_lines(MailFile *mail) {
  if (!mail->stream) return 1;
  read_lines_until(mail, &mail->header_text,
                   [](const std::string &line) { return !line.empty() && line[0] == '\r'; });
  return 0;
}

int mailfile_read_spool_envelope(MailFile *mail) {
  if (!mail->stream) return 1;
  read_lines_until(mail, &mail->envelope_text, [](const std::string &line) {
    return line.compare(0, sizeof kSpoolMarker - 1, kSpoolMarker) == 0;
  });
  return 0;
}

int mailfile_open(MailFile *mail, const char *path, int parse, int read_only) {
  if (!path || !*path) return 1;
  mail->parsed = false;
  clear_flags(mail);
  mailfile_close_stream(mail);
  mail->read_only = read_only != 0;
  mail->path = path;
  if (!read_only) {
    // The file must also open for writing; the reading itself goes through
    // a buffered read-only stream.
    BufFile *check = mime_stream::open_rw(path);
    if (!check) return 2;
    mime_stream::close(check);
  }
  if (!open_reader(mail)) return 2;
  mail->file_size = Sys_x_FileSize(mail->stream);
  mailfile_clear_lines(mail);
  mime_stream::close(mail->attached);
  mail->attached = nullptr;
  mime_part_clear(&mail->root);
  mail->part_count = mail->text_part_count = 0;
  mail->message_start = -1;

  int rc = 0;
  switch (mail->kind) {
    case MAILFILE_STORE: rc = mailfile_read_store_header(mail); break;
    case MAILFILE_HEADERS: rc = mailfile_read_header_lines(mail); break;
    case MAILFILE_SPOOL: rc = mailfile_read_spool_envelope(mail); break;
    default: mail->message_start = 0; break;
  }
  if (parse) {
    mail->parsed = true;
    mail->root.owner = mail;
    if (rc == 0 && mail->message_start >= 0 &&
        mime_stream::seek(mail->stream, mail->message_start) == 0)
      rc = mime_parse(&mail->root, mail->stream, 1);
    else
      rc = 1;
  } else {
    rc = 0;
  }
  forget_stream(&mail->root);
  mailfile_close_stream(mail);
  return rc;
}

int mailfile_open_rw(MailFile *mail, const char *path, int parse) {
  return mailfile_open(mail, path, parse, 0);
}

int mailfile_ensure_parsed(MailFile *mail) {
  if (mail->parsed) return 0;
  BufFile *s = open_reader(mail);
  if (!s) return 1;
  if (mail->message_start < 0 || mime_stream::seek(s, mail->message_start) != 0) {
    mailfile_close_stream(mail);
    return 1;
  }
  mail->parsed = true;
  mail->root.owner = nullptr;
  int rc = mime_parse(&mail->root, s, 1);
  forget_stream(&mail->root);
  mailfile_close_stream(mail);
  return rc;
}

int64_t mailfile_message_size(MailFile *mail) {
  if (mailfile_ensure_parsed(mail) != 0) return -1;
  if (mail->root.end < 0 || mail->message_start < 0) return -1;
  return mail->root.end - mail->message_start;
}

MessageFlags *mailfile_get_flags(MailFile *mail) {
  if (mailfile_ensure_parsed(mail) != 0) return nullptr;
  auto *flags = static_cast<MessageFlags *>(Sys_x_Alloc(sizeof(MessageFlags)));
  if (!flags) return nullptr;
  flags->flag[MSGFLAG_SEEN] = mail->seen;
  flags->flag[MSGFLAG_ANSWERED] = mail->answered;
  flags->flag[MSGFLAG_DELETED] = mail->deleted;
  flags->flag[MSGFLAG_FLAGGED] = mail->flagged;
  flags->flag[MSGFLAG_DRAFT] = mail->draft;
  return flags;
}

int mailfile_set_flags(MailFile *mail, const MessageFlags *flags) {
  // Only a stored message has a preamble to rewrite; any other layout
  // would have its first bytes overwritten.
  if (!flags || mail->kind != MAILFILE_STORE) return 1;
  int rc = mailfile_ensure_parsed(mail);
  if (rc != 0) return rc;
  BufFile *s = mailfile_open_stream(mail);
  if (!s) return 1;
  // The modification time is the message's IMAP INTERNALDATE: keep it.
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(mail->path, ec);
  bool have_mtime = !ec;
  mail->seen = flags->flag[MSGFLAG_SEEN] != 0;
  mail->answered = flags->flag[MSGFLAG_ANSWERED] != 0;
  mail->deleted = flags->flag[MSGFLAG_DELETED] != 0;
  mail->flagged = flags->flag[MSGFLAG_FLAGGED] != 0;
  mail->draft = flags->flag[MSGFLAG_DRAFT] != 0;
  bool ok = write_flag_bytes(mail, s);
  mailfile_close_stream(mail);
  if (have_mtime) std::filesystem::last_write_time(mail->path, mtime, ec);
  return ok ? 0 : 1;
}

int mailfile_copy(MailFile *mail, const char *destination, uint32_t number) {
  if (!destination || !*destination || mail->kind != MAILFILE_STORE) return 1;
  // The copy is written beside its final name, made durable and renamed
  // into place, so a crash never leaves half a message in the target
  // mailbox and an acknowledged COPY survives one.
  std::string temp = std::string(destination) + ".copy";
  BufFile *out = mime_stream::create(temp.c_str());
  if (!out) return 1;
  BufFile *in = open_reader(mail);
  bool ok = in != nullptr;
  unsigned char head[5];
  if (ok) ok = mime_stream::seek(in, 0) == 0 && mime_stream::read(in, head, 5) == 5;
  if (ok) {
    unsigned char first[5];
    first[0] = head[0] == 'R' ? 'R' : 'N';
    mail_preamble_put_number(first + 1, number);
    ok = mime_stream::write(out, first, 5) == 5;
  }
  char block[kCopyBlock];
  while (ok) {
    long n = mime_stream::read(in, block, sizeof block);
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = mime_stream::write(out, block, static_cast<size_t>(n)) == n;
  }
  if (ok) ok = mime_stream::sync(out) == 0;
  mime_stream::close(out);
  if (in) mailfile_close_stream(mail);
  if (ok) {
    // INTERNALDATE is the file time: the copy keeps the source's.
    std::error_code ec;
    auto mtime = std::filesystem::last_write_time(mail->path, ec);
    if (!ec) std::filesystem::last_write_time(temp, mtime, ec);
    ok = Sys_x_MoveFile(temp.c_str(), destination) == 0;
    std::string dir = std::filesystem::path(destination).parent_path().string();
    if (ok) Sys_x_SyncDir(dir.empty() ? "." : dir.c_str());
  }
  if (!ok && Sys_x_FileExists(temp.c_str())) Sys_x_DeleteFile(temp.c_str());
  return ok ? 0 : 1;
}
