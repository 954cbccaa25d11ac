// Writing a parsed part back out, with or without its attachment bodies.
//
// The bytes come from the source file by the offsets of the tree: the
// header block (and a multipart's preamble), then each child framed by its
// boundary line, then the closing line. A boundary line is preceded by CR LF
// only when the bytes written so far do not already end with a line end, so
// that a message written with every body kept comes out unchanged.
#include "access/mail/mime.h"
#include "access/mail/mime_private.h"
#include "access/mail/mime_stream_private.h"
#include "foundation/sys/err.h"

namespace {

struct Writer {
  BufFile *source;
  BufFile *destination;
  int keep;
  char last = '\n';  // last byte written; a fresh output counts as a line start
};

int put(Writer *w, const char *data, size_t n) {
  if (n == 0) return 0;
  if (mime_stream::write(w->destination, data, n) != static_cast<long>(n))
    return err_fail(ERR_FILE_WRITE);
  w->last = data[n - 1];
  return 0;
}

// Copies the source bytes [from, to).
int copy_range(Writer *w, int64_t from, int64_t to) {
  if (from < 0 || to <= from) return 0;
  if (mime_stream::seek(w->source, from) != 0) return err_fail(ERR_FILE_SEEK);
  char block[2048];
  int64_t left = to - from;
  while (left > 0) {
    size_t want = left < static_cast<int64_t>(sizeof block) ? static_cast<size_t>(left) : sizeof block;
    long n = mime_stream::read(w->source, block, want);
    if (n <= 0) return err_fail(ERR_FILE_READ);
    int rc = put(w, block, static_cast<size_t>(n));
    if (rc != 0) return rc;
    left -= n;
  }
  return 0;
}

int put_line(Writer *w, const std::string &line) {
  int rc = 0;
  if (w->last != '\n') rc = put(w, "\r\n", 2);
  if (rc == 0) rc = put(w, line.data(), line.size());
  if (rc == 0) rc = put(w, "\r\n", 2);
  return rc;
}

bool body_kept(const MimePart *part, int keep) {
  if (keep) return true;
  bool plain = mime_detail::iequal(part->disposition, "attachment") ||
               mime_detail::iequal(part->disposition, "inline");
  return plain && !mime_find_disposition_param(part, "filename");
}

int write_part(Writer *w, const MimePart *part) {
  int rc = copy_range(w, part->begin, part->text_end);
  if (rc != 0) return rc;
  if (part->has_disposition) {
    // Bodies of named attachments (and of unknown dispositions) are left
    // out; their header block stays.
    return body_kept(part, w->keep) ? copy_range(w, part->text_end, part->end) : 0;
  }
  if (part->children.empty()) return copy_range(w, part->text_end, part->end);
  bool framed = !part->boundary_line.empty();
  for (const MimePart *child : part->children) {
    if (framed && (rc = put_line(w, part->boundary_line)) != 0) return rc;
    if ((rc = write_part(w, child)) != 0) return rc;
  }
  return framed ? put_line(w, part->closing_line) : 0;
}

}  // namespace

int mime_write_part(MimePart *part, BufFile *source, BufFile *destination, int keep_attachments) {
  if (!part || !source || !destination) return err_fail(ERR_FILE_WRITE);
  Writer w{source, destination, keep_attachments};
  return write_part(&w, part);
}
