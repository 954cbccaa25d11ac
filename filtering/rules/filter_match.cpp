// Condition matching: one handler per condition type, in a table; a type
// the table does not name is a header name.
#include "filtering/rules/filter_engine.h"
#include "filtering/rules/filter_private.h"

#include "access/mail/mailfile.h"
#include "access/mail/mime.h"
#include "core/orguser_list.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/mime_words.h"
#include "foundation/text/regex.h"
#include "foundation/text/rfc822_date.h"
#include "foundation/text/str.h"
#include "foundation/text/strarr.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

struct FilterBody {
  std::string path;
  int kind = MAILFILE_SPOOL;
  bool tried = false;
  bool ok = false;
  MailFile mail;
  BufFile *stream = nullptr;
};

namespace {

struct SysFree {
  void operator()(char *p) const { Sys_x_Free(p); }
};
using Text = std::unique_ptr<char, SysFree>;

// What one condition is tested against.
struct Input {
  const Filter &filter;
  const FilterCond &cond;
  SpoolMessage *message;
  FilterBody *body;
  const char *rcpt;
};

bool found(const std::string &pattern, const char *subject) {
  return regex_test(pattern.c_str(), subject ? subject : "") > 0;
}

bool positive(int op) { return op == FILTER_OP_EQUAL || op == FILTER_OP_INCLUDE; }

// Found for equal and include, not found for exclude; false otherwise.
bool by_operator(int op, bool hit) {
  if (positive(op)) return hit;
  if (op == FILTER_OP_EXCLUDE) return !hit;
  return false;
}

const std::vector<std::string> &pieces_or_value(const FilterCond &c,
                                                std::vector<std::string> *one) {
  if (c.has_pieces) return c.pieces;
  one->assign(1, c.value);
  return *one;
}

// The body, opened on first use with its MIME tree; null when it cannot be.
FilterBody *open_body(FilterBody *body) {
  if (!body) return nullptr;
  if (!body->tried) {
    body->tried = true;
    mailfile_init(&body->mail, MailFileKind(body->kind));
    if (mailfile_open(&body->mail, body->path.c_str(), 1, 1) == 0) {
      body->stream = mailfile_open_stream(&body->mail);
      body->ok = body->stream != nullptr;
    }
  }
  return body->ok ? body : nullptr;
}

// Header value, decoded into UTF-8 unless raw; false when absent.
bool header_text(SpoolMessage *m, const char *name, bool decode, std::string *out) {
  MsgHeader *h = msghdr_find(m->headers, name);
  if (!h) return false;
  *out = h->value ? h->value : "";
  if (decode) {
    Text decoded(mime_decode_header_words(out->c_str(), nullptr));
    if (decoded) *out = decoded.get();
  }
  return true;
}

// Piece counting over texts: a piece counts when some text holds it (equal,
// include) or some text lacks it (other operators).
bool count_pieces(const FilterCond &c, const std::vector<std::string> &texts) {
  std::vector<std::string> one;
  const auto &pieces = pieces_or_value(c, &one);
  int counted = 0;
  for (const std::string &piece : pieces) {
    bool counts = false;
    for (const std::string &t : texts) {
      bool hit = found(piece, t.c_str());
      if (positive(c.op) ? hit : !hit) {
        counts = true;
        break;
      }
    }
    if (counts) counted++;
  }
  if (!c.has_pieces) return counted == 1;
  return c.any ? counted > 0 : counted == int(pieces.size());
}

// Text conditions on a decoded header: the pattern, or every piece.
bool text_matches(const FilterCond &c, const std::string &text) {
  if (c.pattern) return by_operator(c.op, filter_pattern_match(*c.pattern, text.c_str(), nullptr));
  std::vector<std::string> one;
  const auto &pieces = pieces_or_value(c, &one);
  if (!positive(c.op) && c.op != FILTER_OP_EXCLUDE) return false;
  for (const std::string &piece : pieces)
    if (!by_operator(c.op, found(piece, text.c_str()))) return false;
  return !pieces.empty();
}

// A header condition (also "from" and "rcpt" on the header side).
bool header_matches(const Input &in, const char *name, bool decode) {
  std::string text;
  if (!header_text(in.message, name, decode && !in.cond.raw, &text)) return false;
  return by_operator(in.cond.op, found(in.cond.value, text.c_str()));
}

// The network of a value "a.b.c.d" or "a.b.c.d/m.m.m.m".
bool value_network(const std::string &value, IpNet *net) {
  StrArray parts = strarr_split(value.c_str(), "/");
  int n = strarr_count(parts);
  bool ok = n >= 1 && n <= 2 && ipnet_parse(parts, n, net) == 0;
  strarr_free(parts);
  return ok;
}

bool cond_size(const Input &in) {
  long value = std::atol(in.cond.value.c_str());
  FileStat st{};
  if (value < 1 || Sys_x_Stat(in.message->path, &st) != 0) return false;
  int64_t limit = int64_t(value) + 470;
  switch (in.cond.op) {
    case FILTER_OP_MORE:
      return st.full_size > limit;
    case FILTER_OP_LESS:
      return st.full_size < limit;
    case FILTER_OP_EQUAL:
      return st.full_size == limit;
    default:
      return false;
  }
}

bool cond_subject(const Input &in) {
  std::string text;
  if (!header_text(in.message, "Subject", !in.cond.raw, &text))
    return in.cond.op == FILTER_OP_EXCLUDE;
  return text_matches(in.cond, text);
}

bool cond_fromip(const Input &in) {
  StrArray fields = strarr_split(in.message->line1, ";");
  bool enough = strarr_count(fields) >= 3;
  std::string client = enough ? fields[1] : "";
  strarr_free(fields);
  IpNet net{}, host{};
  const char *one[] = {client.c_str()};
  if (!enough || !value_network(in.cond.value, &net) || ipnet_parse(one, 1, &host) != 0)
    return false;
  return by_operator(in.cond.op, ipnet_contains(&net, host.address));
}

bool cond_rcptip(const Input &in) {
  IpNet net{};
  if (!value_network(in.cond.value, &net)) return false;
  if (in.rcpt) return by_operator(in.cond.op, filter_ip_matches_address(in.rcpt, net));
  bool inside = false, outside = false;
  for (int i = 0; i < in.message->rcpt_count; i++)
    (filter_ip_matches_address(in.message->rcpts[i], net) ? inside : outside) = true;
  if (positive(in.cond.op)) return inside;
  return in.cond.op == FILTER_OP_EXCLUDE && outside;
}

bool cond_fromdepartment(const Input &in) {
  const char *sender = filter_first_sender(in.message);
  return *sender &&
         orguser_list_in_departments(orguser_list(), sender, in.cond.value.c_str());
}

bool cond_rcptdepartment(const Input &in) {
  SpoolMessage *m = in.message;
  bool org = m->org_rcpt_count > 0;
  StrArray list = org ? m->org_rcpts : m->rcpts;
  int n = org ? m->org_rcpt_count : m->rcpt_count;
  for (int i = 0; i < n; i++)
    if (orguser_list_in_departments(orguser_list(), list[i], in.cond.value.c_str())) return true;
  return false;
}

bool monitor_kind(int kind) {
  return kind == FILTER_KIND_SENDMONITOR || kind == FILTER_KIND_RCPTMONITOR;
}

bool cond_from(const Input &in) {
  if (monitor_kind(in.filter.kind))
    return count_pieces(in.cond, {filter_first_sender(in.message)});
  if (!msghdr_find(in.message->headers, "From")) return in.cond.op == FILTER_OP_EXCLUDE;
  return header_matches(in, "From", true);
}

bool cond_rcpt(const Input &in) {
  int kind = in.filter.kind;
  bool envelope = kind <= FILTER_KIND_RCPTFILTER || kind == FILTER_KIND_SENDAPPROVE ||
                  kind == FILTER_KIND_RCPTAPPROVE;
  if (envelope) {
    std::vector<std::string> rcpts;
    if (in.rcpt) {
      rcpts.emplace_back(in.rcpt);
    } else {
      for (int i = 0; i < in.message->rcpt_count; i++) rcpts.emplace_back(in.message->rcpts[i]);
    }
    if (count_pieces(in.cond, rcpts)) return true;
    if (kind != FILTER_KIND_SENDFILTER && kind != FILTER_KIND_RCPTFILTER) return false;
  }
  if (!msghdr_find(in.message->headers, "To")) return in.cond.op == FILTER_OP_EXCLUDE;
  return header_matches(in, "To", true);
}

struct NameTest {
  const FilterCond *cond;  // null: any name
};

bool name_test(void *context, const std::string &name, const std::string &) {
  const FilterCond *c = static_cast<NameTest *>(context)->cond;
  if (!c) return true;
  if (c->pattern) return filter_pattern_match(*c->pattern, name.c_str(), nullptr);
  return found(c->value, name.c_str());
}

bool cond_attachment(const Input &in) {
  FilterBody *body = open_body(in.body);
  if (!body) return false;
  NameTest test{&in.cond};
  return by_operator(in.cond.op,
                     mime_attachment_name_matches(&body->mail.root, name_test, &test,
                                                  in.cond.raw));
}

bool cond_includeattachment(const Input &in) {
  FilterBody *body = open_body(in.body);
  if (!body) return false;
  NameTest test{nullptr};
  return by_operator(in.cond.op,
                     mime_attachment_name_matches(&body->mail.root, name_test, &test, 1));
}

struct TextTest {
  const FilterPattern *pattern;
  const std::string *expression;
};

bool text_test(void *context, const std::string &text) {
  auto *t = static_cast<TextTest *>(context);
  if (t->pattern) return filter_pattern_match(*t->pattern, text.c_str(), nullptr);
  return found(*t->expression, text.c_str());
}

bool cond_content(const Input &in) {
  FilterBody *body = open_body(in.body);
  if (!body) return false;
  auto search = [&](const FilterPattern *pattern, const std::string *expression) {
    TextTest t{pattern, expression};
    return mime_extract_text(&body->mail.root, body->stream, 0, text_test, &t, nullptr, nullptr,
                             nullptr) == 1;
  };
  if (in.cond.pattern) return by_operator(in.cond.op, search(in.cond.pattern.get(), nullptr));
  if (!positive(in.cond.op) && in.cond.op != FILTER_OP_EXCLUDE) return false;
  std::vector<std::string> one;
  for (const std::string &piece : pieces_or_value(in.cond, &one))
    if (!by_operator(in.cond.op, search(nullptr, &piece))) return false;
  return true;
}

bool cond_charset(const Input &in) {
  FilterBody *body = open_body(in.body);
  if (!body) return false;
  return by_operator(in.cond.op, mime_has_charset(&body->mail.root, in.cond.value.c_str()));
}

bool cond_sendtime(const Input &in) {
  std::string date;
  if (!header_text(in.message, "Date", false, &date)) return false;
  int64_t when = rfc822_parse_date(date.c_str());
  return when > 0 && filter_time_match(in.cond.send_windows, when);
}

bool cond_rcpttime(const Input &in) {
  return filter_time_match(in.cond.rcpt_windows, int64_t(std::time(nullptr)));
}

// Header conditions: "!Name" matches when the header is missing, "|Name"
// when present; "!!Name" and "||Name" name the headers "!Name" and "|Name".
bool cond_header(const Input &in) {
  const std::string &type = in.cond.type;
  if (type.empty()) return false;
  bool doubled = type.size() >= 2 && type[0] == type[1] && (type[0] == '!' || type[0] == '|');
  if (!doubled && (type[0] == '!' || type[0] == '|')) {
    bool present = msghdr_find(in.message->headers, type.c_str() + 1) != nullptr;
    return type[0] == '!' ? !present : present;
  }
  std::string name = doubled ? type.substr(1) : type;
  static const char *const kDecoded[] = {"cc", "bcc", "sender", "from", "to"};
  bool decode = false;
  for (const char *d : kDecoded) decode = decode || str_compare_nocase(name.c_str(), d) == 0;
  return header_matches(in, name.c_str(), decode);
}

struct CondType {
  const char *name;
  bool (*match)(const Input &in);
};

const CondType kCondTypes[] = {
    {"size", cond_size},
    {"subject", cond_subject},
    {"fromip", cond_fromip},
    {"rcptip", cond_rcptip},
    {"fromdepartment", cond_fromdepartment},
    {"rcptdepartment", cond_rcptdepartment},
    {"from", cond_from},
    {"rcpt", cond_rcpt},
    {"attachment", cond_attachment},
    {"includeattachment", cond_includeattachment},
    {"content", cond_content},
    {"charset", cond_charset},
    {"sendtime", cond_sendtime},
    {"rcpttime", cond_rcpttime},
};

bool cond_matches(const Input &in) {
  for (const CondType &t : kCondTypes)
    if (str_compare_nocase(in.cond.type.c_str(), t.name) == 0) return t.match(in);
  return cond_header(in);
}

}  // namespace

const char *filter_first_sender(const SpoolMessage *m) {
  return strarr_count(m->senders) > 0 ? m->senders[0] : "";
}

FilterBody *filter_body_new(const SpoolMessage *message) {
  auto *body = new FilterBody();
  body->path = message->path;
  body->kind = message->layout;
  return body;
}

void filter_body_free(FilterBody *body) { delete body; }

bool filter_match_conditions(const Filter &filter, SpoolMessage *message, FilterBody *body,
                             const char *rcpt) {
  int counted = 0;
  for (const FilterCond &c : filter.conditions) {
    if (!c.has_type) continue;
    if (str_compare_nocase(c.type.c_str(), "all") == 0) return true;
    counted++;
    if (!cond_matches(Input{filter, c, message, body, rcpt})) return false;
  }
  return counted > 0;
}
