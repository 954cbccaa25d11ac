// FETCH and UID FETCH: the item list, one "* n FETCH (...)" line per
// message of the set, body sections with partial ranges, and the implicit
// \Seen of a body fetched without PEEK.
#include <algorithm>
#include <cstring>

#include "access/imap4/imap_private.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/rfc822_date.h"
#include "foundation/text/str.h"

namespace {

// One parsed element of the item list. parse_items fills a vector of these before any output is
// written, and write_item later reads it once per message, so nothing specific to a message
// belongs here.
struct FetchItem {
  std::string name;           // upper case; BODY.PEEK is BODY with peek set
  bool peek = false;
  // Tells "BODY[]" (whole message, set) from plain "BODY" (structure, not set). An empty part and
  // an empty word cannot tell them apart, since both forms leave those two empty.
  bool has_section = false;
  std::vector<uint32_t> part; // part numbers of the section
  std::string word;           // "", HEADER, HEADER.FIELDS, HEADER.FIELDS.NOT, TEXT, MIME
  std::vector<std::string> fields;
  // -1 means no partial was given. A real start of 0 is different: it makes write_section add
  // "<0>" to the reply.
  int64_t partial_start = -1;
  int64_t partial_length = -1;
};

// Splits the text between the brackets into leading part numbers and a trailing word. "1.2.HEADER"
// gives part {1, 2} and word HEADER; "2" gives part {2} and no word.
bool parse_section_text(const std::string &text, FetchItem *item) {
  size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // A number may not start with 0, so each stored part number is at least 1. find_part relies on
    // this when it indexes children[n - 1]. "10" still passes, because its 0 is taken by the inner
    // loop.
    if (text[i] == '0') return false;
    uint64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      n = n * 10 + uint64_t(text[i++] - '0');
      // Tested after each digit, so n stays far below the 64-bit limit however long the digit run
      // is, and the cast to 32 bits below loses nothing.
      if (n > 0xFFFFFFFFull) return false;
    }
    item->part.push_back(uint32_t(n));
    if (i == text.size()) return true;
    if (text[i] != '.') return false;
    ++i;
  }
  item->word = text.substr(i);
  // No word is left. This is right only when there were no numbers either; "1." arrives here with
  // part {1} and is refused because of its trailing dot.
  if (item->word.empty()) return item->part.empty();
  // MIME names the header of a numbered part, so it needs at least one number, while the words
  // below are also valid for the whole message.
  if (item->word == "MIME") return !item->part.empty();
  return item->word == "HEADER" || item->word == "HEADER.FIELDS" ||
         item->word == "HEADER.FIELDS.NOT" || item->word == "TEXT";
}

// After "BODY" / "BODY.PEEK" and its "[": the section, "]" and a partial.
bool parse_section(ImapSession &s, FetchItem *item) {
  item->has_section = true;
  const ImapToken *t = imap_token_upper(s);
  if (!t) return false;
  // An immediate "]" is the empty section of "BODY[]": part and word stay empty and the closing
  // bracket is already consumed.
  if (t->kind != IMAP_TOK_RBRACKET) {
    if (t->kind != IMAP_TOK_ATOM && t->kind != IMAP_TOK_NUMBER) return false;
    if (!parse_section_text(t->text, item)) return false;
    if (item->word == "HEADER.FIELDS" || item->word == "HEADER.FIELDS.NOT") {
      t = imap_token_upper(s);
      if (!t) return false;
      // The field names come as a parenthesised list; a single bare name is accepted as well. The
      // loop ends at the first token that is not a string, which must then be the ")".
      if (t->kind == IMAP_TOK_LPAREN) {
        while ((t = imap_token_upper(s)) && imap_token_is_string(t)) item->fields.push_back(t->text);
        if (!t || t->kind != IMAP_TOK_RPAREN) return false;
      } else if (imap_token_is_string(t)) {
        item->fields.push_back(t->text);
      } else {
        return false;
      }
    }
    t = imap_token_upper(s);
    if (!t || t->kind != IMAP_TOK_RBRACKET) return false;
  }
  // A partial "<start.length>" follows the bracket directly.
  int c = imap_input_getc(s);
  // Only "<" belongs to this item. Any other character, such as the space or ")" before the next
  // item, is put back for the tokenizer; a negative c is no character and cannot be put back.
  if (c != '<') {
    if (c >= 0) imap_input_unget(s);
    return true;
  }
  t = imap_token_upper(s);
  if (!t || t->kind != IMAP_TOK_ATOM || t->text.back() != '>') return false;
  unsigned long long start = 0, length = 0;
  char tail = 0;
  // The "<" is already consumed, so the token looks like "0.2048>". Three conversions are
  // required: start 0, length 2048 and the closing ">" as tail. "0>" converts only one and is
  // refused, so a length is mandatory.
  int n = sscanf(t->text.c_str(), "%llu.%llu%c", &start, &length, &tail);
  if (n != 3 || tail != '>' || start > 0xFFFFFFFFull || length > 0xFFFFFFFFull) return false;
  item->partial_start = int64_t(start);
  item->partial_length = int64_t(length);
  return true;
}

bool known_item(const std::string &name) {
  static const char *const kNames[] = {"ALL", "FAST", "FULL", "FLAGS", "INTERNALDATE",
                                       "RFC822.SIZE", "UID", "ENVELOPE", "BODYSTRUCTURE",
                                       "BODY", "BODY.PEEK", "RFC822", "RFC822.HEADER",
                                       "RFC822.TEXT"};
  for (const char *known : kNames)
    if (name == known) return true;
  return false;
}

// Expands a macro into plain items, so write_item needs no knowledge of ALL, FAST or FULL. The
// items keep the order of names, which is also the order in the reply.
void add_macro(std::vector<FetchItem> *items, std::initializer_list<const char *> names) {
  for (const char *name : names) {
    FetchItem item;
    item.name = name;
    items->push_back(item);
  }
}

// One item from the current token on; false on a syntax error.
bool parse_item(ImapSession &s, const ImapToken *t, std::vector<FetchItem> *items) {
  // Names are compared exactly, which works because the callers read the token with
  // imap_token_upper.
  if (!t || t->kind != IMAP_TOK_ATOM || !known_item(t->text)) return false;
  FetchItem item;
  item.name = t->text;
  if (item.name == "ALL") {
    add_macro(items, {"FLAGS", "INTERNALDATE", "RFC822.SIZE", "ENVELOPE"});
    return true;
  }
  if (item.name == "FAST") {
    add_macro(items, {"FLAGS", "INTERNALDATE", "RFC822.SIZE"});
    return true;
  }
  if (item.name == "FULL") {
    add_macro(items, {"FLAGS", "INTERNALDATE", "RFC822.SIZE", "ENVELOPE", "BODY"});
    return true;
  }
  if (item.name == "BODY" || item.name == "BODY.PEEK") {
    // peek is taken from the original name before the name is folded to BODY. From here on only
    // the flag tells the two apart, and write_item uses it to decide about \Seen.
    item.peek = item.name == "BODY.PEEK";
    item.name = "BODY";
    // The bracket must follow the name directly, so one raw character is looked at instead of
    // asking for the next token.
    int c = imap_input_getc(s);
    if (c == '[') {
      if (!parse_section(s, &item)) return false;
    } else {
      if (c >= 0) imap_input_unget(s);
      // BODY.PEEK has no meaning without a section, whereas plain BODY without one asks for the
      // structure.
      if (item.peek) return false;
    }
  }
  items->push_back(std::move(item));
  return true;
}

bool parse_items(ImapSession &s, std::vector<FetchItem> *items) {
  const ImapToken *t = imap_token_upper(s);
  if (!t) return false;
  // Without a parenthesis exactly one item or macro is allowed, and the command line must end
  // after it.
  if (t->kind != IMAP_TOK_LPAREN) return parse_item(s, t, items) && imap_read_end(s);
  for (;;) {
    t = imap_token_upper(s);
    if (!t) return false;
    if (t->kind == IMAP_TOK_RPAREN) break;
    if (!parse_item(s, t, items)) return false;
  }
  // "()" is refused, so a successful parse always yields at least one item.
  return !items->empty() && imap_read_end(s);
}

void write_internaldate(ImapSession &s, const MailFile &mail) {
  FileStat st{};
  if (Sys_x_Stat(mail.path.c_str(), &st) != 0) {
    // The item is still answered, with NIL, because the "* n FETCH (" line is already under way
    // when the file's time cannot be read.
    imap_output_string(s, "INTERNALDATE NIL");
    return;
  }
  char date[RFC822_DATE_SIZE];
  rfc822_format_date_gmt(st.write_time, date);
  // "Thu, 01 Jan 1970 00:00:00 +0000" -> "01-Jan-1970 00:00:00 +0000"
  std::string text = date + 5;
  // Stops after two replacements: the first two spaces lie inside the date, while the later ones
  // separate date, time and zone and must stay.
  for (int i = 0, n = 0; i < int(text.size()) && n < 2; ++i)
    if (text[i] == ' ') {
      text[size_t(i)] = '-';
      ++n;
    }
  imap_output_string(s, "INTERNALDATE \"" + text + "\"");
}

// The part a section's numbers name (RFC 3501 6.4.5), null when none.
MimePart *find_part(MimePart *root, const std::vector<uint32_t> &numbers) {
  MimePart *message = root;  // the message the next number counts in
  MimePart *part = root;
  for (uint32_t n : numbers) {
    // Numbers count the children of a multipart. Anything else has just one part, itself, so only
    // 1 is valid there. With a text part and an image in a multipart, {2} gives the image and {3}
    // gives null.
    if (mime_type_is(message, "multipart")) {
      if (n > message->children.size()) return nullptr;
      part = message->children[n - 1];
    } else {
      if (n != 1) return nullptr;
      part = message;
    }
    // The next number counts inside the part just found. If that part is a message/rfc822 with a
    // parsed message in it, counting moves to the carried message, but the part returned is still
    // the outer one.
    message = part;
    if (mime_is_message_rfc822(part) && !part->children.empty() && part->children[0]->nested)
      message = part->children[0];
  }
  return part;
}

MimePart *nested_or_null(MimePart *part) {
  if (mime_is_message_rfc822(part) && !part->children.empty() && part->children[0]->nested)
    return part->children[0];
  return nullptr;
}

// Bytes [start, end) of the file. An empty or negative range, a file that cannot be opened and a
// failed seek all give an empty string; a short read gives only the bytes that were read.
std::string read_range(const std::string &path, int64_t start, int64_t end) {
  std::string text;
  if (start < 0 || end <= start) return text;
  BufFile *file = imap_open_message_file(path);
  if (!file) return text;
  if (Sys_x_Seek(file, start, 0) == 0) {
    text.resize(size_t(end - start));
    int n = Sys_x_Read(file, text.data(), int(text.size()));
    text.resize(n > 0 ? size_t(n) : 0);
  }
  Sys_x_Close(file);
  return text;
}

bool field_listed(const std::string &line, const std::vector<std::string> &fields) {
  size_t colon = line.find(':');
  // A line without a colon matches no field. filter_header therefore drops it for HEADER.FIELDS
  // and keeps it for HEADER.FIELDS.NOT.
  if (colon == std::string::npos) return false;
  std::string name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  for (const std::string &f : fields)
    if (str_compare_nocase(f.c_str(), name.c_str()) == 0) return true;
  return false;
}

// The header lines of [start, end) whose fields are (or, with exclude, are
// not) listed, continuation lines with their field, then the blank line.
std::string filter_header(const std::string &path, int64_t start, int64_t end,
                          const std::vector<std::string> &fields, bool exclude) {
  std::string block = read_range(path, start, end);
  std::string out;
  bool keep = false;
  size_t i = 0;
  while (i < block.size()) {
    size_t eol = block.find('\n', i);
    size_t next = eol == std::string::npos ? block.size() : eol + 1;
    std::string line = block.substr(i, next - i);
    i = next;
    if (line == "\r\n" || line == "\n") break;
    // A line starting with a space or tab continues the field above, so keep is left as it was and
    // a folded field is kept or dropped as a whole. line has at least one character here, since
    // next is always past i.
    if (line[0] != ' ' && line[0] != '\t') keep = field_listed(line, fields) != exclude;
    if (keep) out += line;
  }
  // The blank line is added here and not copied from the block, so it is present even when no
  // field matched or the header could not be read.
  out += "\r\n";
  return out;
}

// Line ends are brought to CRLF before anything is counted, so the partial offsets and the
// announced size both refer to the bytes sent. "A: b\n" becomes 6 bytes; start 2 and length 3 then
// send "{3}" and three bytes.
void write_memory_literal(ImapSession &s, const std::string &data, const FetchItem &item) {
  std::string wire;
  char previous = 0;
  for (char c : data) {
    if (c == '\n' && previous != '\r') wire.push_back('\r');
    wire.push_back(c);
    previous = c;
  }
  // A start beyond the end is cut to the size, which leaves count 0 and an empty literal; the
  // subtraction below cannot wrap.
  size_t skip = item.partial_start > 0 ? std::min<size_t>(size_t(item.partial_start), wire.size()) : 0;
  size_t count = wire.size() - skip;
  if (item.partial_length >= 0) count = std::min<size_t>(count, size_t(item.partial_length));
  imap_output_string(s, "{" + std::to_string(count) + "}\r\n");
  imap_output_write(s, wire.data() + skip, count);
}

void write_section(ImapSession &s, ImapMessage *message, const FetchItem &item) {
  imap_output_string(s, "BODY[");
  // The section is rebuilt from the parsed item, so the client can match the reply to its request.
  // BODY.PEEK is answered as BODY, and of a partial only the start is repeated: "<0.2048>" comes
  // back as "<0>".
  std::string section;
  for (size_t i = 0; i < item.part.size(); ++i) {
    if (i) section += ".";
    section += std::to_string(item.part[i]);
  }
  if (!item.word.empty()) section += (section.empty() ? "" : ".") + item.word;
  imap_output_string(s, section);
  if (!item.fields.empty()) {
    imap_output_string(s, " (");
    for (size_t i = 0; i < item.fields.size(); ++i) {
      if (i) imap_output_string(s, " ");
      imap_output_astring(s, item.fields[i]);
    }
    imap_output_string(s, ")");
  }
  imap_output_string(s, "]");
  if (item.partial_start >= 0) imap_output_string(s, "<" + std::to_string(item.partial_start) + ">");
  imap_output_string(s, " ");

  MailFile &mail = message->mail;
  MimePart *part = imap_message_parsed(&mail) ? find_part(&mail.root, item.part) : nullptr;
  // The reply's name part is already written, so a message that cannot be parsed or a part that
  // does not exist gets an empty literal, which keeps the line well formed.
  if (!part) {
    imap_output_string(s, "{0}\r\n");
    return;
  }
  // HEADER and TEXT name the message itself (no numbers) or the message a
  // message/rfc822 part carries.
  MimePart *target = part;
  // MIME is left out of this test on purpose of meaning: it asks for the header of the numbered
  // part itself, so target stays at part.
  if ((item.word == "HEADER" || item.word.rfind("HEADER.", 0) == 0 || item.word == "TEXT") &&
      !item.part.empty()) {
    target = nested_or_null(part);
    if (!target) {
      imap_output_string(s, "{0}\r\n");
      return;
    }
  }
  int64_t header_start = target == &mail.root ? mail.message_start : target->begin;
  if (item.word == "HEADER" || item.word == "MIME") {
    imap_write_literal_range(s, message, header_start, target->body_start, item.partial_start,
                             item.partial_length);
  } else if (item.word == "HEADER.FIELDS" || item.word == "HEADER.FIELDS.NOT") {
    write_memory_literal(s, filter_header(mail.path, header_start, target->body_start,
                                          item.fields, item.word == "HEADER.FIELDS.NOT"),
                         item);
  } else if (item.word == "TEXT") {
    imap_write_literal_range(s, message, target->body_start, imap_part_body_end(message, target),
                             item.partial_start, item.partial_length);
  } else if (item.part.empty()) {
    // "BODY[]": header and body of the whole message. With numbers, the branch below sends only
    // the part's body, without its MIME header.
    imap_write_literal_range(s, message, mail.message_start, mail.root.end, item.partial_start,
                             item.partial_length);
  } else {
    imap_write_literal_range(s, message, part->body_start, imap_part_body_end(message, part),
                             item.partial_start, item.partial_length);
  }
}

// Writes one item; true when it marks the message \Seen.
bool write_item(ImapSession &s, ImapMessage *message, const FetchItem &item) {
  MailFile &mail = message->mail;
  bool parsed = imap_message_parsed(&mail);
  const std::string &n = item.name;
  if (n == "FLAGS") {
    imap_output_string(s, "FLAGS " + imap_flags_text(*message));
  } else if (n == "INTERNALDATE") {
    write_internaldate(s, mail);
  } else if (n == "RFC822.SIZE") {
    imap_output_string(s, "RFC822.SIZE ");
    imap_output_number(s, uint64_t(imap_message_wire_size(message)));
  } else if (n == "UID") {
    imap_output_string(s, "UID ");
    imap_output_number(s, mail.number);
  } else if (n == "ENVELOPE") {
    imap_output_string(s, "ENVELOPE ");
    if (parsed)
      imap_write_envelope(s, &mail.root, nullptr);
    else
      imap_output_string(s, "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)");
  } else if (n == "BODYSTRUCTURE" || (n == "BODY" && !item.has_section)) {
    imap_output_string(s, n == "BODY" ? "BODY " : "BODYSTRUCTURE ");
    if (parsed)
      imap_write_bodystructure(s, message, &mail.root, n == "BODYSTRUCTURE");
    else
      imap_output_string(s, "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 0 0)");
  } else if (n == "BODY") {
    write_section(s, message, item);
    // Reading a section marks the message \Seen unless it was asked for as BODY.PEEK. RFC822 and
    // RFC822.TEXT mark it too; RFC822.HEADER does not.
    return !item.peek;
  } else if (n == "RFC822") {
    imap_output_string(s, "RFC822 ");
    imap_write_literal_range(s, message, mail.message_start, parsed ? mail.root.end : -1, -1, -1);
    return true;
  } else if (n == "RFC822.HEADER") {
    imap_output_string(s, "RFC822.HEADER ");
    imap_write_literal_range(s, message, mail.message_start, parsed ? mail.root.body_start : -1,
                             -1, -1);
  } else if (n == "RFC822.TEXT") {
    imap_output_string(s, "RFC822.TEXT ");
    imap_write_literal_range(s, message, parsed ? mail.root.body_start : -1,
                             parsed ? mail.root.end : -1, -1, -1);
    return true;
  }
  return false;
}

// One message's line; false when its file is gone (expunged elsewhere).
bool write_message(ImapSession &s, uint32_t seq, bool uid_mode,
                   const std::vector<FetchItem> &items) {
  ImapMessage *message = mailbox_message_at(s.selected.get(), seq);
  // An unknown sequence number writes nothing and counts as success; false is kept for a listed
  // message whose file has disappeared.
  if (!message) return true;
  // Held while the message is read, so an expunge elsewhere waits for it.
  MailboxLock lock(s.folders->maildir, true);
  // Checked under the lock and before the first byte of output, so a message that is gone leaves
  // no half-written FETCH line.
  if (!Sys_x_FileExists(message->mail.path.c_str())) return false;
  imap_output_string(s, "* ");
  imap_output_number(s, seq);
  imap_output_string(s, " FETCH (");
  bool first = true;
  bool names_uid = std::any_of(items.begin(), items.end(),
                               [](const FetchItem &i) { return i.name == "UID"; });
  // UID FETCH must report the UID even when it was not asked for. names_uid prevents a second UID
  // when the client did list it.
  if (uid_mode && !names_uid) {
    imap_output_string(s, "UID ");
    imap_output_number(s, message->mail.number);
    first = false;
  }
  bool seen = false;
  for (const FetchItem &item : items) {
    if (!first) imap_output_string(s, " ");
    first = false;
    // write_item stands on the left of ||, so it runs for every item. The other way round, the
    // items after the first one that sets \Seen would be skipped.
    seen = write_item(s, message, item) || seen;
  }
  imap_output_string(s, ")\r\n");
  // Done once per message after its line is complete and while the lock is still held. A folder
  // opened with EXAMINE is left unchanged, and a message already seen needs no update.
  if (seen && !s.read_only && !message->mail.seen) (void)imap_mark_seen(s, message, seq);
  return true;
}

}  // namespace

// FETCH sequence-set (items) / UID FETCH
int imap_cmd_fetch(ImapSession &s, bool uid) {
  std::vector<ImapRange> set;
  if (!imap_read_sequence_set(s, &set)) return imap_bad_arguments(s);
  std::vector<FetchItem> items;
  // The whole command is parsed before the first message is written, so a syntax error in a late
  // item cannot follow partial FETCH output.
  if (!parse_items(s, &items)) return imap_bad_arguments(s);
  std::vector<uint32_t> seqs = imap_sequence_resolve(s, set, uid);
  bool all = true;
  // The call comes before && all, so one missing message does not stop the ones after it; it only
  // changes the final reply.
  for (uint32_t seq : seqs) all = write_message(s, seq, uid, items) && all;
  // RFC 2180 4.1.2: messages expunged by another session are left out and
  // the command says so.
  imap_reply_tagged(s, all ? imap_reply::kFetchDone : imap_reply::kFetchExpunged);
  return IMAP_DONE;
}
