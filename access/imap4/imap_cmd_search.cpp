// SEARCH and UID SEARCH: the search keys parsed into a tree, evaluated
// message by message.
//
// Flag, set, size and date keys are decided from the index and the file;
// the text keys read the message only when the cheaper keys leave the
// answer open: HEADER, FROM, TO, CC and SUBJECT compare with the decoded
// header values (FROM, TO, CC and BCC also with each address written
// without its comments), BODY with the extracted text of the text parts, TEXT with
// both; case is ignored for ASCII letters. SENT* compare with the Date
// header, BEFORE/ON/SINCE with the INTERNALDATE, by day. Search strings
// come in the CHARSET given and are compared in UTF-8.
#include <algorithm>
#include <cstring>
#include <memory>

#include "access/imap4/imap_private.h"
#include "foundation/charset/charset.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/mime_words.h"
#include "foundation/text/rfc822.h"
#include "foundation/text/rfc822_date.h"
#include "foundation/text/str.h"

namespace {

// SK_RECENT is kept apart from SK_FLAG because it is answered from the message's recent_here, not
// from a flag of the file.
enum SearchKind {
  SK_SET, SK_ALL, SK_FLAG, SK_KEYWORD, SK_NOT, SK_AND, SK_OR, SK_HEADER, SK_BEFORE, SK_BODY,
  SK_LARGER, SK_ON, SK_SENTBEFORE, SK_SENTON, SK_SENTSINCE, SK_SINCE, SK_SMALLER, SK_TEXT,
  SK_UID, SK_RECENT, SK_ADDRESS,
};

// One key of the tree, owning its operands, so dropping the root frees the whole tree. The kind
// decides which fields count: AND and OR use left and right, NOT only left, SET and UID the set,
// size and date keys the number.
struct SearchNode {
  SearchKind kind = SK_ALL;
  std::unique_ptr<SearchNode> left, right;
  std::vector<ImapRange> set;
  int flag = 0;           // MSGFLAG_ index
  std::string field;      // header name
  std::string text;       // search string, UTF-8
  int64_t number = 0;     // size, or day (seconds of its midnight)
};

using Node = std::unique_ptr<SearchNode>;

// State of one parse. error is needed beside the returned node because parse_list also returns
// null when the line simply ends.
struct SearchContext {
  ImapSession *s;
  const Charset *charset;
  bool error = false;
};

Node make(SearchKind kind) {
  Node n = std::make_unique<SearchNode>();
  n->kind = kind;
  return n;
}

Node negate(Node inner) {
  Node n = make(SK_NOT);
  n->left = std::move(inner);
  return n;
}

Node flag_node(int flag) {
  Node n = make(SK_FLAG);
  n->flag = flag;
  return n;
}

// "1-Feb-1994": seconds of that day's midnight (UTC), 0 when unreadable.
int64_t parse_day(const std::string &text) {
  // The hyphens become spaces so that the mail date parser can read the IMAP form: "1-Feb-1994" is
  // passed on as "1 Feb 1994".
  std::string copy = text;
  std::replace(copy.begin(), copy.end(), '-', ' ');
  return rfc822_parse_date(copy.c_str());
}

// Rounds down to midnight. The second modulo keeps the remainder positive before 1970: for t = -1
// it is 86399, giving -86400, where a plain t % 86400 would give 0.
int64_t day_of(int64_t t) { return t - ((t % 86400) + 86400) % 86400; }

bool read_argument(ImapSession &s, std::string *out) { return imap_read_string(s, out); }

// The argument in UTF-8; false when it does not convert.
bool read_text(SearchContext &c, std::string *out) {
  std::string raw;
  if (!read_argument(*c.s, &raw)) return false;
  char *converted = charset_convert(raw.c_str(), c.charset, charset_find("UTF-8"));
  if (!converted) return false;
  *out = converted;
  Sys_x_Free(converted);
  return true;
}

struct FlagKey {
  const char *word;
  int flag;
  bool negated;
};

const FlagKey kFlagKeys[] = {
    {"ANSWERED", MSGFLAG_ANSWERED, false}, {"DELETED", MSGFLAG_DELETED, false},
    {"DRAFT", MSGFLAG_DRAFT, false},       {"FLAGGED", MSGFLAG_FLAGGED, false},
    {"SEEN", MSGFLAG_SEEN, false},         {"UNANSWERED", MSGFLAG_ANSWERED, true},
    {"UNDELETED", MSGFLAG_DELETED, true},  {"UNDRAFT", MSGFLAG_DRAFT, true},
    {"UNFLAGGED", MSGFLAG_FLAGGED, true},  {"UNSEEN", MSGFLAG_SEEN, true},
};

struct TextKey {
  const char *word;
  SearchKind kind;
  const char *field;
};

const TextKey kTextKeys[] = {
    {"FROM", SK_ADDRESS, "From"}, {"TO", SK_ADDRESS, "To"}, {"CC", SK_ADDRESS, "Cc"},
    {"BCC", SK_ADDRESS, "Bcc"},   {"SUBJECT", SK_HEADER, "Subject"},
    {"BODY", SK_BODY, ""},       {"TEXT", SK_TEXT, ""},
};

struct DateKey {
  const char *word;
  SearchKind kind;
};

const DateKey kDateKeys[] = {{"BEFORE", SK_BEFORE},         {"ON", SK_ON},
                             {"SINCE", SK_SINCE},           {"SENTBEFORE", SK_SENTBEFORE},
                             {"SENTON", SK_SENTON},         {"SENTSINCE", SK_SENTSINCE}};

Node parse_key(SearchContext &c, const ImapToken *t);

// Keys up to ")" (inside) or the end of the line, joined with AND; null
// with c.error set on a syntax error, null alone for no keys at the end.
Node parse_list(SearchContext &c, bool inside) {
  Node all;
  for (;;) {
    const ImapToken *t = imap_token_upper(*c.s);
    if (!t) {
      c.error = true;
      return nullptr;
    }
    // An end of line inside parentheses is no stop: it goes to parse_key, which rejects it, so
    // "(SEEN" is an error. A stray ")" at the top level fails the same way.
    if (inside && t->kind == IMAP_TOK_RPAREN) break;
    if (!inside && t->kind == IMAP_TOK_EOL) break;
    Node key = parse_key(c, t);
    if (!key) {
      c.error = true;
      return nullptr;
    }
    if (!all) {
      all = std::move(key);
    } else {
      // The tree grows to the left: A B C becomes AND(AND(A, B), C), so eval tests the keys in the
      // order the client wrote them.
      Node both = make(SK_AND);
      both->left = std::move(all);
      both->right = std::move(key);
      all = std::move(both);
    }
  }
  // "()" is an error, while an empty rest of the line is legal because imap_cmd_search has already
  // parsed the first key.
  if (!all && inside) c.error = true;
  return all;
}

Node parse_next_key(SearchContext &c) {
  const ImapToken *t = imap_token_upper(*c.s);
  return t ? parse_key(c, t) : nullptr;
}

// Builds the node for the key that starts at t and reads its arguments from the session; null
// means a syntax error. Words compare exactly, so t must come from an upper-casing token reader.
Node parse_key(SearchContext &c, const ImapToken *t) {
  if (t->kind == IMAP_TOK_LPAREN) {
    Node list = parse_list(c, true);
    return c.error ? nullptr : std::move(list);
  }
  if (t->kind != IMAP_TOK_ATOM && t->kind != IMAP_TOK_NUMBER) return nullptr;
  // A copy, because the branches below read more tokens and some still look at word afterwards.
  const std::string word = t->text;
  if (word == "ALL") return make(SK_ALL);
  for (const FlagKey &k : kFlagKeys)
    if (word == k.word) return k.negated ? negate(flag_node(k.flag)) : flag_node(k.flag);
  if (word == "RECENT") return make(SK_RECENT);
  if (word == "OLD") return negate(make(SK_RECENT));
  if (word == "NEW") {
    Node n = make(SK_AND);
    n->left = make(SK_RECENT);
    n->right = negate(flag_node(MSGFLAG_SEEN));
    return n;
  }
  // No message counts as having a keyword, so the name is read only to move past it: KEYWORD
  // matches nothing and UNKEYWORD everything.
  if (word == "KEYWORD" || word == "UNKEYWORD") {
    std::string ignored;
    if (!read_argument(*c.s, &ignored)) return nullptr;
    Node n = make(SK_KEYWORD);
    return word == "KEYWORD" ? std::move(n) : negate(std::move(n));
  }
  for (const TextKey &k : kTextKeys)
    if (word == k.word) {
      Node n = make(k.kind);
      n->field = k.field;
      if (!read_text(c, &n->text)) return nullptr;
      return n;
    }
  if (word == "HEADER") {
    Node n = make(SK_HEADER);
    if (!read_argument(*c.s, &n->field) || !read_text(c, &n->text)) return nullptr;
    return n;
  }
  for (const DateKey &k : kDateKeys)
    if (word == k.word) {
      std::string text;
      if (!read_argument(*c.s, &text)) return nullptr;
      Node n = make(k.kind);
      n->number = parse_day(text);
      if (n->number == 0) return nullptr;
      return n;
    }
  if (word == "LARGER" || word == "SMALLER") {
    const ImapToken *size = imap_token(*c.s);
    if (!size || size->kind != IMAP_TOK_NUMBER) return nullptr;
    Node n = make(word == "LARGER" ? SK_LARGER : SK_SMALLER);
    n->number = size->number;
    return n;
  }
  if (word == "NOT") {
    // NOT takes just the next key: NOT SEEN FLAGGED means (NOT SEEN) AND FLAGGED. A parenthesised
    // list counts as one key.
    Node inner = parse_next_key(c);
    return inner ? negate(std::move(inner)) : nullptr;
  }
  if (word == "OR") {
    Node n = make(SK_OR);
    // Exactly two keys must follow. In "OR SEEN" the second one meets the end of the line, which
    // parse_key refuses.
    n->left = parse_next_key(c);
    if (!n->left) return nullptr;
    n->right = parse_next_key(c);
    return n->right ? std::move(n) : nullptr;
  }
  // Whatever word is left must be a sequence set such as 3:2 or *, so an unknown key fails in the
  // set parser. After UID the set is a further argument, read from the session.
  Node n = make(SK_SET);
  if (word == "UID") {
    n->kind = SK_UID;
    return imap_read_sequence_set(*c.s, &n->set) ? std::move(n) : nullptr;
  }
  return imap_parse_sequence_set(word, &n->set) ? std::move(n) : nullptr;
}

// ---- Evaluation. ----

struct MessageView {
  ImapSession *s;
  ImapMessage *message;
  uint32_t seq;
  uint32_t highest_seq;
  uint32_t highest_uid;
  bool text_loaded = false;
  std::string body;     // extracted text, lower case
};

// Working byte by byte cannot damage UTF-8, since the bytes of a multi-byte character are all
// above 0x7F: "KäSE" becomes "käse", while "Ä" stays as it is.
std::string lower_ascii(std::string text) {
  for (char &ch : text)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch + 32);
  return text;
}

// The haystack must already be in lower case; only the needle is folded here. An empty needle is
// found in any text.
bool contains(const std::string &haystack_lower, const std::string &needle) {
  return haystack_lower.find(lower_ascii(needle)) != std::string::npos;
}

std::string decoded(const std::string &value) {
  char *text = mime_decode_header_words(value.c_str(), nullptr);
  std::string out = text ? text : value;
  Sys_x_Free(text);
  return out;
}

bool header_matches(MessageView &v, const std::string &field, const std::string &needle) {
  MailFile &mail = v.message->mail;
  if (!imap_message_parsed(&mail)) return false;
  for (const MimeHeader &h : mail.root.headers) {
    // An empty field name stands for any header, which is how TEXT uses this. An empty needle only
    // asks whether the field is present.
    if (!field.empty() && str_compare_nocase(h.name.c_str(), field.c_str()) != 0) continue;
    if (needle.empty() || contains(lower_ascii(decoded(h.value)), needle)) return true;
  }
  return false;
}

// The addresses of a field as local@host, comments and routes left out.
bool address_matches(MessageView &v, const std::string &field, const std::string &needle) {
  // The plain comparison also covers display names, so FROM ALICE is settled here. It has the
  // message parsed, too, before the headers are walked below.
  if (header_matches(v, field, needle)) return true;
  for (const MimeHeader &h : v.message->mail.root.headers) {
    if (str_compare_nocase(h.name.c_str(), field.c_str()) != 0) continue;
    std::string value = decoded(h.value);
    Rfc822TokenList *tokens = rfc822_tokenize(value.c_str());
    Rfc822AddressList *list = tokens ? rfc822_parse_addresses(tokens) : nullptr;
    bool found = false;
    for (int i = 0; list && i < list->count && !found; ++i) {
      char *text = rfc822_tokens_text(list->entries[i].address);
      if (text) {
        std::string address = text;
        size_t colon = address[0] == '@' ? address.find(':') : std::string::npos;
        if (colon != std::string::npos) address.erase(0, colon + 1);
        found = contains(lower_ascii(address), needle);
      }
      Sys_x_Free(text);
    }
    rfc822_list_free(list);
    rfc822_list_free(tokens);
    if (found) return true;
  }
  return false;
}

void collect_text(void *context, const std::string &text, bool) {
  *static_cast<std::string *>(context) += lower_ascii(text);
}

bool body_matches(MessageView &v, const std::string &needle) {
  if (!v.text_loaded) {
    // Set before the attempt, so several BODY or TEXT keys load a message at most once even if
    // loading fails. The body then stays empty and only an empty needle matches it.
    v.text_loaded = true;
    MailFile &mail = v.message->mail;
    if (imap_message_parsed(&mail)) {
      BufFile *source = imap_open_message_file(mail.path);
      if (source) {
        (void)mime_extract_text(&mail.root, source, 0, nullptr, nullptr, collect_text, &v.body,
                                nullptr);
        Sys_x_Close(source);
      }
    }
  }
  return contains(v.body, needle);
}

bool in_set(const std::vector<ImapRange> &set, uint32_t value, uint32_t star) {
  for (const ImapRange &r : set) {
    // A zero end stands for *, and the ends may come in either order. With 12 as the highest UID,
    // 11:* covers 11 to 12, and 20:* becomes 12 to 20, so the last message still matches.
    uint32_t a = r.first ? r.first : star, b = r.last ? r.last : star;
    if (a > b) std::swap(a, b);
    if (value >= a && value <= b) return true;
  }
  return false;
}

int64_t internal_day(const MailFile &mail) {
  // The file's write time serves as the INTERNALDATE; -1 marks a file that cannot be examined.
  FileStat st{};
  return Sys_x_Stat(mail.path.c_str(), &st) == 0 ? day_of(st.write_time) : -1;
}

int64_t sent_day(MessageView &v) {
  MailFile &mail = v.message->mail;
  if (!imap_message_parsed(&mail)) return -1;
  const MimeHeader *h = mime_find_header(&mail.root, "Date");
  int64_t t = h ? rfc822_parse_date(h->value.c_str()) : 0;
  if (!t) return -1;
  // The day as the sender wrote it: the zone is put back (RFC 3501 6.4.4
  // compares dates "disregarding time and timezone").
  const std::string &date = h->value;
  size_t at = date.find_last_of("+-");
  if (at != std::string::npos && at + 5 <= date.size() &&
      date.find_first_not_of("0123456789", at + 1) >= at + 5) {
    int hours = (date[at + 1] - '0') * 10 + (date[at + 2] - '0');
    int minutes = (date[at + 3] - '0') * 10 + (date[at + 4] - '0');
    int64_t offset = int64_t(hours) * 3600 + int64_t(minutes) * 60;
    // The parsed time is UTC, so the offset is added with its sign. 2 Feb 2009 23:30 -0500 parses
    // as 3 Feb 04:30; taking off 5 * 3600 = 18000 seconds brings it back to 2 Feb, as SENTON
    // 2-Feb-2009 expects.
    t += date[at] == '-' ? -offset : offset;
  }
  return day_of(t);
}

bool compare_day(SearchKind kind, int64_t day, int64_t key) {
  // An unknown day matches no date key, whichever way it compares. Under NOT the result turns
  // round, so NOT SENTON picks messages without a readable Date header.
  if (day < 0) return false;
  if (kind == SK_BEFORE || kind == SK_SENTBEFORE) return day < key;
  if (kind == SK_ON || kind == SK_SENTON) return day == key;
  return day >= key;
}

// Walks the tree with short circuits: in SEEN BODY x, a message that is not seen never has its
// body read. v is not const because the text keys load the message through it.
bool eval(const SearchNode &n, MessageView &v) {
  const MailFile &mail = v.message->mail;
  switch (n.kind) {
    case SK_ALL: return true;
    case SK_SET: return in_set(n.set, v.seq, v.highest_seq);
    case SK_UID: return in_set(n.set, mail.number, v.highest_uid);
    case SK_FLAG: return imap_message_flag(mail, n.flag);
    case SK_RECENT: return v.message->recent_here;
    case SK_KEYWORD: return false;
    case SK_NOT: return !eval(*n.left, v);
    case SK_AND: return eval(*n.left, v) && eval(*n.right, v);
    case SK_OR: return eval(*n.left, v) || eval(*n.right, v);
    // Both comparisons are strict, so a message of exactly the given size is neither LARGER nor
    // SMALLER.
    case SK_LARGER: return imap_message_wire_size(v.message) > n.number;
    case SK_SMALLER: return imap_message_wire_size(v.message) < n.number;
    case SK_BEFORE: case SK_ON: case SK_SINCE:
      return compare_day(n.kind, internal_day(mail), n.number);
    case SK_SENTBEFORE: case SK_SENTON: case SK_SENTSINCE:
      return compare_day(n.kind, sent_day(v), n.number);
    case SK_HEADER: return header_matches(v, n.field, n.text);
    case SK_ADDRESS: return address_matches(v, n.field, n.text);
    case SK_BODY: return body_matches(v, n.text);
    case SK_TEXT: return header_matches(v, "", n.text) || body_matches(v, n.text);
  }
  return false;
}

}  // namespace

// SEARCH [CHARSET name] keys / UID SEARCH
int imap_cmd_search(ImapSession &s, bool uid) {
  SearchContext c{&s, charset_find("")};
  const ImapToken *t = imap_token_upper_nobrackets(s);
  if (!t) return IMAP_END;
  if (t->kind == IMAP_TOK_ATOM && t->text == "CHARSET") {
    std::string name;
    if (!imap_read_string(s, &name)) return imap_bad_arguments(s);
    c.charset = charset_find(name.c_str());
    if (!c.charset) {
      imap_output_string(s, s.tag);
      imap_output_string(s, " NO ");
      imap_output_string(s, name);
      imap_output_string(s, imap_reply::kCharsetUnsupported);
      return IMAP_DONE;
    }
    t = imap_token_upper(s);
    if (!t) return IMAP_END;
  }
  if (t->kind == IMAP_TOK_EOL) return imap_bad_arguments(s);
  Node root = parse_key(c, t);
  if (!root) return imap_bad_arguments(s);
  Node rest = parse_list(c, false);
  // A null rest alone means there was just one key; only c.error tells a syntax error from that.
  if (c.error) return imap_bad_arguments(s);
  if (rest) {
    Node both = make(SK_AND);
    both->left = std::move(root);
    both->right = std::move(rest);
    root = std::move(both);
  }
  if (s.token.kind != IMAP_TOK_EOL) return imap_bad_arguments(s);
  FolderRecord *folder = s.selected.get();
  uint32_t n = uint32_t(folder->messages.size());
  // Output starts only after the whole command has parsed, so a refusal never follows a
  // half-written "* SEARCH" line.
  imap_output_string(s, "* SEARCH");
  for (uint32_t seq = 1; seq <= n; ++seq) {
    // The last message supplies the highest UID, which relies on messages being kept in ascending
    // UID order. In an empty folder the loop does not run, so n - 1 is never taken of zero.
    MessageView view{&s, mailbox_message_at(folder, seq), seq, n,
                     folder->messages[n - 1]->mail.number, false, std::string()};
    if (!eval(*root, view)) continue;
    imap_output_string(s, " ");
    // uid changes only what is printed: in UID SEARCH 2:3 the set still means sequence numbers.
    imap_output_number(s, uid ? view.message->mail.number : seq);
  }
  imap_output_string(s, "\r\n");
  imap_reply_tagged(s, imap_reply::kSearchDone);
  return IMAP_DONE;
}
