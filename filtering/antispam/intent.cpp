// Intent score lists: per kind and set an exact table and an ordered list of
// expressions, swapped whole under the kind's mutex.
#include "filtering/antispam/intent.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/path_root.h"
#include "filtering/antispam/spam_desc.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/str.h"

#include "foundation/text/regex.h"

namespace {

// Scores strings against two list sets per kind, one normal and one pri. Loading reads a file into
// text, parses it into a fresh Lists without a lock and swaps that in under the kind's mutex;
// intent_lookup holds the same mutex while it scores all its items, so one call sees one state of
// the lists. Setup and refresh also hold g_time_mutex, which is taken before a kind's mutex and
// never the other way round.
struct Expression {
  std::string text;
  float score = 0;
  std::shared_ptr<RegexCode> code;  // null when it did not compile
};

struct Lists {
  std::map<std::string, float> exact;  // keys lower case
  // Kept in file order, because the last match decides.
  std::vector<Expression> expressions;
};

struct Kind {
  std::mutex mutex;
  std::shared_ptr<const Lists> sets[2];
  // Shared by both sets, so the latest parsed text that names a default decides it.
  float default_score = 0;
};

Kind g_kinds[INTENT_KINDS];

constexpr size_t kLineLimit = 255;

int set_index(IntentSet set) { return set == INTENT_SET_PRI ? 1 : 0; }

std::string lower(std::string text) {
  for (char &c : text) c = char(tolower(static_cast<unsigned char>(c)));
  return text;
}

// Null when the pattern does not compile; the caller still stores the expression, which then
// matches nothing.
std::shared_ptr<RegexCode> compile(const std::string &pattern, IntentKind kind) {
  // Telephone expressions name numerals beyond ASCII: matched in UTF mode,
  // so a class or a quantifier takes whole characters.
  int flags = REGEX_CASELESS | (kind == INTENT_TEL ? REGEX_UTF : 0);
  int offset = 0;
  RegexCode *code = regex_compile(pattern.c_str(), flags, &offset);
  if (!code) {
    log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, 15001,
               "fail to compile PCRE pattern(%s)(mark:Intent slTest) at offset %d",
               spam_desc_clean(pattern).c_str(), offset);
    return nullptr;
  }
  return std::shared_ptr<RegexCode>(code, regex_code_free);
}

bool matches(const Expression &e, const std::string &subject) {
  return e.code && regex_code_match(e.code.get(), subject.data(), subject.size());
}

// Score and matched flag of one lower-cased item, under the kind's mutex.
float score_item(Kind &k, IntentKind kind, const std::string &item, bool *matched) {
  // Exact entries of both sets come before any expression, so an exact pri entry beats a normal
  // expression.
  for (const auto &set : k.sets) {
    if (!set) continue;
    auto it = set->exact.find(item);
    if (it != set->exact.end()) {
      *matched = true;
      return it->second;
    }
  }
  float score = 0;
  for (const auto &set : k.sets) {
    if (!set) continue;
    for (const Expression &e : set->expressions)
      if (matches(e, item)) {
        score = e.score;  // the last matching line wins
        *matched = true;
      }
    // A nonzero score ends the search. When the normal set gives 0, even from a match, the pri
    // expressions are tried as well, and a match there replaces the score.
    if (score != 0) break;
  }
  if (*matched) return score;
  // An unlisted 11-byte item that does not start with 0, such as 13912345678, scores 0;
  // 01012345678 takes the default.
  if (kind == INTENT_TEL && item.size() == 11 && item[0] != '0') return 0;
  return k.default_score;
}

const struct {
  const char *file;
  IntentKind kind;
  IntentSet set;
} kFiles[] = {
    {"email.rle", INTENT_EMAIL, INTENT_SET_NORMAL}, {"email_pri.rle", INTENT_EMAIL, INTENT_SET_PRI},
    {"url.rle", INTENT_URL, INTENT_SET_NORMAL},     {"url_pri.rle", INTENT_URL, INTENT_SET_PRI},
    {"tel.rle", INTENT_TEL, INTENT_SET_NORMAL},     {"tel_pri.rle", INTENT_TEL, INTENT_SET_PRI},
};
constexpr int kFileCount = int(sizeof kFiles / sizeof kFiles[0]);

std::mutex g_time_mutex;
// Indexed like kFiles and guarded by g_time_mutex.
int64_t g_file_times[kFileCount];

int64_t write_time(const std::string &path) {
  FileStat st{};
  return Sys_x_Stat(path.c_str(), &st) == 0 ? st.write_time_ns : 0;
}

std::string file_path(int index) { return path_root_get() + "conf/intent/" + kFiles[index].file; }

}  // namespace

void intent_list_parse(const std::string &text, IntentKind kind, IntentSet set) {
  if (kind < 0 || kind >= INTENT_KINDS) return;
  auto lists = std::make_shared<Lists>();
  bool has_default = false;
  float default_score = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // start moves past the whole line, so the rest of a long line is dropped and not read as a new
    // entry.
    std::string line = text.substr(start, std::min(end - start, kLineLimit));
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    size_t blank = line.find(' ');
    // The split is at the first blank: "2.5 regex:foo" gives score 2.5 and pattern regex:foo. A
    // line without a blank, or with nothing after it, is skipped.
    if (blank == std::string::npos || blank + 1 >= line.size()) continue;
    float score = float(atof(line.substr(0, blank).c_str()));
    std::string pattern = line.substr(blank + 1);
    if (str_compare_nocase(pattern.c_str(), "default") == 0) {
      has_default = true;
      default_score = score;
    } else if (str_ncompare_nocase(pattern.c_str(), "regex:", 6) == 0) {
      // An empty expression would match every item.
      if (pattern.size() == 6) continue;
      Expression e{pattern.substr(6), score, nullptr};
      e.code = compile(e.text, kind);
      lists->expressions.push_back(std::move(e));
    } else {
      // A repeated entry keeps its first score.
      lists->exact.emplace(lower(pattern), score);
    }
  }
  Kind &k = g_kinds[kind];
  // Declared before the guard, so it is destroyed after the unlock and the old lists are freed
  // outside the mutex.
  std::shared_ptr<const Lists> old;
  std::lock_guard<std::mutex> guard(k.mutex);
  old = std::exchange(k.sets[set_index(set)], std::move(lists));
  // Without a default line the earlier default stays, even one that came from the text being
  // replaced.
  if (has_default) k.default_score = default_score;
}

bool intent_list_load(const char *path, IntentKind kind, IntentSet set) {
  if (!path) return false;
  FILE *file = fopen(path, "rb");
  if (!file) return false;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  fclose(file);
  intent_list_parse(text, kind, set);
  return true;
}

void intent_engine_clear() {
  for (Kind &k : g_kinds) {
    std::lock_guard<std::mutex> guard(k.mutex);
    k.sets[0].reset();
    k.sets[1].reset();
    k.default_score = 0;
  }
}

float intent_lookup(IntentKind kind, const std::vector<std::string> &items, std::string *detail) {
  if (kind < 0 || kind >= INTENT_KINDS) return 0;
  Kind &k = g_kinds[kind];
  std::lock_guard<std::mutex> guard(k.mutex);
  float sum = 0;
  for (const std::string &raw : items) {
    std::string item = lower(raw);
    bool matched = false;
    float score = score_item(k, kind, item, &matched);
    sum += score;
    // A matched item is listed even at 0 or below, an unmatched one only when its default is above
    // 0. Both count in the sum.
    if ((score > 0 || matched) && detail) spam_desc_append(detail, item.c_str(), score);
  }
  return sum;
}

int intent_setup() {
  // Needed because a failed load leaves its set as it was, and a text without a default line does
  // not reset the default.
  intent_engine_clear();
  std::lock_guard<std::mutex> guard(g_time_mutex);
  for (int i = 0; i < kFileCount; ++i) {
    std::string path = file_path(i);
    g_file_times[i] = write_time(path);
    (void)intent_list_load(path.c_str(), kFiles[i].kind, kFiles[i].set);
  }
  return 0;
}

void intent_refresh() {
  std::lock_guard<std::mutex> guard(g_time_mutex);
  for (int i = 0; i < kFileCount; ++i) {
    std::string path = file_path(i);
    int64_t now = write_time(path);
    if (now == 0 || now == g_file_times[i]) continue;
    // The time is stored only after a successful load, so a failed one is tried again at the next
    // refresh.
    if (intent_list_load(path.c_str(), kFiles[i].kind, kFiles[i].set))
      g_file_times[i] = write_time(path);
  }
}
