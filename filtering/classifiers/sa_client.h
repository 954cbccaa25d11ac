// Client of the SA server: a pool of long-lived connections, one thread and
// one slot each. A check hands a message path to a free slot; the slot's
// thread sends it as one line (backslashes doubled) and the server's reply
// line, "score;description", goes back to that check.
//
// Each request carries a number: a reply is handed over only to the check
// that is still waiting for that very request, so a reply that comes after
// its check gave up is dropped instead of reaching the next message. The
// path is copied into the slot. A slot whose thread ended (its server name
// does not resolve) is marked dead and never handed out. While the server
// cannot be reached the threads answer at once with the error replies
// "-1;0" (no connection), "-1;1" (no greeting) or "-1;4" (idle check
// failed), whose score -1 adds nothing.
#pragma once

#include <string>

// Waits in seconds (tests shorten them).
struct SaTimings {
  int connect = 5;      // connecting
  int greeting = 50;    // the server's first line
  int send = 50;        // sending a request or "noop"
  int reply = 30;       // the reply line
  int idle = 30;        // a connection unused this long is checked with "noop"
  int slot_wait = 600;  // a check waiting for a free slot
  int reply_wait = 60;  // a check waiting for its reply
};
// Copies the timings (null: the defaults). Set before starting the clients.
void sa_client_set_timings(const SaTimings *timings);

// Starts count client threads to server (dotted address or host name) at
// port. 0; ERR_MEMORY. A second start first stops the running clients.
[[nodiscard]] int sa_clients_start(const char *server, int port, int count);
// Ends every client thread and frees the slots.
void sa_clients_stop();
// Start-up: with AS_SA_ENABLE, AS_SA_MAX_THREADS clients to AS_SA_SERVER at
// AS_SA_PORT. Always 0.
int sa_module_start();

// The reply line of the SA server for the message at path, or "" when no
// live slot was free in time or no reply came in time. With no clients
// running and AS_SA_ENABLE now set (switched on after the start), the
// clients are started first.
std::string sa_check(const char *path);
// The score of a reply line ("3.5;RULE_A": 3.5, *description "RULE_A");
// -1 for an error reply or a line that holds no score before a ";" within
// its first 126 characters.
float sa_reply_score(const std::string &reply, std::string *description);
