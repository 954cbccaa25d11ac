// Loading spool files, stored mailbox files and plain messages into a
// SpoolMessage, and freeing it.
#include "transport/spool/spool_msg.h"

#include "core/server_config.h"
#include "core/user.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/path.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "transport/spool/addr.h"
#include "transport/spool/spool_msg_private.h"

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

// Empty members mean the default: user_exists_by_address is called directly and no recipients are
// expanded.
SpoolMsgOps g_hooks{};

// Lets every early return in spoolmsg_load free a half-filled message.
struct MessageDeleter {
  void operator()(SpoolMessage *m) const { spoolmsg_free(m); }
};
using MessagePtr = std::unique_ptr<SpoolMessage, MessageDeleter>;

struct FileCloser {
  void operator()(BufFile *f) const { Sys_x_Close(f); }
};
using FilePtr = std::unique_ptr<BufFile, FileCloser>;

// size must be at least 1, as size - 1 would wrap around at 0. Longer text is cut silently.
void copy_cut(char *out, size_t size, const std::string &text) {
  size_t n = std::min(text.size(), size - 1);
  memcpy(out, text.data(), n);
  out[n] = 0;
}

// A new StrArray holding copies of the texts; null when memory runs out.
StrArray make_array(const std::vector<std::string> &texts) {
  // One slot more than the texts, for the null that ends the array. That null is never written
  // here, so the code counts on zeroed memory, also when strarr_free walks a partly filled array.
  auto array = static_cast<StrArray>(Sys_x_Alloc((texts.size() + 1) * sizeof(char *)));
  if (!array) return nullptr;
  for (size_t i = 0; i < texts.size(); i++) {
    array[i] = str_dup(texts[i].c_str());
    if (!array[i]) {
      strarr_free(array);
      return nullptr;
    }
  }
  return array;
}

std::string join(const std::vector<std::string> &texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); i++) {
    if (i) out += ',';
    out += texts[i];
  }
  return out;
}

// A line without a usable address gives an empty vector, not an error. "MAIL FROM:<>" ends up
// here, and the caller decides whether an empty sender is allowed.
std::vector<std::string> parse_addresses(const char *line) {
  std::vector<std::string> out;
  StrArray list = addr_parse_list(line);
  if (!list) return out;
  for (int i = 0; list[i]; i++) out.emplace_back(list[i]);
  strarr_free(list);
  return out;
}

// Trims ";" from both ends of each address and drops what is left empty.
std::vector<std::string> clean_list(const std::deque<std::string> &in) {
  std::vector<std::string> out;
  for (const std::string &a : in) {
    size_t b = a.find_first_not_of(';');
    if (b == std::string::npos) continue;
    size_t e = a.find_last_not_of(';');
    out.push_back(a.substr(b, e - b + 1));
  }
  return out;
}

bool begins_nocase(const std::string &line, const char *prefix) {
  return str_ncompare_nocase(line.c_str(), prefix, strlen(prefix)) == 0 &&
         line.size() >= strlen(prefix);
}

SpoolSourceType source_of_word(const char *word) {
  static const struct {
    const char *word;
    SpoolSourceType type;
  } kWords[] = {
      {"local", SPOOL_SOURCE_LOCAL},         {"errormessage", SPOOL_SOURCE_ERRORMESSAGE},
      {"webmail", SPOOL_SOURCE_WEBMAIL},     {"auth", SPOOL_SOURCE_AUTH},
      {"pop3agent", SPOOL_SOURCE_POP3AGENT}, {"remote", SPOOL_SOURCE_REMOTE},
      {"approve", SPOOL_SOURCE_APPROVE},
  };
  for (const auto &w : kWords)
    if (str_compare_nocase(word, w.word) == 0) return w.type;
  return SPOOL_SOURCE_UNKNOWN;
}

// The envelope of a spool file (lines 1 to the marker). 0 or
// ERR_SPOOL_FILE_INVALID.
int load_envelope(SpoolMessage *m, BufFile *file) {
  // Reads in a fixed order: three free-form lines, the sender line, then recipient lines up to the
  // marker. Any other line among the recipients makes the file invalid. On success the file stands
  // just behind the last line read, where the headers are parsed next.
  std::string line;
  if (!spoolmsg_read_line(file, line)) return ERR_SPOOL_FILE_INVALID;
  copy_cut(m->line1, sizeof m->line1, line);
  if (!spoolmsg_read_line(file, line)) return ERR_SPOOL_FILE_INVALID;
  copy_cut(m->line2, sizeof m->line2, line);
  if (!spoolmsg_read_line(file, line)) return ERR_SPOOL_FILE_INVALID;
  copy_cut(m->line3, sizeof m->line3, line);
  if (!spoolmsg_read_line(file, line) || !begins_nocase(line, "MAIL FROM:"))
    return ERR_SPOOL_FILE_INVALID;
  std::vector<std::string> senders = parse_addresses(line.c_str());
  if (senders.empty() && !server_config()->smtp.allow_null_sender) return ERR_SPOOL_FILE_INVALID;

  // Local recipients go in front (so in reverse file order), others behind.
  std::deque<std::string> rcpts, org_rcpts;
  while (spoolmsg_read_line(file, line)) {
    // Only the first 13 characters are compared, so text after the marker on the same line does
    // not matter.
    if (line.compare(0, 13, SPOOL_DATA_MARKER) == 0) break;
    if (begins_nocase(line, "RCPT TO:")) {
      for (std::string &a : parse_addresses(line.c_str())) {
        bool local = g_hooks.user_exists_by_address ? g_hooks.user_exists_by_address(a.c_str())
                                                    : user_exists_by_address(a.c_str());
        // With the file order remote R, local A, local B the list becomes B, A, R.
        if (local) rcpts.push_front(std::move(a));
        else rcpts.push_back(std::move(a));
      }
    } else if (begins_nocase(line, "ORGRCPT TO:")) {
      for (std::string &a : parse_addresses(line.c_str())) org_rcpts.push_back(std::move(a));
    } else {
      return ERR_SPOOL_FILE_INVALID;
    }
  }
  std::vector<std::string> rcpt = clean_list(rcpts), org = clean_list(org_rcpts);
  if (rcpt.empty()) return ERR_SPOOL_FILE_INVALID;

  int n = int(rcpt.size());
  // Set before the arrays are allocated. spoolmsg_free loops up to this count and therefore tests
  // gateways and approvers for null.
  m->rcpt_count = n;
  m->gateways = static_cast<char **>(Sys_x_Alloc(n * sizeof(char *)));
  m->approvers = static_cast<char **>(Sys_x_Alloc(n * sizeof(char *)));
  m->rcpt_state = static_cast<int *>(Sys_x_Alloc(n * sizeof(int)));
  m->approved = static_cast<int *>(Sys_x_Alloc(n * sizeof(int)));
  if (!m->gateways || !m->approvers || !m->rcpt_state || !m->approved) return ERR_MEMORY;
  for (int i = 0; i < n; i++) {
    size_t at = rcpt[i].find("@@");
    if (at == std::string::npos) continue;
    m->gateways[i] = str_dup(rcpt[i].c_str() + at + 2);
    if (!m->gateways[i]) return ERR_MEMORY;
    rcpt[i].resize(at);
  }
  m->rcpts = make_array(rcpt);
  m->org_rcpts = make_array(org);
  m->org_rcpt_count = int(org.size());
  m->senders = make_array(senders);
  // The original recipients win over the actual ones for the joined text when the file names any.
  m->rcpts_joined = str_dup(join(org.empty() ? rcpt : org).c_str());
  m->sender_text = str_dup(join(senders).c_str());
  if (!m->rcpts || !m->org_rcpts || !m->senders || !m->rcpts_joined || !m->sender_text)
    return ERR_SPOOL_FILE_INVALID;
  // With a single recipient the domain stays null, and its accessor returns "".
  if (n >= 2) {
    char domain[ADDR_DOMAIN_SIZE];
    if (addr_split(rcpt[0].c_str(), nullptr, domain) != 0) return ERR_SPOOL_FILE_INVALID;
    m->first_rcpt_domain = str_dup(domain);
    if (!m->first_rcpt_domain) return ERR_MEMORY;
  }
  return 0;
}

// Skips a stored file's preamble through its "." line.
int skip_preamble(BufFile *file) {
  std::string line;
  // Any line that begins with "." ends the preamble; the file is then positioned at the first
  // header line.
  while (spoolmsg_read_line(file, line))
    if (!line.empty() && line[0] == '.') return 0;
  return ERR_SPOOL_FILE_NOT_FOUND;
}

// Works out the source in two steps, and the second overrides the first: the seventh field of the
// "X-QZ" header, then the sixth field of the envelope's first line. Stored and plain files have an
// empty first line, so only the header counts for them.
void set_source(SpoolMessage *m) {
  MsgHeader *xqz = msghdr_find(m->headers, "X-QZ");
  if (xqz) {
    m->xqz = str_dup(xqz->value);
    m->xqz_fields = spoolmsg_split_fields(xqz->value);
    m->xqz_field_count = strarr_count(m->xqz_fields);
    if (m->xqz_field_count > 6) {
      std::string word = m->xqz_fields[6];
      str_trim(word.data(), " \t");
      m->source = source_of_word(word.c_str());
    }
  }
  StrArray head = spoolmsg_split_fields(m->line1);
  // A head written by queue_commit_system_mail has "commit mail" as its sixth field; it matches
  // none of these words and leaves the source as it was.
  if (strarr_count(head) >= 6) {
    if (str_compare_nocase(head[5], "localmail") == 0) m->source = SPOOL_SOURCE_LOCAL;
    else if (str_compare_nocase(head[5], "errormessage") == 0) m->source = SPOOL_SOURCE_ERRORMESSAGE;
    else if (str_compare_nocase(head[5], "approve") == 0) m->source = SPOOL_SOURCE_APPROVE;
  }
  strarr_free(head);
}

}  // namespace

// Empty fields are kept so that positions stay fixed: "a;;b" gives three fields. Null or empty
// text gives one empty field. The result is null only when memory runs out.
StrArray spoolmsg_split_fields(const char *text) {
  std::vector<std::string> fields;
  const char *start = text ? text : "";
  for (;;) {
    const char *semi = strchr(start, ';');
    if (!semi) {
      fields.emplace_back(start);
      break;
    }
    fields.emplace_back(start, semi);
    start = semi + 1;
  }
  return make_array(fields);
}

// An empty line returns true with empty text; false means the end of the file.
bool spoolmsg_read_line(BufFile *file, std::string &out) {
  if (!msghdr_read_line(file, &out)) return false;
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
  return true;
}

// The struct is copied, so the caller's own need not outlive the call. Null brings the defaults
// back.
void spoolmsg_set_ops(const SpoolMsgOps *hooks) { g_hooks = hooks ? *hooks : SpoolMsgOps{}; }

// Skips or reads what precedes the headers according to kind, parses the headers, then derives
// sender, source and, on request, the expanded recipients. The caller owns the result and releases
// it with spoolmsg_free.
SpoolMessage *spoolmsg_load(const char *path, SpoolLoadKind kind, int expand) {
  // The length test is what the strcpy into m->path below relies on.
  if (!path || strlen(path) >= SYS_MAX_PATH) {
    (void)err_set(ERR_SPOOL_FILE_NOT_FOUND, path);
    return nullptr;
  }
  MessagePtr m(static_cast<SpoolMessage *>(Sys_x_Alloc(sizeof(SpoolMessage))));
  if (!m) {
    (void)err_set(ERR_MEMORY);
    return nullptr;
  }
  // An unknown kind is treated as a spool file.
  if (kind != SPOOL_LOAD_STORED && kind != SPOOL_LOAD_PLAIN) kind = SPOOL_LOAD_SPOOL;
  m->layout = kind == SPOOL_LOAD_STORED  ? SPOOL_LAYOUT_STORE
              : kind == SPOOL_LOAD_PLAIN ? SPOOL_LAYOUT_RAW
                                         : SPOOL_LAYOUT_SPOOL;
  strcpy(m->path, path);
  {
    std::string dir(strlen(path) + 1, '\0'), base(strlen(path) + 1, '\0');
    path_split(path, dir.data(), base.data(), nullptr);
    Sys_x_Snprintf(m->name, sizeof m->name, "%s%s", dir.c_str(), base.c_str());
  }

  FilePtr file(Sys_x_OpenRead(path));
  if (!file) {
    (void)err_set(ERR_SPOOL_FILE_NOT_FOUND, path);
    return nullptr;
  }
  m->file_size = Sys_x_FileSize(file.get());

  int rc = 0;
  if (kind == SPOOL_LOAD_STORED) rc = skip_preamble(file.get());
  else if (kind == SPOOL_LOAD_SPOOL) rc = load_envelope(m.get(), file.get());
  if (rc != 0) {
    (void)err_set(rc, path);
    return nullptr;
  }
  // Taken before the headers are parsed, since parsing moves the position on to the body.
  m->header_offset = Sys_x_Tell(file.get());

  // A failure here is only logged; the message is still loaded with the headers read so far.
  if (msghdr_list_parse(file.get(), &m->headers, 0) != 0)
    log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 127, "Invalid headers section : %s", m->name);

  // Must be recorded before the "From" address replaces the empty sender list below, after which
  // the difference is gone.
  m->null_sender = kind == SPOOL_LOAD_SPOOL && strarr_count(m->senders) == 0;
  if (kind == SPOOL_LOAD_SPOOL && server_config()->smtp.allow_null_sender &&
      strarr_count(m->senders) == 0) {
    MsgHeader *from = msghdr_find(m->headers, "from");
    StrArray list = from ? addr_parse_list(from->value) : nullptr;
    // The "From" value has no "MAIL FROM:" colon: read it as bracketed or whole.
    if (from && !list) {
      std::string line = std::string(":") + from->value;
      list = addr_parse_list(line.c_str());
    }
    if (list) {
      strarr_free(m->senders);
      // The message takes over the list, so it is not freed here.
      m->senders = list;
      Sys_x_Free(m->sender_text);
      std::vector<std::string> texts;
      for (int i = 0; list[i]; i++) texts.emplace_back(list[i]);
      m->sender_text = str_dup(join(texts).c_str());
    }
  }
  m->body_offset = Sys_x_Tell(file.get());
  file.reset();

  set_source(m.get());
  if (expand && kind == SPOOL_LOAD_SPOOL && g_hooks.expand_recipients) {
    rc = g_hooks.expand_recipients(m.get());
    // Only a negative result fails the load, and the message is then freed by its MessagePtr.
    if (rc < 0) return nullptr;
  }
  return m.release();
}

// Also handles a message whose loading stopped halfway, so fields may still be null.
void spoolmsg_free(SpoolMessage *m) {
  if (!m) return;
  strarr_free(m->senders);
  Sys_x_Free(m->sender_text);
  strarr_free(m->org_rcpts);
  strarr_free(m->rcpts);
  for (int i = 0; i < m->rcpt_count; i++) {
    if (m->gateways) Sys_x_Free(m->gateways[i]);
    if (m->approvers) Sys_x_Free(m->approvers[i]);
  }
  Sys_x_Free(m->gateways);
  Sys_x_Free(m->approvers);
  Sys_x_Free(m->rcpt_state);
  Sys_x_Free(m->approved);
  Sys_x_Free(m->rcpts_joined);
  Sys_x_Free(m->first_rcpt_domain);
  msghdr_list_free(m->headers);
  Sys_x_Free(m->xqz);
  strarr_free(m->xqz_fields);
  Sys_x_Free(m);
}

// These accessors return "" for a null message or an unset text, so callers need no null test. The
// pointers belong to the message and end with it.
const char *spoolmsg_path(const SpoolMessage *m) { return m ? m->path : ""; }
const char *spoolmsg_name(const SpoolMessage *m) { return m ? m->name : ""; }
const char *spoolmsg_line2(const SpoolMessage *m) { return m ? m->line2 : ""; }
const char *spoolmsg_line3(const SpoolMessage *m) { return m ? m->line3 : ""; }
const char *spoolmsg_rcpts_joined(const SpoolMessage *m) {
  return m && m->rcpts_joined ? m->rcpts_joined : "";
}
const char *spoolmsg_first_rcpt_domain(const SpoolMessage *m) {
  return m && m->first_rcpt_domain ? m->first_rcpt_domain : "";
}
