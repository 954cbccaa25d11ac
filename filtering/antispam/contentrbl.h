// The two line files that steer the content DNS-list test: the country-code
// suffixes under which domains are registered one level deeper
// (conf/countrycode.lst, entries such as "com.cn") and the link domains that
// are never looked up (conf/crwhitelist.lst). Both are case-insensitive sets
// of whole lines, each replaced whole by a load.
#pragma once

#include <cstdint>
#include <string>

enum ContentRblSet : int { CONTENTRBL_COUNTRY_CODES, CONTENTRBL_WHITE_LIST, CONTENTRBL_SETS };

// Loads the file at path into the set: 0 loaded, 1 not loaded (null path,
// file not readable: the set stays). Lines longer than 255 characters are
// cut there.
int contentrbl_load(ContentRblSet set, const char *path);
// True when text is an entry of the set (ignoring case).
bool contentrbl_has(ContentRblSet set, const char *text);
// Write time (ns) of the file at its last successful load.
int64_t contentrbl_file_time(ContentRblSet set);
// Empties both sets (tests).
void contentrbl_clear();

// Set-up step: both files from the root's conf directory. Returns 0.
int contentrbl_setup();
// Refresh: a file whose write time changed is loaded again; its time is
// kept only when the load succeeds.
void contentrbl_refresh();

// The registered domain of a link host: no dot, empty; one dot, the host;
// else its last two labels, or its last three when the last two are a
// country-code entry (the whole host when it has only three).
std::string contentrbl_registered_domain(const std::string &host);
