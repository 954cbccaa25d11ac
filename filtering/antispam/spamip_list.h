// The learned spam IP list: IPv4 client addresses the SMTP listener refuses
// (when SMTP_ENABLE_SMART_SPAM_IP is on) and adds when a client goes over
// its per-IP connection limits; the control server lists, adds and removes
// them. The list lives in conf/spamiplist.xml:
//
//   <?xml encoding="UTF-8"?>CRLF<spamiplist>CRLF<ip>a.b.c.d</ip>CRLF...</spamiplist>
//
// Every address appears once (a duplicate in the file is skipped at load,
// so a removed address stays removed). A save writes a temporary file,
// syncs it and renames it over the list, one save at a time, so the file
// is always a whole list. Look-ups wait only for in-memory changes, never
// for a save, and never answer "listed" for an address that is not.
#pragma once

#include <cstdint>

struct SpamIpList;

// A new empty list (spamip_list_free). Null when memory runs out.
SpamIpList *spamip_list_new();
void spamip_list_free(SpamIpList *list);
// The server's list, made on first use.
SpamIpList *spamip_list_global();

// Remembers path (later saves write there), reads the file and replaces
// every record with its addresses: the root element's name must begin with
// "spamiplist", each child whose name begins with "ip" gives the address
// before the first "/" of its text; invalid addresses are skipped. 0, also
// for a null path and for an unreadable file (the records stay); 1 after a
// parse error (logged "Error in SpamIP List file(%s): %s"; records stay).
[[nodiscard]] int spamip_list_load(SpamIpList *list, const char *path);
// Reads the file again when it changed since the last load or save;
// empties the list when the file was there and is gone. 1 when it read or
// emptied, 0 when nothing changed, the load's 1 after a parse error.
int spamip_list_refresh(SpamIpList *list);
// Writes the whole list to the remembered path. 0; ERR_FILE_CREATE when no
// path was loaded or the temporary file cannot be made, ERR_FILE_WRITE,
// ERR_FILE_SYNC or the rename's error (each recorded; the old file stays).
[[nodiscard]] int spamip_list_save(SpamIpList *list);

// Is the IPv4 number (network byte order, as Sys_x_InetAddr gives it) listed.
bool spamip_contains(SpamIpList *list, uint32_t ip);
// The same for a dotted address; false for null, IPv6 or invalid text.
bool spamip_contains_text(SpamIpList *list, const char *text);
// Appends the address unless it is listed; then saves when save is set.
// 0 (also when already listed), or the save's error.
int spamip_add(SpamIpList *list, uint32_t ip, bool save);
// The same for a dotted address; ERR_PEER_ADDRESS for null or invalid text.
int spamip_add_text(SpamIpList *list, const char *text, bool save);
// Removes the address; then saves when save is set. 0 or the save's error.
int spamip_remove(SpamIpList *list, uint32_t ip, bool save);
int spamip_remove_text(SpamIpList *list, const char *text, bool save);
// Drops every record (the file is not touched).
void spamip_clear(SpamIpList *list);
// Number of records.
int spamip_count(SpamIpList *list);

// The control server's page: records start+1 .. start+*count in list order,
// dotted, joined by CRLF (none after the last). *count becomes the number
// listed, *total the number of records. New text (Sys_x_Free), or null when
// nothing was listed.
[[nodiscard]] char *spamip_list_page(SpamIpList *list, int start, int *count, int *total);
