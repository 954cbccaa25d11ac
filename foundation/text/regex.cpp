// Regular expressions over PCRE2 (8-bit code units, no UTF mode: subjects are
// mail text in any character set).
//
// Every match runs in a match context with a step limit and a depth limit, so
// that catastrophic backtracking ends as a failed match.
#include "foundation/text/regex.h"

// Offers one-shot calls that compile a pattern, match and discard it, and a compiled handle for
// repeated matching. Both compile through one helper, and each call that matches creates its own
// match data and limited context, so a handle carries no state from one match to the next. A match
// that fails or hits a limit ends a search loop, which keeps the texts found so far. The width
// must be defined before pcre2.h, which uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Backtracking steps and nesting depth allowed for one match. Ordinary rules
// need a few thousand steps; a hostile one stops here in milliseconds.
constexpr uint32_t kMatchLimit = 200000;
constexpr uint32_t kDepthLimit = 5000;
// Room for the whole match and groups 1 to 9.
constexpr int kCapturePairs = 10;

struct CodeFree {
  void operator()(pcre2_code *code) const { pcre2_code_free(code); }
};
struct DataFree {
  void operator()(pcre2_match_data *data) const { pcre2_match_data_free(data); }
};
struct ContextFree {
  void operator()(pcre2_match_context *context) const { pcre2_match_context_free(context); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;
using MatchData = std::unique_ptr<pcre2_match_data, DataFree>;
using MatchContext = std::unique_ptr<pcre2_match_context, ContextFree>;

// Callers must check for null: pcre2_match accepts a null context and would then run with the
// library's default limits.
MatchContext limited_context() {
  MatchContext context(pcre2_match_context_create(nullptr));
  if (context) {
    pcre2_set_match_limit(context.get(), kMatchLimit);
    pcre2_set_depth_limit(context.get(), kDepthLimit);
  }
  return context;
}

Code compile(const char *pattern, size_t length, uint32_t options, int *error, size_t *offset) {
  return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), length, options, error, offset,
                            nullptr));
}

// Strips the space character only, so tabs and line ends stay; a text of nothing but spaces
// becomes empty.
std::string trim_spaces(const char *text, size_t length) {
  size_t start = 0;
  while (start < length && text[start] == ' ') ++start;
  while (length > start && text[length - 1] == ' ') --length;
  return std::string(text + start, length - start);
}

// The texts as a StrArray; null when memory runs out.
StrArray to_strarr(const std::vector<std::string> &texts) {
  // The extra slot is never written: zeroed memory makes it the null that ends the array, and
  // likewise supplies the terminator of each string below.
  auto *array = static_cast<char **>(Sys_x_Alloc((texts.size() + 1) * sizeof(char *)));
  if (!array) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    array[i] = static_cast<char *>(Sys_x_Alloc(texts[i].size() + 1));
    if (!array[i]) {
      // The failed slot is null, so the array ends there and only the strings already copied are
      // freed.
      strarr_free(array);
      return nullptr;
    }
    std::memcpy(array[i], texts[i].data(), texts[i].size());
  }
  return array;
}

}  // namespace

int regex_test(const char *pattern, const char *subject) {
  if (!pattern || !subject) return 0;
  size_t length = std::strlen(pattern);
  uint32_t options = PCRE2_CASELESS;
  // "abc/I" is compiled as its first 3 characters with case respected; the suffix is cut by length
  // alone, so the caller's string is not modified.
  if (length >= 3 && pattern[length - 2] == '/' && pattern[length - 1] == 'I') {
    length -= 2;
    options = 0;
  }
  int error = 0;
  size_t offset = 0;
  Code code = compile(pattern, length, options, &error, &offset);
  if (!code) return REGEX_BAD_PATTERN;
  // Room for every group of the pattern: a match is never reported as
  // "no room" however many groups it has.
  MatchData data(pcre2_match_data_create_from_pattern(code.get(), nullptr));
  MatchContext context = limited_context();
  if (!data || !context) return REGEX_NO_MATCH;
  int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject), std::strlen(subject), 0,
                       0, data.get(), context.get());
  // The count follows the highest group that took part: "a(b)(c)?" on "AB" gives 2, because group
  // 2 stayed unset.
  return rc >= 0 ? rc : REGEX_NO_MATCH;
}

StrArray regex_extract_all(const char *pattern, const char *subject, int group, int limit,
                           const char *mark) {
  if (!pattern || !subject) return nullptr;
  int error = 0;
  size_t offset = 0;
  Code code = compile(pattern, PCRE2_ZERO_TERMINATED, PCRE2_CASELESS, &error, &offset);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    const char *text = reinterpret_cast<char *>(message);
    if (mark) {
      log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 15001,
                 "fail to compile PCRE pattern(%s)(mark:%s) at offset %d: %s", pattern, mark,
                 static_cast<int>(offset), text);
    } else {
      log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 15001,
                 "fail to compile PCRE pattern(%s) at offset %d: %s", pattern,
                 static_cast<int>(offset), text);
    }
    return nullptr;
  }
  std::vector<std::string> out;
  // A negative limit also means 1000 here, whereas regex_code_find_all finds nothing for a limit
  // of 0 or less.
  if (limit <= 0) limit = 1000;
  if (group < 0) group = 0;
  MatchData data(pcre2_match_data_create(kCapturePairs, nullptr));
  MatchContext context = limited_context();
  if (!data || !context) return nullptr;
  const auto *text = reinterpret_cast<PCRE2_SPTR>(subject);
  size_t length = std::strlen(subject);
  size_t start = 0;
  uint32_t flags = 0;
  while (static_cast<int>(out.size()) < limit) {
    int rc = pcre2_match(code.get(), text, length, start, flags, data.get(), context.get());
    if (rc < 0) {
      // After an empty match a failed non-empty attempt moves one character on.
      if (rc == PCRE2_ERROR_NOMATCH && flags != 0 && start < length) {
        // Clearing the flags returns to an ordinary search from the next character.
        ++start;
        flags = 0;
        continue;
      }
      break;
    }
    PCRE2_SIZE *vector = pcre2_get_ovector_pointer(data.get());
    // A group that took no part adds nothing and does not count towards limit. With "(a)|(b)" on
    // "b", rc is 3 but group 1 is unset, so the offsets must be checked as well.
    if (group < rc && vector[2 * group] != PCRE2_UNSET) {
      out.push_back(
          trim_spaces(subject + vector[2 * group], vector[2 * group + 1] - vector[2 * group]));
    }
    start = vector[1];
    // An empty match leaves start where it was, so a plain retry would find it again for ever. The
    // flags demand a non-empty match at that very spot first. For "x*" on "axxb": empty at 0,
    // retry fails, "xx" from 1 to 3, empty at 3, empty at 4.
    flags = vector[0] == vector[1] ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    if (start >= length && flags != 0) break;
  }
  // No match gives an empty array, not null.
  return to_strarr(out);
}

// Owns the compiled pattern until regex_code_free; callers see only the declaration, so PCRE2
// types stay out of the header.
struct RegexCode {
  pcre2_code *code;
};

RegexCode *regex_compile(const char *pattern, int flags, int *error_offset) {
  if (!pattern) return nullptr;
  uint32_t options = 0;
  if (flags & REGEX_CASELESS) options |= PCRE2_CASELESS;
  // PCRE2_UCP makes classes such as \w use Unicode properties. Without PCRE2_MATCH_INVALID_UTF,
  // one malformed byte would make pcre2_match reject the subject with an error.
  if (flags & REGEX_UTF) options |= PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  int error = 0;
  size_t offset = 0;
  Code code = compile(pattern, PCRE2_ZERO_TERMINATED, options, &error, &offset);
  if (!code) {
    if (error_offset) *error_offset = int(offset);
    return nullptr;
  }
  // Ownership passes from the smart pointer to the handle.
  return new RegexCode{code.release()};
}

void regex_code_free(RegexCode *code) {
  if (!code) return;
  pcre2_code_free(code->code);
  delete code;
}

bool regex_code_match(const RegexCode *code, const char *subject, size_t length) {
  if (!code || !subject) return false;
  MatchData data(pcre2_match_data_create(kCapturePairs, nullptr));
  MatchContext context = limited_context();
  if (!data || !context) return false;
  // Zero counts as a match: pcre2_match returns it when more pairs were set than the match data
  // can hold.
  return pcre2_match(code->code, reinterpret_cast<PCRE2_SPTR>(subject), length, 0, 0, data.get(),
                     context.get()) >= 0;
}

// Unlike regex_extract_all, this keeps surrounding spaces and takes an explicit length, so a
// subject may contain zero bytes.
void regex_code_find_all(const RegexCode *code, const char *subject, size_t length, int group,
                         int limit, std::vector<std::string> *out) {
  if (!code || !subject || !out || limit <= 0) return;
  if (group < 0) group = 0;
  MatchData data(pcre2_match_data_create(kCapturePairs, nullptr));
  MatchContext context = limited_context();
  if (!data || !context) return;
  const auto *text = reinterpret_cast<PCRE2_SPTR>(subject);
  size_t start = 0;
  int found = 0;
  // start may equal length, so that an empty match at the end is found: "x*" on "a" appends two
  // empty texts.
  while (found < limit && start <= length) {
    int rc = pcre2_match(code->code, text, length, start, 0, data.get(), context.get());
    if (rc < 0) break;
    PCRE2_SIZE *vector = pcre2_get_ovector_pointer(data.get());
    if (group < rc && vector[2 * group] != PCRE2_UNSET) {
      out->emplace_back(subject + vector[2 * group], vector[2 * group + 1] - vector[2 * group]);
      ++found;
    }
    if (vector[1] > start) {
      start = vector[1];
    } else {
      // An empty match: step over one whole character.
      ++start;
      // Bytes 0x80 to 0xBF continue a UTF-8 character: from the first byte of C3 A9, start moves
      // by 2.
      while (start < length && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80)
        ++start;
    }
  }
}
