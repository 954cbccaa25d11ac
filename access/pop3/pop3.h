// The POP3 server: its start-up step and the list of active sessions for
// the control server.
//
// One listener thread per configured POP3 listen address accepts
// connections, applies the per-IP limits and network control, and hands each
// socket to the POP3 thread pool, whose workers run the sessions (plain, TLS
// on connect, or TLS after STLS). Messages marked with DELE are deleted only
// when the client ends with QUIT.
#pragma once

#include <cstdint>

// Start-up step "Starting POP3 module": empties <root>locks/pop3, starts
// the pool of MAX_POP3_THREADS workers and one listener per POP3 listen
// address. 0, or a negative code (ERR_THREAD_CREATE-like codes recorded)
// when the pool or a listener cannot start; what started is stopped again.
[[nodiscard]] int pop3_module_start();
// Stops the listeners (closing their sockets) and waits a bounded time for
// their sessions; the undo of a failed start.
void pop3_module_stop();
// After a configuration reload: the worker pool takes count workers (32
// when count is below 1); nothing when the module has no pool running or
// the count is unchanged. Sessions on the old workers finish first.
void pop3_module_resize_pool(int count);

// Empties (or creates) the directory locks/pop3 under the server root.
// 0, or the error of the clearing (recorded).
int pop3_lock_dir_create();

// The session list of the control server: one line per session numbered
// start+1 .. start+*count: "<id hex>\t<client ip>\t<user>@<domain>\t<state
// name>\r\n". *count becomes the number of lines written, *total the number
// of sessions. New text (Sys_x_Free), "" when there are none; null when
// memory runs out.
[[nodiscard]] char *pop3_session_list_text(int start, int *count, int *total);
// Number of active sessions.
int pop3_session_count();

// The remote mail store of accounts of type CLUSTER (USER_AUTH_TYPE 7),
// filled by the mail-store client at start-up. Unset: such logins cannot
// build their list ("can not build the message list").
struct UserInfo;
struct Pop3RemoteStoreOps {
  // The entry lines ("<message id>\t<size>") of the account's "new" box: a
  // new null-terminated array of new texts (each and the array Sys_x_Free),
  // null on failure or when the store holds no mail.
  char **(*list)(const UserInfo *user);
  // Stores message id into the file at path; 0 or a negative result.
  int (*fetch)(const UserInfo *user, const char *id, const char *path);
  // Deletes message id on the store; 0 or a negative result.
  int (*remove)(const UserInfo *user, const char *id);
};
// Installs the table (copied; null clears it).
void pop3_set_remote_store_ops(const Pop3RemoteStoreOps *ops);
