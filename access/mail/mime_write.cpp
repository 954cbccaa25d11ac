// Writing a parsed part back out, with or without its attachment bodies,
// or with a domain's footers added to its text parts.
//
// The bytes come from the source file by the offsets of the tree: the
// header block (and a multipart's preamble), then each child framed by its
// boundary line, then the closing line. A boundary line is preceded by CR LF
// only when the bytes written so far do not already end with a line end, so
// that a message written with every body kept comes out unchanged.
#include "access/mail/mime.h"
#include "access/mail/mime_private.h"
#include "access/mail/mime_stream_private.h"
#include "core/server_config.h"
#include "foundation/charset/charset.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/mime_codec.h"
#include "foundation/text/str.h"

#include <memory>

namespace {

struct Writer {
  BufFile *source;
  BufFile *destination;
  int keep;
  char last = '\n';  // last byte written; a fresh output counts as a line start
  const char *plain_footer = nullptr;  // footers: null, or UTF-8 texts
  const char *html_footer = nullptr;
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


// ---- Footers ------------------------------------------------------------

std::string lower_trim(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  size_t start = text.find_first_not_of(" \t");
  text = start == std::string::npos ? "" : text.substr(start);
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return text;
}

// The footer in the part's charset, else the default one, else as given.
std::string footer_for(const char *footer, const MimePart *part) {
  std::string charset = server_config()->general.default_encoding;
  if (const MimeParam *p = mime_find_param(part, "charset"); p && p->value.size() < 31)
    charset = p->value;
  for (const std::string &to : {charset, server_config()->general.default_encoding}) {
    if (to.empty()) continue;
    if (char *converted = footer_text_convert(footer, "utf-8", to.c_str())) {
      std::string out = converted;
      Sys_x_Free(converted);
      return out;
    }
  }
  return footer;
}

int read_range(Writer *w, int64_t from, int64_t to, std::string *out) {
  out->clear();
  if (to <= from) return 0;
  if (mime_stream::seek(w->source, from) != 0) return err_fail(ERR_FILE_SEEK);
  out->resize(size_t(to - from));
  int64_t got = 0;
  while (got < to - from) {
    long n = mime_stream::read(w->source, out->data() + got, size_t(to - from - got));
    if (n <= 0) return err_fail(ERR_FILE_READ);
    got += n;
  }
  return 0;
}

// "\r\n<br/>" and the footer before every "</body>" (any case); at the end
// when there is none.
std::string with_html_footer(const std::string &body, const std::string &footer) {
  std::string block = "\r\n<br/>" + footer;
  std::string out;
  size_t pos = 0;
  bool placed = false;
  for (;;) {
    size_t at = std::string::npos;
    for (size_t i = pos; i + 7 <= body.size(); ++i)
      if (str_ncompare_nocase(body.c_str() + i, "</body>", 7) == 0) {
        at = i;
        break;
      }
    if (at == std::string::npos) break;
    out.append(body, pos, at - pos);
    out += block;
    out.append(body, at, 7);
    pos = at + 7;
    placed = true;
  }
  out.append(body, pos, std::string::npos);
  if (!placed) out += block;
  return out;
}

// One text/plain or text/html part with its footer: the body decoded by
// its transfer encoding, the footer added, encoded again the same way. A
// part without a transfer encoding gets the footer after its unchanged
// text; an unknown encoding leaves the part as it is.
int write_footer_part(Writer *w, const MimePart *part, const char *footer, bool html) {
  int64_t first = part->first_body_line >= 0 ? part->first_body_line : part->end;
  if (!footer || !*footer || part->end < first) return copy_range(w, part->begin, part->end);
  std::string converted = footer_for(footer, part);
  const MimeHeader *cte = mime_find_header(part, "Content-Transfer-Encoding");
  if (!cte) {
    int rc = copy_range(w, part->begin, part->end);
    if (rc == 0) rc = put(w, "\r\n\r\n", 4);
    if (rc == 0) rc = put(w, converted.data(), converted.size());
    return rc == 0 ? put(w, "\r\n", 2) : rc;
  }
  std::string encoding = lower_trim(cte->value);
  bool b64 = encoding == "base64", qp = encoding == "quoted-printable";
  if (!b64 && !qp && encoding != "7bit" && encoding != "8bit")
    return copy_range(w, part->begin, part->end);
  std::string body;
  if (int rc = read_range(w, first, part->end, &body)) return rc;
  std::string text;
  if (b64) {
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    text.resize(mime_base64_decoded_size(body.size()));
    text.resize(mime_base64_decode(body.data(), body.size(), text.data()));
  } else if (qp) {
    text.resize(body.size());
    text.resize(mime_qp_decode(body.data(), body.size(), text.data()));
  } else {
    text = body;
  }
  text = html ? with_html_footer(text, converted) : text + "\r\n\r\n" + converted;
  std::string encoded;
  if (b64) {
    encoded.resize(mime_base64_encoded_size(text.size()));
    encoded.resize(mime_base64_encode(text.data(), text.size(), encoded.data()));
  } else if (qp) {
    encoded.resize(mime_qp_encoded_size(text.size()));
    encoded.resize(mime_qp_encode(text.data(), text.size(), encoded.data()));
  } else {
    encoded = text;
  }
  int rc = copy_range(w, part->begin, part->body_start);
  if (rc == 0) rc = put(w, encoded.data(), encoded.size());
  return rc == 0 ? put(w, "\r\n", 2) : rc;
}

bool is_text(const MimePart *part, const char *subtype) {
  return mime_detail::iequal(part->type, "text") && mime_detail::iequal(part->subtype, subtype);
}

// A part with footers in its text parts: a text/plain or text/html part gets
// its footer; a multipart is written with its children; a child with a
// disposition and any other part stay as they are.
int write_footer_tree(Writer *w, const MimePart *part, bool root) {
  if (is_text(part, "plain")) return write_footer_part(w, part, w->plain_footer, false);
  if (is_text(part, "html")) return write_footer_part(w, part, w->html_footer, true);
  if (part->children.empty() || (!root && part->has_disposition))
    return copy_range(w, part->begin, part->end);
  int rc = copy_range(w, part->begin, part->text_end);
  if (rc != 0) return rc;
  bool framed = !part->boundary_line.empty();
  for (const MimePart *child : part->children) {
    if (framed && (rc = put_line(w, part->boundary_line)) != 0) return rc;
    bool untouched = child->has_disposition ||
                     (!is_text(child, "plain") && !is_text(child, "html") &&
                      !mime_detail::iequal(child->type, "multipart"));
    rc = untouched ? copy_range(w, child->begin, child->end) : write_footer_tree(w, child, false);
    if (rc != 0) return rc;
  }
  return framed ? put_line(w, part->closing_line) : 0;
}

}  // namespace

char *footer_text_convert(const char *text, const char *from, const char *to) {
  return charset_convert_by_name(text, from, to);
}

int mime_write_part_with_footers(MimePart *part, BufFile *source, BufFile *destination,
                                 const char *plain_footer, const char *html_footer) {
  if (!part || !source || !destination) return err_fail(ERR_FILE_WRITE);
  Writer w{source, destination, 1};
  w.plain_footer = plain_footer;
  w.html_footer = html_footer;
  return write_footer_tree(&w, part, true);
}

int mime_write_part(MimePart *part, BufFile *source, BufFile *destination, int keep_attachments) {
  if (!part || !source || !destination) return err_fail(ERR_FILE_WRITE);
  Writer w{source, destination, keep_attachments};
  return write_part(&w, part);
}
