// The POP3 agent: fetches mail from the remote POP3 accounts that users list
// in pop3agent.xml of their home directory and hands each new message to
// the spool queue, addressed to the local user.
//
// A main thread queues one job per local user with remote accounts every
// POP3_AGENT_RUN_INTERVAL seconds (below 1: never); MAX_POP3AGENT_THREADS
// workers take the jobs, one user at a time each, the accounts of a user in
// file order. A user stays queued or running at most once.
//
// Per account the agent remembers which messages it has taken in
// "<username>@<server>.lastpop3.uid" in the home directory: a message's UID
// is added only after its spool file was committed, and a message is
// deleted on the server (removemessage) only after that, so a dropped
// connection or a failed commit loses nothing: the message is fetched again
// on the next pass. The file keeps only UIDs still listed by the server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct UserInfo;

// One remote account of pop3agent.xml.
struct Pop3AgentAccount {
  std::string server;
  uint32_t port = 110;
  bool removemessage = false;
  std::string username;
  std::string password;  // decoded
  std::string moveto;
  bool ssl = false;  // TLS from the first byte, certificate checked
};

// Reads the accounts of a pop3agent.xml text: the root element's name
// begins with "pop3agent", each account element's with "account"; children
// compared by prefix. A parse error logs "Error in pop3 agent(...)" (with
// user, domain and name) and gives no accounts.
std::vector<Pop3AgentAccount> pop3agent_parse_config(const char *text, const char *user,
                                                      const char *domain, const char *name);
// The accounts of the user's pop3agent.xml; empty when there is none.
std::vector<Pop3AgentAccount> pop3agent_load_config(const char *domain, const char *user);

// Splits a UIDL listing line "<number> <uid>" (space or tab); false when it
// does not split or the number is not a positive decimal.
bool pop3agent_parse_uidl_line(const char *line, uint32_t *number, std::string *uid);

// A message of the listing not taken before.
struct Pop3AgentNew {
  std::string uid;
  uint32_t number;
};
// The messages of listing (UIDL lines) whose UID is not in seen (the
// lastpop3.uid text), in listing order; listing lines that do not split are
// skipped (counted in *skipped). False when a line of seen does not split:
// then nothing counts as new and the file must stay as it is.
bool pop3agent_new_messages(const std::string &seen, const std::string &listing,
                            std::vector<Pop3AgentNew> *out, int *skipped);

// The name of an account's lastpop3.uid file: username, "@", server,
// ".lastpop3.uid", with "/", "\", control characters and a leading "."
// mapped to "_".
std::string pop3agent_uid_file_name(const std::string &username, const std::string &server);

// Fetches one account for user: 0 done (also when nothing was new), 3 the
// login failed, 4 STAT or UIDL failed.
int pop3agent_fetch_account(const UserInfo *user, const Pop3AgentAccount &account);

// Writes the fetched message file (RFC 822 text with CRLF lines) as a spool
// file for user and commits it. X-QZ header fields of the fetched message
// (with their continuation lines) are dropped; the agent's own come first.
// 0 or a negative code (recorded).
[[nodiscard]] int pop3agent_commit_message(const UserInfo *user, const char *file,
                                           const Pop3AgentAccount &account);

// The folder code of the moveto folder of the user's account whose
// "<username>@<server>" equals key ignoring case, when that folder is one
// of the user's folder.xml; empty (the inbox) otherwise.
std::string pop3agent_find_moveto(const char *domain, const char *user, const char *key);

// Start-up step "Starting POP3Agent module": the main thread and the
// workers. 0, or a negative code with nothing left running.
[[nodiscard]] int pop3agent_module_start();
// Stops the main thread and the workers (a running fetch ends at its next
// network wait) and waits for them.
void pop3agent_module_stop();
// One queueing pass over the mail stores (tests); returns the jobs queued.
int pop3agent_queue_all_users();
