// Theme list: the reader, the swap of the whole list, and the matching of a
// message's subject, text parts and attachment names.
#include "filtering/antispam/themelist.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "access/mail/mailfile.h"
#include "filtering/antispam/antispam_ops.h"
#include "filtering/antispam/spam_desc.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/mime_words.h"
#include "foundation/text/regex.h"
#include "foundation/text/str.h"
#include "foundation/text/xml.h"
#include "transport/spool/spool_msg.h"

namespace {

// Guards the list pointer and the file time together. It is held only to copy or replace them;
// parsing and matching run outside it, and a reader's copied pointer keeps its list alive after a
// swap.
std::mutex g_mutex;
std::shared_ptr<const ThemeSet> g_themes;
// Belongs to the last file that could be read, even one that failed to parse; 0 after a failed
// stat or a clear.
int64_t g_file_time = 0;

// Frees the C string it is given. Null becomes "", so a missing attribute later converts to the
// number 0.
std::string take(char *text) {
  std::string out = text ? text : "";
  Sys_x_Free(text);
  return out;
}

// Only the prefix's length is compared, without regard to case: "Themes" passes for "theme".
bool name_begins(const char *name, const char *prefix) {
  return str_ncompare_nocase(name, prefix, strlen(prefix)) == 0;
}

// Each word lands in exactly one list: patterns when pattern_parse accepts it, otherwise words,
// which are later used as regular expressions. Repeated words are kept, so each copy counts as a
// hit of its own.
void split_words(const std::string &text, std::vector<ThemePattern> *patterns,
                 std::vector<RuleItem> *words) {
  const AntispamOps &ops = antispam_ops();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(" \t\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    // Steps over one separator, so a run of blanks yields empty words, skipped below. After the
    // last word start is past the size, which ends the loop.
    start = end + 1;
    if (word.empty()) continue;
    void *pattern = ops.pattern_parse ? ops.pattern_parse(word.c_str()) : nullptr;
    if (pattern) {
      // The deleter keeps its own copy of pattern_free, so the last owner can free the pattern
      // without consulting the operations table again.
      patterns->emplace_back(pattern, [free = ops.pattern_free](void *p) {
        if (free) free(p);
      });
    } else {
      RuleItem item;
      item.pattern = word;
      words->push_back(std::move(item));
    }
  }
}

Theme read_theme(const XmlElement *e) {
  Theme t;
  t.id = take(xml_attribute_text(e, "id"));
  t.name = take(xml_attribute_text(e, "name"));
  t.score = float(atof(take(xml_attribute_text(e, "score")).c_str()));
  t.match_number = atoi(take(xml_attribute_text(e, "matchnum")).c_str());
  t.content_text = take(xml_child_text(e, "content"));
  t.subject_text = take(xml_child_text(e, "subject"));
  t.attachment_text = take(xml_child_text(e, "attachmentname"));
  split_words(t.subject_text, &t.subject_patterns, &t.subject_words);
  split_words(t.content_text, &t.content_patterns, &t.content_words);
  split_words(t.attachment_text, &t.attachment_patterns, &t.attachment_words);
  return t;
}

// A test of one word or pattern against texts.
struct Probe {
  // count_hits sets exactly one of the two pointers. A pattern never hits while pattern_match is
  // unset.
  const RuleItem *word = nullptr;
  const void *pattern = nullptr;
  bool test(const std::string &text) const {
    if (word) return regex_test(word->pattern.c_str(), text.c_str()) > 0;
    const AntispamOps &ops = antispam_ops();
    return pattern && ops.pattern_match && ops.pattern_match(pattern, text.c_str());
  }
};

// Adapters for the MIME walkers, which hand back an untyped context: here it must be the Probe
// itself.
bool probe_text(void *context, const std::string &text) {
  return static_cast<const Probe *>(context)->test(text);
}

bool probe_name(void *context, const std::string &name, const std::string &) {
  return static_cast<const Probe *>(context)->test(name);
}

// Hits of one field's entries against the field's texts.
int count_hits(const std::vector<ThemePattern> &patterns, const std::vector<RuleItem> &words,
               bool (*hit)(const Probe &, void *), void *context) {
  int hits = 0;
  // An entry counts once, however often it occurs in the texts.
  for (const ThemePattern &p : patterns) hits += hit(Probe{nullptr, p.get()}, context) ? 1 : 0;
  for (const RuleItem &w : words) hits += hit(Probe{&w, nullptr}, context) ? 1 : 0;
  return hits;
}

struct MailContext {
  MailFile *mail;
  BufFile *stream;
};

}  // namespace

// A well-formed document with another root gives an empty set, not null, so themelist_load puts a
// list in force that scores nothing.
std::shared_ptr<const ThemeSet> themelist_parse(const char *text, std::string *error) {
  char *parse_error = nullptr;
  XmlDoc *doc = xml_doc_parse(text ? text : "", &parse_error);
  if (!doc) {
    if (error) *error = parse_error ? parse_error : "parse error";
    Sys_x_Free(parse_error);
    return nullptr;
  }
  auto set = std::make_shared<ThemeSet>();
  const XmlElement *root = xml_doc_root(doc);
  if (root && name_begins(xml_element_name(root), "themelist")) {
    for (const XmlElement *e = xml_element_first_child(root); e; e = xml_element_next(e))
      if (name_begins(xml_element_name(e), "theme")) set->push_back(read_theme(e));
  }
  xml_doc_free(doc);
  return set;
}

int themelist_load(const char *path, int delay) {
  if (!path) return 0;
  char *text = file_read_all(path);
  if (!text) return 0;
  FileStat st{};
  int64_t time = Sys_x_Stat(path, &st) == 0 ? st.write_time_ns : 0;
  std::string error;
  std::shared_ptr<const ThemeSet> set = themelist_parse(text, &error);
  Sys_x_Free(text);
  std::shared_ptr<const ThemeSet> old;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_file_time = time;
    // The replaced list moves to old, which outlives this block, so its themes and patterns are
    // not destroyed under the lock.
    if (set) old = std::exchange(g_themes, set);
  }
  if (!set) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 9300, "Error in Theme List file(%s): %s", path,
               error.c_str());
    return 1;
  }
  // Waits only when a list was replaced; a first load returns at once. The load's own reference to
  // the old list lasts through the pause.
  if (old && delay > 0) Sys_x_Sleep(delay);
  return 0;
}

std::shared_ptr<const ThemeSet> themelist_current() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_themes;
}

void themelist_clear() {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_themes.reset();
  g_file_time = 0;
}

int64_t themelist_file_time() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_file_time;
}

float theme_match(const Theme &theme, const SpoolMessage *message, MailFile *mail) {
  // Without the test for a number below 1, zero hits would reach a match number of 0 and every
  // message would score.
  if (theme.match_number < 1 || !message || !mail) return 0;
  int hits = 0;
  char *raw_subject = spoolmsg_header_value(message, "Subject");
  if (raw_subject) {
    std::string subject = take(mime_decode_header_words(raw_subject, nullptr));
    // When decoding gives nothing, the header is matched as it stands.
    if (subject.empty()) subject = raw_subject;
    Sys_x_Free(raw_subject);
    hits += count_hits(
        theme.subject_patterns, theme.subject_words,
        [](const Probe &p, void *c) { return p.test(*static_cast<std::string *>(c)); }, &subject);
  }
  // A theme with subject entries alone never causes the message to be parsed. If parsing fails,
  // the subject hits still count.
  bool need_body = !theme.content_patterns.empty() || !theme.content_words.empty() ||
                   !theme.attachment_patterns.empty() || !theme.attachment_words.empty();
  if (need_body && mailfile_ensure_parsed(mail) == 0) {
    MailContext context{mail, mailfile_open_stream(mail)};
    if (context.stream) {
      // The text parts are walked anew for each entry: three content words mean three walks over
      // the same stream.
      hits += count_hits(
          theme.content_patterns, theme.content_words,
          [](const Probe &p, void *c) {
            auto *m = static_cast<MailContext *>(c);
            return mime_extract_text(&m->mail->root, m->stream, 0, probe_text,
                                     const_cast<Probe *>(&p), nullptr, nullptr, nullptr) == 1;
          },
          &context);
      mailfile_close_stream(mail);
    }
    // Names come from the parsed tree, so they are tested even when no stream could be opened.
    hits += count_hits(
        theme.attachment_patterns, theme.attachment_words,
        [](const Probe &p, void *c) {
          auto *m = static_cast<MailContext *>(c);
          return mime_attachment_name_matches(&m->mail->root, probe_name, const_cast<Probe *>(&p),
                                              0);
        },
        &context);
  }
  // The score is all or nothing: hits beyond the match number add nothing.
  return hits >= theme.match_number ? theme.score : 0;
}

float themelist_score(const SpoolMessage *message, MailFile *mail, std::string *detail) {
  if (!message || !mail) return 0;
  // One copy serves the whole loop, so a reload meanwhile cannot mix two lists in one sum.
  std::shared_ptr<const ThemeSet> themes = themelist_current();
  if (!themes) return 0;
  float sum = 0;
  for (const Theme &theme : *themes) {
    float score = theme_match(theme, message, mail);
    // A met theme whose score is zero or negative is left out of both the sum and the detail.
    if (score <= 0) continue;
    sum += score;
    if (detail) {
      std::string word = take(mime_encode_word_utf8(theme.name.c_str(), 1));
      spam_desc_append(detail, (word.empty() ? theme.name : word).c_str(), score);
    }
  }
  return sum;
}
