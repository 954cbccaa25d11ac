// The filters as the anti-spam engine asks them: the spam rules
// (conf/spamfilter.xml), the white-list rules (conf/wlcfilter.xml) and the
// "**" patterns of theme words. The program puts these functions into the
// engine's operation table at start-up.
#pragma once

#include <string>

struct SpoolMessage;

// The two rule lists of the engine.
enum FilterAntispamList : int {
  FILTER_ANTISPAM_SPAM = 0,
  FILTER_ANTISPAM_WHITE = 1,
};

// Reads the rule file at path and makes its rules the current list of its
// kind. The list is an immutable snapshot: a check that took the one before
// walks it to its end, and it is freed when the last such check lets go.
// False, logged, when the file cannot be read or does not parse: the current
// list stays.
bool filter_antispam_load(FilterAntispamList list, const char *path);
// True when an enabled white-list rule's conditions hold for the message;
// *rule_name gets the rule's qualified name.
bool filter_antispam_white_match(SpoolMessage *message, std::string *rule_name);
// The sum of the scores of the enabled spam rules with a score other than 0
// whose conditions hold; each adds ";" name ";" score ("%f") to *detail, the
// name as a UTF-8 encoded word (the plain name when it cannot be one).
float filter_antispam_spam_score(SpoolMessage *message, std::string *detail);
// Drops both lists.
void filter_antispam_clear();

// A "**" pattern of a theme word: a new pattern object, or null when the
// word is not one; its match against a UTF-8 text; its release (null-safe).
void *filter_antispam_pattern_parse(const char *word);
bool filter_antispam_pattern_match(const void *pattern, const char *text);
void filter_antispam_pattern_free(void *pattern);
