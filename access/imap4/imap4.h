// The IMAP4 server: its start-up step and the list of active sessions for
// the control server.
//
// One listener thread per configured IMAP4 listen address accepts
// connections, applies the per-IP limits and network control, and hands
// each socket to the IMAP4 thread pool, whose workers run the sessions
// (plain, TLS on connect, or TLS after STARTTLS). The sessions read and
// write the same Maildir files as delivery and POP3, under the same named
// mailbox lock.
#pragma once

// Start-up step "Starting IMAP4 module": starts the pool of
// MAX_IMAP4_THREADS workers and one listener per IMAP4 listen address. 0,
// or a negative code (recorded) when the pool or a listener cannot start;
// what started is stopped again.
[[nodiscard]] int imap4_module_start();
// Stops the listeners and waits a bounded time for their sessions; the
// undo of a failed start.
void imap4_module_stop();
// After a configuration reload: the worker pool takes count workers (32
// when count is below 1); nothing when the module has no pool running or
// the count is unchanged. Sessions on the old workers finish first.
void imap4_module_resize_pool(int count);

// The session list of the control server: one line per session numbered
// start+1 .. start+*count: "<id hex>\t<client ip>\t<user>\t<state name>\r\n".
// *count becomes the number of lines written, *total the number of
// sessions. New text (Sys_x_Free), "" when there are none; null when memory
// runs out.
[[nodiscard]] char *imap4_session_list_text(int start, int *count, int *total);
// Number of active sessions.
int imap4_session_count();
