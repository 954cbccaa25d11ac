// The places in the server's start-up where modules above the core hook in.
//
// The core cannot call upward, so the start-up order is a fixed list of
// steps, each with its log line and what a failure does, and the corvane
// program fills in the functions of the modules it links
// (server_steps_install). A step without a function is left out, log line
// included. Steps run in the order of this enum: the set-up steps from
// server_setup, the start steps from server_main.
//
// A step's stop function undoes its start; it runs only for a step whose
// start succeeded, so it never meets a module that did not start. Stops run
// only to undo a failed start.
#pragma once

enum ServerStep : int {
  // ---- server_setup, after the root, the lock, the work directories and
  // server.xml (config_setup) ----
  SERVER_STEP_MAIL_STORE,        // mail-store roots, remote-gateway slots, same-mail counter
  SERVER_STEP_DOMAINS,           // 972: domains.xml or the auth centre's list
  SERVER_STEP_DOMAIN_LISTS,      // 97200: every domain's black and white lists
  SERVER_STEP_VIRTUAL_DOMAINS,   // 9721: virtualdomains.xml
  SERVER_STEP_ALIASES,           // 9720: alias.xml
  SERVER_STEP_ADDRESS_BOOK,      // 9731: the public address book
  SERVER_STEP_ORGANIZATION,      // 9720: organization.xml, orguserlist.xml
  SERVER_STEP_ACCOUNT_CACHE,     // the account cache
  SERVER_STEP_DNS_CACHE,         // 9702: the DNS cache (a failure pauses 5 s)
  SERVER_STEP_LOCAL_IP,          // the server's own address (default: first non-loopback)
  SERVER_STEP_ANTISPAM,          // 979
  SERVER_STEP_GREYLIST,          // 9791
  SERVER_STEP_CONTENT_RBL,       // 97901
  SERVER_STEP_INTENT,            // 9790
  SERVER_STEP_MONITOR_DUPS,      // duplicate suppression of monitor copies
  SERVER_STEP_SSL,               // 973: sslcert.xml
  SERVER_STEP_CUSTOM_MESSAGES,   // 974: custommessage.xml, default TLS domain
  SERVER_STEP_BLACKLIST,         // 975
  SERVER_STEP_WHITELIST,         // 976
  SERVER_STEP_SPAM_IP_LIST,      // 977
  SERVER_STEP_NETCTRL_SMTP,      // 9820
  SERVER_STEP_NETCTRL_POP3,      // 9821
  SERVER_STEP_NETCTRL_SENDMAIL,  // 9822
  SERVER_STEP_NETCTRL_IMAP4,     // 9823
  SERVER_STEP_VIRUS_DIRS,        // virus-database and anti-spam rule directories
  SERVER_STEP_DISTRIBUTE_QUEUE,  // distribute queue, node list, node users
  SERVER_STEP_ARCHIVE,           // the archive when ARCHIVE_ENABLE
  // ---- server_main, after set-up ----
  SERVER_STEP_DNS_CLEANER,       // 9800
  SERVER_STEP_REFRESH,           // 980: configuration refresh thread
  SERVER_STEP_CAFC,              // 982: a failure ends the start with -220
  SERVER_STEP_TCPSERVER,         // 999
  SERVER_STEP_QUEUE,             // 989
  SERVER_STEP_PORT_CHECK,        // 971: answers 1 when a port is taken
  SERVER_STEP_POP3,              // 984
  SERVER_STEP_XMPP,              // 9860
  SERVER_STEP_SMTP,              // 985
  SERVER_STEP_IMAP4,             // 986
  SERVER_STEP_LOCALMAIL,         // 987
  SERVER_STEP_POP3AGENT,         // 988
  SERVER_STEP_ANTIVIRUS,         // 978
  SERVER_STEP_PLUGIN,            // 998
  SERVER_STEP_SENDMAIL,          // 983: delivery threads (the queue's stop destroys the queue)
  SERVER_STEP_DISTRIBUTE_SERVER, // 9800
  SERVER_STEP_DISTRIBUTE_CLIENT, // 9801
  SERVER_STEP_CTRL,              // 983
  SERVER_STEP_UPDATE,            // 981: spam and virus-database update thread
  SERVER_STEP_COUNT
};

// What the program gives for one step. start returns 0 or a negative error
// code (the port check: 0 free, 1 taken); stop may be null.
struct ServerStepHook {
  ServerStep step;
  int (*start)();
  void (*stop)();
};

// How a failed step ends the start.
enum ServerStepEnd : int {
  SERVER_END_NONE,    // go on (a result that is not checked)
  SERVER_END_RETURN,  // return the code as it is
  SERVER_END_COMMON,  // the common end of a failed start (clean-up, then the code)
};

// Installs the program's functions; later entries for a step replace earlier
// ones. Clears what an earlier call installed.
void server_steps_install(const ServerStepHook *hooks, int count);
// True when the step has a start function.
bool server_step_present(ServerStep step);
// Runs one step: its log line, its start, and on failure what the step's
// failure rule says (failure log line, stops of started steps, pause).
// Returns 0, or the code with *end saying how the start ends.
int server_step_run(ServerStep step, ServerStepEnd *end);
// Runs the stop of a step whose start succeeded, once.
void server_step_stop(ServerStep step);
// Forgets which steps started (for a new start in the same process).
void server_steps_reset();
