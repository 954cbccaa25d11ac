// Decoded text of MIME parts: search, collection and text files.
//
// A text part's body is read from the file by its offsets, decoded by its
// Content-Transfer-Encoding, converted from its charset to UTF-8 and, for
// HTML, turned into plain text. The result is cached on the part, so a
// second search of the same message does not decode again; the tree never
// changes after it was built, so the cache never goes stale.
#include <cstring>
#include <new>

#include "access/mail/html_text.h"
#include "access/mail/mime.h"
#include "access/mail/mime_private.h"
#include "access/mail/mime_stream_private.h"
#include "foundation/charset/charset.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/mime_codec.h"
#include "foundation/text/mime_words.h"

using mime_detail::iequal;
using mime_detail::trim;

namespace {

constexpr int64_t kMaxTextBody = 64 * 1024 * 1024;

std::string decode_base64(const std::string &in) {
  std::string out(mime_base64_decoded_size(in.size()), '\0');
  out.resize(mime_base64_decode(in.data(), in.size(), out.data()));
  return out;
}

// Quoted-printable; a soft break before a bare LF (a file with LF line
// ends) counts like one before CR LF.
std::string decode_qp(const std::string &in) {
  std::string text;
  text.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); i++) {
    text.push_back(in[i]);
    if (in[i] == '=' && i + 1 < in.size() && in[i + 1] == '\n') text.push_back('\r');
  }
  std::string out(text.size(), '\0');
  out.resize(mime_qp_decode(text.data(), text.size(), out.data()));
  return out;
}

// Text in charset to UTF-8; a text without charset, in an unknown one or
// already in UTF-8 stays as it is.
std::string to_utf8(const std::string &text, const std::string &charset) {
  if (charset.empty() || iequal(charset, "utf-8") || iequal(charset, "utf8")) return text;
  char *converted = charset_convert_by_name(text.c_str(), charset.c_str(), "UTF-8");
  if (!converted) return text;
  std::string out(converted);
  Sys_x_Free(converted);
  return out;
}

bool read_range(BufFile *source, int64_t from, int64_t to, std::string *out) {
  out->clear();
  if (from < 0 || to <= from) return true;
  if (to - from > kMaxTextBody) to = from + kMaxTextBody;
  if (mime_stream::seek(source, from) != 0) return false;
  out->resize(static_cast<size_t>(to - from));
  long n = mime_stream::read(source, out->data(), out->size());
  if (n < 0) return false;
  out->resize(static_cast<size_t>(n));
  return true;
}

bool is_html(const MimePart *part) { return iequal(part->subtype, "html"); }

bool is_multipart(const MimePart *part) { return iequal(part->type, "multipart"); }

// Reads, decodes and converts the body of a text part into its cache.
bool build_text(MimePart *part, BufFile *source) {
  if (!source) return false;
  std::string body;
  if (!read_range(source, part->body_start, part->end, &body)) return false;
  const MimeHeader *cte = mime_find_header(part, "content-transfer-encoding");
  std::string encoding = cte ? trim(cte->value) : std::string();
  if (iequal(encoding, "base64")) body = decode_base64(body);
  else if (iequal(encoding, "quoted-printable")) body = decode_qp(body);
  const MimeParam *cs = mime_find_param(part, "charset");
  part->charset[0] = '\0';
  std::string charset;
  if (cs && cs->value.size() < 127) {
    charset = cs->value;
    std::memcpy(part->charset, charset.c_str(), charset.size() + 1);
  }
  // GB2312 text often holds GBK characters: read it as GBK.
  if (iequal(charset, "gb2312")) charset = "gbk";
  part->text_decoded = to_utf8(body, charset);
  part->text_plain = is_html(part) ? html_text_convert(part->text_decoded, false) : std::string();
  part->text_cached = true;
  return true;
}

// Calls visit for each text part at or below part: the part itself when it
// is a text part, else its children, descending into multipart children.
template <typename Visit>
bool each_text_part(MimePart *part, Visit visit) {
  if (mime_is_text_part(part)) return visit(part);
  for (MimePart *child : part->children) {
    if (mime_is_text_part(child)) {
      if (visit(child)) return true;
    } else if (is_multipart(child)) {
      if (each_text_part(child, visit)) return true;
    }
  }
  return false;
}

}  // namespace

const std::string *mime_part_text(MimePart *part, BufFile *source, int html_source) {
  if (!part) return nullptr;
  if (!part->text_cached) {
    try {
      if (!build_text(part, source)) return nullptr;
    } catch (const std::bad_alloc &) {
      err_set(ERR_MEMORY);
      return nullptr;
    }
  }
  if (is_html(part) && !html_source) return &part->text_plain;
  return &part->text_decoded;
}

int mime_extract_text(MimePart *part, BufFile *source, int html_source, MimeTextTest test,
                      void *test_context, MimeTextCollect collect, void *collect_context,
                      int *counter) {
  if (!part) return 0;
  bool matched = each_text_part(part, [&](MimePart *p) {
    if (counter) (*counter)++;
    const std::string *text = mime_part_text(p, source, html_source);
    if (!text) return false;
    if (collect) collect(collect_context, *text, is_html(p) && html_source);
    return test && test(test_context, *text);
  });
  return matched ? 1 : 0;
}

int mime_extract_text_file(MimePart *part, BufFile *destination, BufFile *source) {
  if (!part || !destination) return err_fail(ERR_FILE_WRITE);
  int rc = 0;
  each_text_part(part, [&](MimePart *p) {
    const std::string *text = mime_part_text(p, source, 0);
    if (!text) return false;
    if (mime_stream::write(destination, text->data(), text->size()) !=
        static_cast<long>(text->size())) {
      rc = err_fail(ERR_FILE_WRITE);
      return true;
    }
    return false;
  });
  return rc;
}

bool mime_attachment_name_matches(const MimePart *part, MimeNameTest test, void *context,
                                  int raw) {
  if (!part || !test) return false;
  for (const MimePart *child : part->children) {
    if (!iequal(child->disposition, "attachment") && !iequal(child->disposition, "inline"))
      continue;
    const MimeParam *name = mime_find_disposition_param(child, "filename");
    if (!name) continue;
    std::string charset;
    std::string decoded = name->value;
    if (!raw) {
      char used[32] = {};
      char *text = mime_decode_header_words(name->value.c_str(), used);
      if (text) {
        decoded = text;
        Sys_x_Free(text);
      }
      charset = used;
      if (iequal(charset, "gb2312")) charset = "gbk";
    }
    if (test(context, decoded, charset)) return true;
  }
  return false;
}
