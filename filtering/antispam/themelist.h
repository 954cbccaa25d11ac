// The theme list (conf/themelist.xml): named spam topics, each with words or
// filter patterns for the subject, the text and the attachment names of a
// message, the number of hits it needs and its score. The check adds up the
// scores of every theme a message meets.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filtering/antispam/blacklist.h"

struct MailFile;
struct SpoolMessage;

// A filter pattern of a theme word (made and freed through AntispamOps).
using ThemePattern = std::shared_ptr<void>;

struct Theme {
  std::string id, name;
  std::string content_text, subject_text, attachment_text;
  std::vector<ThemePattern> subject_patterns, content_patterns, attachment_patterns;
  std::vector<RuleItem> subject_words, content_words, attachment_words;
  float score = 0;
  int match_number = 0;
};

using ThemeSet = std::vector<Theme>;

// Parses a theme-list text: root element beginning with "themelist", one
// theme per child element beginning with "theme". Null on a parse error
// (*error gets the parser's text).
std::shared_ptr<const ThemeSet> themelist_parse(const char *text, std::string *error);
// Loads the file: 0 (loaded, or unreadable: nothing changes) or 1 (parse
// error, logged "Error in Theme List file(%s): %s"; the old themes stay).
int themelist_load(const char *path, int delay);
// The themes in force (null before any load).
std::shared_ptr<const ThemeSet> themelist_current();
void themelist_clear();
int64_t themelist_file_time();

// The theme's score when the message meets it (its hits reach its match
// number), else 0. mail must be open (MIME tree parsed on demand).
float theme_match(const Theme &theme, const SpoolMessage *message, MailFile *mail);
// The sum over all themes met; each met theme adds "name;score" to *detail
// (the name as a UTF-8 encoded word).
float themelist_score(const SpoolMessage *message, MailFile *mail, std::string *detail);
