// The CTRL control server: the line protocol through which a management
// front end lists and deletes queued mail, lists the sessions of every
// service, manages the learned spam IP addresses, trains and asks the
// Bayesian store, runs the spam check on a stored message and reads the
// server's paths and version.
//
// Modules that are linked later (XMPP, the Bayesian store, the anti-spam
// check) answer through CtrlOps; a function left null answers as that
// service being unavailable.
#pragma once

struct SpoolMessage;

struct CtrlOps {
  // The XMPP session list: lines start+1 .. start+*count as the other
  // session lists give them. New text (Sys_x_Free) or null.
  char *(*xmpp_session_list)(int start, int *count, int *total);
  // Learns up to count messages from path (a Maildir with maildir set, else
  // a text file) as ham or spam. 0, or a negative code.
  int (*bayes_learn)(bool ham, bool maildir, const char *path, int count);
  // The Bayesian store's statistics text: new text (Sys_x_Free) or null.
  char *(*bayes_info)();
  // Checks the message part of a loaded file: the check's result (below 2:
  // spam) with *description a new text or null, or a negative code.
  int (*spam_check)(const SpoolMessage *message, char **description);
};
// Installs the table (copied; null: every function unavailable).
void ctrl_set_ops(const CtrlOps *ops);

// Start-up step "Starting CTRL module": the listener on CTRL_PORT on every
// local address. A port that cannot be listened on is logged on the ctrl
// log and leaves the server without CTRL (0 is still returned, the start
// goes on); a negative code only when memory or a thread is lacking.
[[nodiscard]] int ctrl_module_start();
// Stops the listener and every session, joining their threads.
void ctrl_module_stop();
