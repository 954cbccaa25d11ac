// The XMPP client-to-server service: mail users log in with their mail
// accounts from instant-messaging clients (non-SASL jabber:iq:auth login,
// plain password or SHA-1 digest), get a roster built from the address
// books, and exchange messages and presences with the other users logged in
// here; each new mail stored for a logged-in user is pushed to it as a
// headline. There is no link to other servers: a stanza for a user who is
// not logged in here is dropped. No TLS is spoken on these streams.
//
// Listener threads accept connections and hand them to the socket poller
// (xmpp/poll); a poller worker reads what a socket holds and feeds it to the
// session's stream parser, whose callback handles each complete stanza. A
// reaper thread sends keep-alive blanks and frees closed sessions.
#pragma once

#include <cstdint>

struct UserInfo;

// Start-up step "Starting XMPP module": the session table and its reaper,
// the public roster, the socket poller with XMPP_C2S_MAX_THREADS workers
// and, with XMPP_C2S_ENABLE, one listener per XMPP_C2S_LISTENERS entry (one
// that cannot start is logged and left out). 0, or the error of the table,
// the reaper or the poller (recorded).
[[nodiscard]] int xmpp_module_start();
// Stops the listeners, the reaper and the poller and frees every session.
void xmpp_module_stop();
// True while the listeners have been started.
bool c2s_is_running();

// A headline "<message type='headline'>" with text as body and from (null:
// "postmaster@root") as sender and subject, to the session of bare_jid when
// that user is logged in here; nothing otherwise.
void xmpp_send_headline(const char *from, const char *bare_jid, const char *text);
// Local delivery's hook after each stored message: the headline to the
// account's user with the message's subject, while the service runs.
void xmpp_headline_for_user(const UserInfo *user, const char *from, const char *subject);
// The public address book was reloaded: the public roster is built again
// (new logins take it).
void xmpp_public_roster_reload();

// The session listing of the control server: one line per logged-in
// session "<peer>\t<session id hex>\t<bare JID>\t<resource>\r\n" in login
// order, skipping the first start and listing at most *count. *count
// becomes the number listed, *total the number of logged-in sessions. New
// text (Sys_x_Free; "" when none), null when memory runs out.
[[nodiscard]] char *session_table_list(int start, int *count, int *total);
