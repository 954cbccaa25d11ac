// What the SMTP server asks of the anti-spam lists (the functions of its
// screening table, filled at start-up), and the start-up steps that load
// the lists from the root's conf directory.
#pragma once

// Step "spam IP list": conf/spamiplist.xml into the server's list. 0; a
// list file that does not parse is logged and leaves the list empty.
int antispam_smtp_spam_ip_setup();
// Step "greylist": the white list from conf/greylist/greylist_wl.rle, then
// the cleaner thread. 0, or the error that stopped either.
int antispam_smtp_greylist_setup();
// Undoes antispam_smtp_greylist_setup (stops the cleaner).
void antispam_smtp_greylist_stop();

// The learned spam IP list: is the client IP listed.
bool antispam_smtp_spam_ip_listed(const char *ip);
// Adds the client IP to the learned list and saves it (a failed save is
// logged; the IP stays listed).
void antispam_smtp_spam_ip_add(const char *ip);
// The greylist at DATA: true when (ip, sender, recipient) may pass now,
// with AS_GREYLIST_BLOCK_TIME as the block time.
bool antispam_smtp_greylist_pass(const char *ip, const char *sender, const char *recipient);
