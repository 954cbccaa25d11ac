// What the anti-spam engine asks of modules that are not its own: the rule
// files of the mail filters (the spam rules of conf/spamfilter.xml, the
// white-list rules of conf/wlcfilter.xml and the filter patterns of the
// theme words), the outside classifiers and the Bayesian store.
//
// The program fills the table at start-up. Every entry may be null: no rules
// match, no word is a pattern, and every classifier answers "no score".
#pragma once

#include <string>

struct MailFile;
struct SpoolMessage;

enum AntispamRuleFile : int {
  ANTISPAM_RULES_SPAM,   // conf/spamfilter.xml
  ANTISPAM_RULES_WHITE,  // conf/wlcfilter.xml
};

struct AntispamOps {
  // Loads a rule file and makes it the current list of its kind (the old
  // one released late); false when it cannot be loaded (the current list
  // stays).
  bool (*rules_load)(AntispamRuleFile kind, const char *path);
  // White-list rules: true when an enabled rule's conditions hold for the
  // message, with the rule's qualified name in *rule_name. The rules read
  // the message's body themselves when a condition needs it.
  bool (*white_rules_match)(SpoolMessage *message, std::string *rule_name);
  // Spam rules: the sum of the scores of the enabled rules with a score
  // other than 0 whose conditions hold; each adds ";" name ";" score to
  // *detail.
  float (*spam_rules_score)(SpoolMessage *message, std::string *detail);

  // Filter patterns of theme words: a new pattern object for a word that is
  // one (else null), its match against a text, its release.
  void *(*pattern_parse)(const char *word);
  bool (*pattern_match)(const void *pattern, const char *text);
  void (*pattern_free)(void *pattern);

  // Outside classifiers; each returns true with *score (and *text, the
  // classifier's own description) when it answered.
  bool (*qzspamcheck_query)(const std::string &request, float *score, std::string *text);
  bool (*sa_check)(const char *message_path, float *score, std::string *reply);
  bool (*commtouch_classify)(const char *message_path, const char *sender, const char *client_ip,
                             float *score);
  // The Bayesian score of the message; true when the store gave one.
  bool (*bayes_score)(SpoolMessage *message, MailFile **mail, float *score);
};

// Installs the table (copied; null clears every entry).
void antispam_set_ops(const AntispamOps *ops);
const AntispamOps &antispam_ops();
