// MIME parser: the part tree of a message file with exact byte offsets.
//
// The file is read once, line by line. Every part records where its header
// block, body and children lie; header fields are unfolded into MimeHeader
// records and Content-Type / Content-Disposition split into their values and
// parameters. A line equal to the boundary or closing line of any enclosing
// multipart ends a part, so a part that lacks its own closing line cannot
// swallow the rest of the message. Nesting is limited to MIME_MAX_DEPTH
// levels: deeper parts are kept as leaves, so hostile input cannot exhaust
// the stack.
#include "access/mail/mime.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "access/mail/mailfile.h"
#include "access/mail/mime_private.h"
#include "access/mail/mime_stream_private.h"
#include "foundation/sys/err.h"

namespace {

// Body lines are kept only as far as needed to compare with boundaries.
constexpr size_t kLineCap = 1536;
// Header lines are kept whole up to this size; longer ones are cut.
constexpr size_t kHeaderLineCap = 65536;
constexpr size_t kNameCap = 255;
constexpr size_t kParamCap = 1536;
constexpr int kMaxDepth = 64;

using mime_detail::iequal;
using mime_detail::trim;

// The line without its trailing CR and LF bytes.
void strip_line_end(std::string *line) {
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
}

// One line read from the stream: its text without line end, where it began,
// and whether it was longer than what was kept.
struct Line {
  std::string text;
  int64_t offset = -1;
  bool cut = false;
  bool bare_lf = false;  // ended in LF alone, or too long to tell
  std::string key;  // boundary candidate: the text without trailing blanks and TABs
};

bool next_line(BufFile *stream, Line *line, size_t cap) {
  line->offset = mime_stream::tell(stream);
  if (!mime_stream::read_line(stream, &line->text, cap + 2)) return false;
  line->cut = line->text.size() == cap + 2 && line->text.back() != '\n';
  size_t n = line->text.size();
  line->bare_lf = line->cut || (n > 0 && line->text[n - 1] == '\n' &&
                                (n < 2 || line->text[n - 2] != '\r'));
  strip_line_end(&line->text);
  if (line->text.size() > cap) {
    line->text.resize(cap);
    line->cut = true;
  }
  // Boundary lines may carry trailing white space (RFC 2046 5.1.1).
  line->key.clear();
  if (!line->cut && line->text.size() >= 2 && line->text[0] == '-' && line->text[1] == '-') {
    size_t n = line->text.size();
    while (n > 2 && (line->text[n - 1] == ' ' || line->text[n - 1] == '\t')) n--;
    line->key.assign(line->text, 0, n);
  }
  return true;
}

// Marks the top part when a line ended in LF alone.
void note_line_end(MimePart *part, const Line &line) {
  if (!line.bare_lf) return;
  while (part->parent) part = part->parent;
  part->bare_lf = true;
}

// True when text is the boundary or closing line of a part above part.
bool ends_enclosing(const MimePart *part, const Line &line) {
  if (line.key.empty()) return false;
  for (const MimePart *p = part->parent; p; p = p->parent) {
    if (p->boundary_line.empty()) continue;
    if (line.key == p->boundary_line || line.key == p->closing_line) return true;
  }
  return false;
}

// One header line of part: counted on the part and, as body lines, on every
// part above it.
void count_header_line(MimePart *part) {
  part->lines++;
  for (MimePart *p = part->parent; p; p = p->parent) {
    p->lines++;
    p->body_lines++;
  }
}

void count_body_line(MimePart *part) {
  for (MimePart *p = part; p; p = p->parent) {
    p->lines++;
    p->body_lines++;
  }
}

void store_field(MimePart *part, bool *pending, MimeHeader *field) {
  if (!*pending) return;
  part->headers.push_back(std::move(*field));
  *field = MimeHeader{};
  *pending = false;
}

// Splits value at ";" outside double quotes.
std::vector<std::string> split_params(const std::string &value) {
  std::vector<std::string> pieces;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < value.size(); i++) {
    char c = value[i];
    if (quoted && c == '\\' && i + 1 < value.size()) {
      cur.push_back(c);
      cur.push_back(value[++i]);
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      pieces.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  pieces.push_back(std::move(cur));
  return pieces;
}

bool identity_encoding(const MimePart *part) {
  const MimeHeader *cte = mime_find_header(part, "content-transfer-encoding");
  if (!cte) return true;  // 7bit by default
  std::string v = trim(cte->value);
  return iequal(v, "7bit") || iequal(v, "8bit") || iequal(v, "binary");
}

const MimeParam *find_in(const std::vector<MimeParam> &list, const char *name) {
  for (const MimeParam &p : list)
    if (iequal(p.name, name)) return &p;
  return nullptr;
}

}  // namespace

MimePart *mime_part_init(MailFile *owner) {
  MimePart *part = new (std::nothrow) MimePart;
  if (!part) {
    err_set(ERR_MEMORY);
    return nullptr;
  }
  part->owner = owner;
  return part;
}

void mime_part_clear(MimePart *part) {
  if (!part) return;
  MailFile *owner = part->owner;
  for (MimePart *child : part->children) mime_part_destroy(child);
  part->children.clear();
  *part = MimePart{};
  part->owner = owner;
}

void mime_part_destroy(MimePart *part) {
  if (!part) return;
  for (MimePart *child : part->children) mime_part_destroy(child);
  part->children.clear();
  delete part;
}

void mime_split_type(const char *text, std::string *type, std::string *subtype) {
  std::string s = text ? text : "";
  size_t slash = s.find('/');
  *type = trim(slash == std::string::npos ? s : s.substr(0, slash));
  *subtype = slash == std::string::npos ? std::string() : trim(s.substr(slash + 1));
}

void mime_parse_header_params(const char *piece, std::vector<MimeParam> *list) {
  std::string s = piece ? piece : "";
  MimeParam param;
  size_t eq = s.find('=');
  param.name = trim(eq == std::string::npos ? s : s.substr(0, eq));
  if (param.name.empty()) return;
  if (eq != std::string::npos) {
    std::string v = trim(s.substr(eq + 1));
    if (!v.empty() && v[0] == '"') {
      // Quoted string: up to the closing quote, backslash escapes removed.
      for (size_t i = 1; i < v.size() && v[i] != '"'; i++) {
        if (v[i] == '\\' && i + 1 < v.size()) i++;
        param.value.push_back(v[i]);
      }
    } else {
      param.value = v;
    }
  }
  if (param.name.size() > kParamCap) param.name.resize(kParamCap);
  if (param.value.size() > kParamCap) param.value.resize(kParamCap);
  list->push_back(std::move(param));
}

namespace {

// The field value as one line (RFC 5322 2.2.3): a fold inside a quoted
// parameter, as in boundary="foo<CRLF> bar", is no part of the value.
std::string unfolded(const std::string &value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

}  // namespace

void mime_parse_content_type(MimePart *part) {
  const MimeHeader *h = mime_find_header(part, "content-type");
  part->has_type = h != nullptr;
  part->type.clear();
  part->subtype.clear();
  part->params.clear();
  if (!h) {
    // A part of a digest without its own Content-Type is a message
    // (RFC 2046 5.1.5), not text.
    const MimePart *up = part->parent;
    if (up && iequal(up->type, "multipart") && iequal(up->subtype, "digest")) {
      part->has_type = true;
      part->type = "message";
      part->subtype = "rfc822";
    }
    return;
  }
  std::vector<std::string> pieces = split_params(unfolded(h->value));
  mime_split_type(pieces[0].c_str(), &part->type, &part->subtype);
  for (size_t i = 1; i < pieces.size(); i++)
    mime_parse_header_params(pieces[i].c_str(), &part->params);
}

void mime_parse_disposition(MimePart *part) {
  const MimeHeader *h = mime_find_header(part, "content-disposition");
  part->has_disposition = h != nullptr;
  part->disposition.clear();
  part->disposition_params.clear();
  if (!h) return;
  std::vector<std::string> pieces = split_params(unfolded(h->value));
  part->disposition = trim(pieces[0]);
  for (size_t i = 1; i < pieces.size(); i++)
    mime_parse_header_params(pieces[i].c_str(), &part->disposition_params);
}

int mime_parse_headers(MimePart *part, BufFile *stream) {
  part->headers.clear();
  part->header_start = -1;
  part->header_end = -1;
  bool pending = false;
  MimeHeader field;
  Line line;
  while (next_line(stream, &line, kHeaderLineCap)) {
    note_line_end(part, line);
    if (line.text.empty()) break;  // the empty line ends the block
    char c0 = line.text[0];
    if (c0 == ' ' || c0 == '\t') {
      if (pending) field.value += "\r\n" + line.text;
    } else if (ends_enclosing(part, line)) {
      // A part without headers: leave the boundary line to the body loop.
      if (mime_stream::seek(stream, line.offset) != 0) return err_fail(ERR_FILE_SEEK);
      break;
    } else {
      store_field(part, &pending, &field);
      size_t colon = line.text.find(':');
      if (colon != std::string::npos) {
        size_t name_end = colon;
        while (name_end > 0 && (line.text[name_end - 1] == ' ' || line.text[name_end - 1] == '\t'))
          name_end--;
        field.name = line.text.substr(0, std::min(name_end, kNameCap));
        size_t v = colon + 1;
        while (v < line.text.size() && (line.text[v] == ' ' || line.text[v] == '\t')) v++;
        field.value = line.text.substr(v);
        pending = true;
        if (part->header_start < 0) part->header_start = line.offset;
      }
    }
    part->header_end = mime_stream::tell(stream);
    count_header_line(part);
  }
  store_field(part, &pending, &field);
  mime_parse_content_type(part);
  mime_parse_disposition(part);
  return 0;
}

namespace {

int parse_part(MimePart *part, BufFile *stream, int depth) {
  if (!part || !stream) return 1;
  for (MimePart *child : part->children) mime_part_destroy(child);
  part->children.clear();
  part->stream = stream;
  part->depth = depth;
  part->lines = part->body_lines = 0;
  part->first_body_line = part->end = part->text_end = -1;
  part->text_cached = false;
  if (part->owner) part->owner->part_count++;
  part->begin = mime_stream::tell(stream);
  int rc = mime_parse_headers(part, stream);
  if (rc != 0) return rc;
  if (part->owner && mime_is_text_part(part)) part->owner->text_part_count++;
  part->body_start = mime_stream::tell(stream);

  part->boundary_line.clear();
  part->closing_line.clear();
  const MimeParam *boundary = mime_find_param(part, "boundary");
  bool split = depth < kMaxDepth;
  if (boundary && !boundary->value.empty() && split) {
    part->boundary_line = "--" + boundary->value;
    part->closing_line = part->boundary_line + "--";
  }
  bool nest = split && mime_is_message_rfc822(part) && identity_encoding(part);
  bool closed = false;

  Line line;
  while (next_line(stream, &line, kLineCap)) {
    note_line_end(part, line);
    bool own = !part->boundary_line.empty() && !closed && !line.key.empty();
    if (own && line.key == part->boundary_line) {
      if (part->first_body_line < 0) part->first_body_line = line.offset;
      if (part->text_end < 0) part->text_end = line.offset;
      count_body_line(part);
      MimePart *child = mime_part_init(part->owner);
      if (!child) {
        for (MimePart *c : part->children) mime_part_destroy(c);
        part->children.clear();
        return 1;
      }
      child->parent = part;
      part->children.push_back(child);
      if (parse_part(child, stream, depth + 1) != 0) {
        for (MimePart *c : part->children) mime_part_destroy(c);
        part->children.clear();
        return 1;
      }
      continue;
    }
    if (own && line.key == part->closing_line) {
      // The epilogue after the closing line still belongs to this part.
      count_body_line(part);
      closed = true;
      continue;
    }
    if (ends_enclosing(part, line)) {
      if (mime_stream::seek(stream, line.offset) != 0) return 1;
      break;
    }
    if (part->first_body_line < 0 && !line.text.empty()) {
      part->first_body_line = line.offset;
      if (nest) {
        if (mime_stream::seek(stream, line.offset) != 0) return 1;
        if (part->text_end < 0) part->text_end = line.offset;
        MimePart *child = mime_part_init(part->owner);
        if (!child) return 1;
        child->parent = part;
        child->nested = 1;
        part->children.push_back(child);
        if (parse_part(child, stream, depth + 1) != 0) {
          for (MimePart *c : part->children) mime_part_destroy(c);
          part->children.clear();
          return 1;
        }
        nest = false;
        continue;
      }
    }
    if (part->first_body_line >= 0) count_body_line(part);
  }
  part->end = mime_stream::tell(stream);
  // A leaf's own text is its header block; so is a multipart's whose
  // boundary never appeared.
  if (part->text_end < 0) part->text_end = part->body_start;
  return 0;
}

}  // namespace

int mime_parse(MimePart *part, BufFile *stream, int depth) {
  try {
    return parse_part(part, stream, depth);
  } catch (const std::bad_alloc &) {
    err_set(ERR_MEMORY);
    return 1;
  }
}

const MimeHeader *mime_find_header(const MimePart *part, const char *name) {
  if (!part || !name) return nullptr;
  for (const MimeHeader &h : part->headers)
    if (iequal(h.name, name)) return &h;
  return nullptr;
}

const MimeParam *mime_find_param(const MimePart *part, const char *name) {
  return part && name ? find_in(part->params, name) : nullptr;
}

const MimeParam *mime_find_disposition_param(const MimePart *part, const char *name) {
  return part && name ? find_in(part->disposition_params, name) : nullptr;
}

MimePart *mime_first_child(const MimePart *part) {
  return part && !part->children.empty() ? part->children.front() : nullptr;
}

bool mime_is_message_rfc822(const MimePart *part) {
  return part && iequal(part->type, "message") && iequal(part->subtype, "rfc822");
}

bool mime_type_is(const MimePart *part, const char *type) {
  if (!part) return false;
  if (!part->has_type || part->type.empty()) return !type || !*type;
  return iequal(part->type, type);
}

bool mime_is_text_part(const MimePart *part) {
  return part && (!part->has_type || part->type.empty() || iequal(part->type, "text"));
}

bool mime_has_charset(const MimePart *part, const char *charset) {
  if (!part || !charset) return false;
  const MimeParam *p = mime_find_param(part, "charset");
  if (p && iequal(p->value, charset)) return true;
  for (const MimePart *child : part->children)
    if (mime_has_charset(child, charset)) return true;
  return false;
}
