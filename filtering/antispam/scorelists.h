// The process-wide score lists and how the rest of the server reaches them:
// the system white and black lists (conf/whitelist.xml, conf/blacklist.xml),
// the anti-spam lists of the check, the lists of a domain, and an account's
// own whitelist.xml / blacklist.xml.
//
// scorelists_install fills the delivery's score-list table and the domain
// table's list loader; the SMTP server's screening table takes the
// listener and HELO questions below.
#pragma once

#include <cstdint>

#include "filtering/antispam/blacklist.h"

enum ScoreListId : int {
  SCORELIST_SYSTEM_WHITE,      // conf/whitelist.xml, "whitelist"
  SCORELIST_SYSTEM_BLACK,      // conf/blacklist.xml, "blacklist"
  SCORELIST_SPAM_SOURCE,       // conf/spamsourcelist.xml, "spamsource"
  SCORELIST_SPAM_WHITE_SOURCE, // conf/spamwhitesourcelist.xml, "spamwhitesource"
  SCORELIST_RBL_SCORE,         // conf/rblscorelist.xml, "rblscore"
  SCORELIST_CONTENT_RBL_SCORE, // conf/contentrblscorelist.xml, "contentrblscore"
  SCORELIST_DOUBT_RDOMAIN,     // conf/doubtrdomain.xml, "doubtrdomain"
  SCORELIST_CREDIBLE_RDOMAIN,  // conf/crediblerdomain.xml, "crediblerdomain"
  SCORELIST_COUNT
};

// The list object (never null for a valid id).
BlackList *scorelist_get(ScoreListId id);
// The file under the root's conf directory and the root element name.
const char *scorelist_file(ScoreListId id);
const char *scorelist_root(ScoreListId id);

// Fills the delivery's ScoreListOps and the domain table's DomainListOps
// with these lists.
void scorelists_install();

// Set-up steps "Starting to load blacklist" / "Starting to load whitelist":
// the system lists from the root's conf directory. Return 0 (a file that is
// missing or does not parse leaves the list as it was, logged).
int scorelists_setup_blacklist();
int scorelists_setup_whitelist();

// One refresh of the system lists: a changed file is loaded again
// ("refresh blacklist" / "refresh whitelist", hand-over delay seconds), a
// file that went away empties its list ("clean blacklist" / "clean
// whitelist").
void scorelists_refresh_system(int delay);
// One refresh of the anti-spam lists that changed (log lines on the
// anti-spam channel); returns how many were loaded.
int scorelists_refresh_antispam();
// Loads every anti-spam list at start-up with its log line.
void scorelists_load_antispam();

// The SMTP server's connect and HELO questions over the system lists.
bool scorelists_ip_whitelisted(const char *ip);
bool scorelists_ip_blacklisted(const char *ip);
bool scorelists_helo_blacklisted(const char *name);

// Number of account list files held in the cache (tests).
int scorelists_account_cache_size();
