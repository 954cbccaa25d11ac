// The intent engine: scores what a message asks its reader to do (visit a
// web site, write to an address, call a number) from score lists under
// conf/intent: for each kind a normal file and a "_pri" file ("url.rle",
// "url_pri.rle", "email.rle", "email_pri.rle", "tel.rle", "tel_pri.rle").
//
// A line is a score, one blank and a pattern: "default" sets the kind's
// default score, "regex:<expression>" adds a regular expression, anything
// else is an exact entry (ignoring case). Telephone entries are UTF-8 text
// and their expressions are matched in UTF mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum IntentKind : int { INTENT_URL = 0, INTENT_EMAIL = 1, INTENT_TEL = 2, INTENT_KINDS = 3 };
enum IntentSet : int { INTENT_SET_NORMAL = 10, INTENT_SET_PRI = 11 };

// Parses the lines of one file into the kind's set, replacing what the set
// held (the default score of the kind changes only when the text names
// one). Used by intent_list_load and the fuzz target.
void intent_list_parse(const std::string &text, IntentKind kind, IntentSet set);
// Loads one file into the kind's set of the engine: false when path is null
// or the file cannot be read (nothing changes).
bool intent_list_load(const char *path, IntentKind kind, IntentSet set);
// Clears every table and default (tests, and before the start-up load).
void intent_engine_clear();

// The summed score of items (each lower-cased first): exact entry of the
// normal set, else of the "_pri" set; else the last matching expression of
// the normal set, else of the "_pri" set; else the kind's default (for
// telephone numbers only when the number is not 11 characters long or
// begins with "0"). Each item that matched or scored above 0 appends
// "item;score" to *detail (";" between entries, control characters
// blanked).
float intent_lookup(IntentKind kind, const std::vector<std::string> &items, std::string *detail);

// Start-up step (its line "start to load the intent analysis engine") and
// refresh: the six
// files from the root's conf/intent directory. Setup returns 0.
int intent_setup();
void intent_refresh();
