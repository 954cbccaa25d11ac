// What FETCH writes from a message's MIME tree: the ENVELOPE, the
// BODYSTRUCTURE / BODY structure (RFC 3501 7.4.2) and message data as
// literals.
//
// Stored messages normally end their lines in CR LF, but a message that came
// with bare LFs is stored as it came. Every byte range goes out with each
// bare LF sent as CR LF, and every size the client is told (RFC822.SIZE,
// the structure's body sizes, literal counts) counts it so, so the numbers
// always agree with the bytes sent.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "access/imap4/imap_private.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/rfc822.h"
#include "foundation/text/str.h"

namespace {

inline constexpr int kBlock = 512;

std::string unfold(const std::string &value) {
  std::string out;
  for (char c : value)
    if (c != '\r' && c != '\n') out.push_back(c == '\t' ? ' ' : c);
  size_t a = out.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  size_t b = out.find_last_not_of(' ');
  return out.substr(a, b - a + 1);
}

std::string header_value(const MimePart *part, const char *name) {
  const MimeHeader *h = mime_find_header(part, name);
  return h ? unfold(h->value) : std::string();
}

// A field as an nstring: NIL when the message has no such field, its
// unfolded value (perhaps "") when it has one.
void write_field(ImapSession &s, const MimePart *part, const char *name) {
  const MimeHeader *h = mime_find_header(part, name);
  if (h)
    imap_output_astring(s, unfold(h->value));
  else
    imap_output_string(s, "NIL");
}

// Display name of an address entry: its words with quotes taken off.
std::string token_words(const Rfc822Token *t, int stop_type) {
  std::string out;
  for (; t; t = t->next) {
    if (t->type == stop_type) break;
    if (t->type == '(') continue;
    std::string word;
    if (t->type == '"') {
      for (int i = 0; i < t->length; ++i) {
        if (t->text[i] == '\\' && i + 1 < t->length) ++i;
        word.push_back(t->text[i]);
      }
    } else {
      word.assign(t->text, size_t(t->length));
    }
    if (!out.empty() && (t->type == 0 || t->type == '"')) out.push_back(' ');
    out += word;
  }
  return out;
}

std::string token_text(const Rfc822Token *t) {
  std::string out;
  for (; t; t = t->next) {
    if (t->type == '(') continue;
    if (t->type == '"') out.push_back('"');
    out.append(t->text, size_t(t->length));
    if (t->type == '"') out.push_back('"');
  }
  return out;
}

void write_address(ImapSession &s, const std::string &name, const std::string &address) {
  size_t at = address.rfind('@');
  std::string local = at == std::string::npos ? address : address.substr(0, at);
  std::string host = at == std::string::npos ? std::string() : address.substr(at + 1);
  // A source route, as in <@relay:user@host>, is the address's adl.
  std::string route;
  size_t colon = local.rfind(':');
  if (!local.empty() && local[0] == '@' && colon != std::string::npos) {
    route = local.substr(0, colon);
    local.erase(0, colon + 1);
  }
  imap_output_string(s, "(");
  imap_output_nstring(s, name);
  imap_output_string(s, " ");
  imap_output_nstring(s, route);
  imap_output_string(s, " ");
  imap_output_astring(s, local);
  imap_output_string(s, " ");
  if (host.empty())
    imap_output_string(s, "NIL");
  else
    imap_output_astring(s, host);
  imap_output_string(s, ")");
}

// An address list, NIL when the field is absent or holds no address.
void write_address_field(ImapSession &s, const std::string &value) {
  Rfc822TokenList *tokens = value.empty() ? nullptr : rfc822_tokenize(value.c_str());
  Rfc822AddressList *list =
      tokens ? rfc822_parse_addresses(tokens, RFC822_PHRASE_WORDS_ONLY) : nullptr;
  if (!list || list->count == 0) {
    imap_output_string(s, "NIL");
  } else {
    imap_output_string(s, "(");
    for (int i = 0; i < list->count; ++i) {
      const Rfc822Address &e = list->entries[i];
      std::string name = token_words(e.name, ':');
      bool group_end = e.name && e.name->type == ';' && !e.address;
      bool group_start = !group_end && !e.address && e.name;
      if (group_end) {
        imap_output_string(s, "(NIL NIL NIL NIL)");
      } else if (group_start) {
        imap_output_string(s, "(NIL NIL ");
        imap_output_astring(s, name);
        imap_output_string(s, " NIL)");
      } else {
        write_address(s, name, token_text(e.address));
      }
    }
    imap_output_string(s, ")");
  }
  rfc822_list_free(list);
  rfc822_list_free(tokens);
}

bool is_multipart(const MimePart *part) { return mime_type_is(part, "multipart"); }

std::string lower_or(const MimePart *part, const std::string &value, const char *fallback) {
  return part->has_type && !value.empty() ? value : fallback;
}

void write_params(ImapSession &s, const std::vector<MimeParam> &params) {
  if (params.empty()) {
    imap_output_string(s, "NIL");
    return;
  }
  imap_output_string(s, "(");
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) imap_output_string(s, " ");
    imap_output_astring(s, params[i].name);
    imap_output_string(s, " ");
    imap_output_astring(s, params[i].value);
  }
  imap_output_string(s, ")");
}

void write_disposition(ImapSession &s, const MimePart *part) {
  if (!part->has_disposition || part->disposition.empty()) {
    imap_output_string(s, "NIL");
    return;
  }
  imap_output_string(s, "(");
  imap_output_astring(s, part->disposition);
  imap_output_string(s, " ");
  write_params(s, part->disposition_params);
  imap_output_string(s, ")");
}

// body-fld-lang: the tags of Content-Language (RFC 3282, separated by
// commas; comments dropped) as one string, a list of strings, or NIL.
void write_language(ImapSession &s, const MimePart *part) {
  std::string value = header_value(part, "Content-Language");
  std::vector<std::string> tags;
  std::string tag;
  int depth = 0;
  for (size_t i = 0; i <= value.size(); ++i) {
    char c = i < value.size() ? value[i] : ',';
    if (c == '(') depth++;
    if (depth > 0) {
      if (c == ')') depth--;
      continue;
    }
    if (c == ',') {
      if (!tag.empty()) tags.push_back(tag);
      tag.clear();
    } else if (c != ' ' && c != '\t') {
      tag.push_back(c);
    }
  }
  if (tags.empty()) {
    imap_output_string(s, "NIL");
  } else if (tags.size() == 1) {
    imap_output_astring(s, tags[0]);
  } else {
    imap_output_string(s, "(");
    for (size_t i = 0; i < tags.size(); ++i) {
      if (i) imap_output_string(s, " ");
      imap_output_astring(s, tags[i]);
    }
    imap_output_string(s, ")");
  }
}

// The extension data every part ends with: disposition, language and
// location (RFC 3501 body-ext-1part and body-ext-mpart).
void write_extension_tail(ImapSession &s, const MimePart *part) {
  write_disposition(s, part);
  imap_output_string(s, " ");
  write_language(s, part);
  imap_output_string(s, " ");
  imap_output_nstring(s, header_value(part, "Content-Location"));
}

// The nested message of a message/rfc822 part, null when there is none.
MimePart *nested_message(const MimePart *part) {
  if (!mime_is_message_rfc822(part) || part->children.empty()) return nullptr;
  return part->children[0]->nested ? part->children[0] : nullptr;
}

}  // namespace

int64_t imap_part_body_end(ImapMessage *message, const MimePart *part) {
  int64_t end = part->end;
  // The line end before a boundary line belongs to the boundary (RFC 2046
  // 5.1.1), not to the part before it, nor to the message that part holds.
  // A part at the very end of the message (no boundary line follows, the
  // message just ends) keeps its line end.
  const MimePart *holder = part->nested && part->parent ? part->parent : part;
  const MimePart *root = holder;
  while (root->parent) root = root->parent;
  if (!holder->parent || !is_multipart(holder->parent) || end <= part->body_start ||
      end >= root->end)
    return end;
  BufFile *file = imap_open_message_file(message->mail.path);
  if (!file) return end;
  char tail[2] = {0, 0};
  int64_t from = std::max(part->body_start, end - 2);
  if (Sys_x_Seek(file, from, 0) == 0) (void)Sys_x_Read(file, tail + (end - from == 1 ? 1 : 0), int(end - from));
  Sys_x_Close(file);
  if (tail[1] == '\n') end -= (tail[0] == '\r' && end - 2 >= part->body_start) ? 2 : 1;
  return end;
}

int imap_write_envelope(ImapSession &s, MimePart *part, BufFile *) {
  std::string from = header_value(part, "From");
  std::string sender = header_value(part, "Sender");
  std::string reply_to = header_value(part, "Reply-To");
  imap_output_string(s, "(");
  write_field(s, part, "Date");
  imap_output_string(s, " ");
  write_field(s, part, "Subject");
  const std::string fields[] = {from, sender.empty() ? from : sender,
                                reply_to.empty() ? from : reply_to, header_value(part, "To"),
                                header_value(part, "Cc"), header_value(part, "Bcc")};
  for (const std::string &field : fields) {
    imap_output_string(s, " ");
    write_address_field(s, field);
  }
  imap_output_string(s, " ");
  write_field(s, part, "In-Reply-To");
  imap_output_string(s, " ");
  write_field(s, part, "Message-ID");
  return imap_output_string(s, ")");
}

int imap_write_bodystructure(ImapSession &s, ImapMessage *message, MimePart *part,
                             bool extended) {
  if (is_multipart(part) && !part->children.empty()) {
    imap_output_string(s, "(");
    for (MimePart *child : part->children)
      imap_write_bodystructure(s, message, child, extended);
    imap_output_string(s, " ");
    imap_output_astring(s, part->subtype.empty() ? "mixed" : part->subtype);
    if (extended) {
      imap_output_string(s, " ");
      write_params(s, part->params);
      imap_output_string(s, " ");
      write_extension_tail(s, part);
    }
    return imap_output_string(s, ")");
  }
  bool typed = part->has_type && !part->type.empty();
  std::string type = typed ? part->type : "text";
  std::string subtype = typed ? lower_or(part, part->subtype, "plain") : "plain";
  imap_output_string(s, "(");
  imap_output_astring(s, type);
  imap_output_string(s, " ");
  imap_output_astring(s, subtype);
  imap_output_string(s, " ");
  if (!typed)
    imap_output_string(s, "(\"CHARSET\" \"US-ASCII\")");
  else
    write_params(s, part->params);
  imap_output_string(s, " ");
  imap_output_nstring(s, header_value(part, "Content-ID"));
  imap_output_string(s, " ");
  imap_output_nstring(s, header_value(part, "Content-Description"));
  imap_output_string(s, " ");
  std::string encoding = header_value(part, "Content-Transfer-Encoding");
  imap_output_astring(s, encoding.empty() ? "7BIT" : encoding);
  imap_output_string(s, " ");
  int64_t body_end = imap_part_body_end(message, part);
  int64_t lines = 0;
  imap_output_number(
      s, uint64_t(imap_wire_measure(message->mail.path, part->body_start, body_end, &lines)));
  MimePart *nested = nested_message(part);
  if (nested) {
    imap_output_string(s, " ");
    imap_write_envelope(s, nested, nullptr);
    imap_output_string(s, " ");
    imap_write_bodystructure(s, message, nested, extended);
  }
  if (str_compare_nocase(type.c_str(), "text") == 0 || nested) {
    imap_output_string(s, " ");
    imap_output_number(s, uint64_t(lines));
  }
  if (extended) {
    imap_output_string(s, " ");
    imap_output_nstring(s, header_value(part, "Content-MD5"));
    imap_output_string(s, " ");
    write_extension_tail(s, part);
  }
  return imap_output_string(s, ")");
}

int imap_write_literal_range(ImapSession &s, ImapMessage *message, int64_t start, int64_t end,
                             int64_t partial_start, int64_t partial_length) {
  const std::string &path = message->mail.path;
  int64_t total = start >= 0 && end >= start ? imap_wire_length(path, start, end) : 0;
  int64_t skip = partial_start > 0 ? std::min(partial_start, total) : 0;
  int64_t count = total - skip;
  if (partial_length >= 0) count = std::min(count, partial_length);
  BufFile *file = count > 0 ? imap_open_message_file(path) : nullptr;
  if (!file || Sys_x_Seek(file, start, 0) != 0) {
    if (file) Sys_x_Close(file);
    return imap_output_string(s, "{0}\r\n");
  }
  imap_output_string(s, "{");
  imap_output_number(s, uint64_t(count));
  imap_output_string(s, "}\r\n");
  // Walks the converted bytes, dropping the first skip and sending count.
  char block[kBlock];
  char out[2 * kBlock];
  char previous = 0;
  if (start > 0) {
    BufFile *before = imap_open_message_file(path);
    if (before && Sys_x_Seek(before, start - 1, 0) == 0) (void)Sys_x_Read(before, &previous, 1);
    if (before) Sys_x_Close(before);
  }
  int64_t left = end - start, position = 0, sent = 0;
  while (left > 0 && sent < count) {
    int n = Sys_x_Read(file, block, int(std::min<int64_t>(left, kBlock)));
    if (n <= 0) break;
    left -= n;
    int o = 0;
    for (int i = 0; i < n; ++i) {
      char c = block[i];
      if (c == '\n' && previous != '\r') {
        if (position >= skip && sent + o - 0 < count) out[o++] = '\r';
        ++position;
      }
      if (position >= skip && sent + o < count) out[o++] = c;
      ++position;
      previous = c;
    }
    imap_output_write(s, out, size_t(o));
    sent += o;
  }
  Sys_x_Close(file);
  // A file that shrank under us still owes the announced bytes.
  while (sent < count) {
    imap_output_string(s, " ");
    ++sent;
  }
  return 0;
}
