// The anti-spam engine's two rule lists and the theme words' patterns.
//
// Checks run on the delivery threads while the refresh thread loads a
// changed file: each list is swapped whole under a mutex and a check keeps
// its own reference, so a list is freed only once no check walks it.
#include "filtering/rules/filter_antispam.h"

#include "filtering/rules/filter_engine.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/mime_words.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace {

using Rules = std::shared_ptr<const FilterList>;

struct ListFile {
  const char *tag;
  int kind;
  int error_code;
  const char *error_text;
};

const ListFile kLists[] = {
    {"SPAMFILTER", FILTER_KIND_SPAMFILTER, 520, "error in read mail spamfilter:"},
    {"WLCFILTER", FILTER_KIND_WLCFILTER, 521, "error in read mail wlcfilter:"},
};

std::mutex g_mutex;
Rules g_rules[2];

Rules current(FilterAntispamList list) {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_rules[list];
}

using Body = std::unique_ptr<FilterBody, void (*)(FilterBody *)>;

bool blank(const char *text) {
  for (; *text; text++)
    if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') return false;
  return true;
}

std::string encoded_name(const std::string &name) {
  char *word = mime_encode_word_utf8(name.c_str(), 1);
  std::string out = word ? word : name;
  Sys_x_Free(word);
  return out;
}

}  // namespace

bool filter_antispam_load(FilterAntispamList list, const char *path) {
  if ((list != FILTER_ANTISPAM_SPAM && list != FILTER_ANTISPAM_WHITE) || !path) return false;
  const ListFile &file = kLists[list];
  std::shared_ptr<FilterList> rules(filter_list_new(), filter_list_free);
  // An empty file is an empty list; anything else must be read and parse.
  FileStat st{};
  bool ok = Sys_x_Stat(path, &st) == 0 && st.kind == 1;
  if (ok && st.full_size > 0) {
    char *text = file_read_all(path);
    ok = text && (blank(text) || filter_list_read(nullptr, nullptr, file.tag, rules.get(), text,
                                                  file.kind, path));
    Sys_x_Free(text);
  }
  if (!ok) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, file.error_code, "%s%s", file.error_text, path);
    return false;
  }
  Rules old;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    old = std::exchange(g_rules[list], std::move(rules));
  }
  return true;  // old goes here, or with the last check still holding it
}

bool filter_antispam_white_match(SpoolMessage *message, std::string *rule_name) {
  Rules rules = current(FILTER_ANTISPAM_WHITE);
  if (!rules || !message) return false;
  Body body(filter_body_new(message), filter_body_free);
  for (const auto &rule : rules->rules) {
    if (!rule->enable || !filter_match_conditions(*rule, message, body.get(), nullptr)) continue;
    if (rule_name) *rule_name = rule->qualified_name;
    return true;
  }
  return false;
}

float filter_antispam_spam_score(SpoolMessage *message, std::string *detail) {
  Rules rules = current(FILTER_ANTISPAM_SPAM);
  if (!rules || !message) return 0;
  Body body(filter_body_new(message), filter_body_free);
  float sum = 0;
  for (const auto &rule : rules->rules) {
    float score = float(rule->score);
    if (!rule->enable || score == 0 ||
        !filter_match_conditions(*rule, message, body.get(), nullptr))
      continue;
    sum += score;
    if (detail) {
      char number[64];
      std::snprintf(number, sizeof number, "%f", double(score));
      *detail += ";" + encoded_name(rule->name) + ";" + number;
    }
  }
  return sum;
}

void filter_antispam_clear() {
  Rules old[2];
  std::lock_guard<std::mutex> guard(g_mutex);
  for (int i = 0; i < 2; i++) old[i] = std::exchange(g_rules[i], nullptr);
}

void *filter_antispam_pattern_parse(const char *word) {
  return filter_pattern_parse(word).release();
}

bool filter_antispam_pattern_match(const void *pattern, const char *text) {
  const auto *p = static_cast<const FilterPattern *>(pattern);
  return p && filter_pattern_match(*p, text, nullptr);
}

void filter_antispam_pattern_free(void *pattern) { delete static_cast<FilterPattern *>(pattern); }
