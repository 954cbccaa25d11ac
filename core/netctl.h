// Network control: per-service rules that limit how often and how many at
// once a sender, recipient, domain or client IP may use a service, or reject
// it outright.
//
// Four instances exist (SMTP, POP3, outgoing delivery, IMAP4), each loaded
// from its conf/<service>_networkcontrol.xml. A protocol asks netctl_check
// before it accepts a connection or command and gives back what the check
// counted with netctl_release when that connection or command ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct NCC;
struct NetworkControl;

enum NetctlKind { NETCTL_FROM = 0, NETCTL_RCPT = 1, NETCTL_FROMDOMAIN = 2, NETCTL_RCPTDOMAIN = 3,
                  NETCTL_IP = 4 };
enum NetctlAnswer { NETCTL_ALLOWED = 0, NETCTL_FREQ_EXCEEDED = 1, NETCTL_CONCURRENCY_EXCEEDED = 2,
                    NETCTL_REJECTED = 3 };

// What one successful check counted: the concurrency slots it took. Release
// gives back exactly these, so a refused or uncounted check never frees a
// slot that another connection holds.
struct NetctlHold {
  std::vector<std::pair<NCC *, std::string>> slots;
};

// The four process-wide instances.
NetworkControl *netctl_smtp();
NetworkControl *netctl_pop3();
NetworkControl *netctl_sendmail();
NetworkControl *netctl_imap4();

// A new empty object (tests); netctl_destroy frees it.
NetworkControl *netctl_new();
void netctl_destroy(NetworkControl *nc);
// Creates the counters (starting their sweepers) writing to log module
// log_module. 0, or 1 when a sweeper cannot start.
int netctl_init(NetworkControl *nc, int log_module);
// Stops the sweepers of the object's counters and waits for them; the
// counters go on counting without sweeps.
void netctl_stop(NetworkControl *nc);
// Rebuilds the rules from a file. An unreadable file changes nothing and
// answers 0; a parse error keeps the old rules, logs and answers 1.
int netctl_load(NetworkControl *nc, const char *path);
// Rebuilds the rules from XML text (the loader's parser).
int netctl_load_text(NetworkControl *nc, const char *xml, const char *name);
// Number of rules (enabled or not).
int netctl_rule_count(NetworkControl *nc);
// 0 allowed, 1 frequency exceeded, 2 concurrency exceeded, 3 rejected. The
// slots an allowed check took are added to hold; a refused check keeps none.
int netctl_check(NetworkControl *nc, const char *value, const char *prefix, int kind,
                 NetctlHold *hold);
// Gives back every slot in hold and empties it.
void netctl_release(NetworkControl *nc, NetctlHold *hold);

// Start-up steps: initialise one service's object with its log and load
// <root>conf/<service>_networkcontrol.xml, recording the file's stamp.
// Always 0 (a missing or bad file leaves the service without rules).
int netctl_setup_smtp();
int netctl_setup_pop3();
int netctl_setup_sendmail();
int netctl_setup_imap4();
// Their stops: netctl_stop on the service's object (SMTP's also stops the
// same-mail counter's sweeper).
void netctl_stop_smtp();
void netctl_stop_pop3();
void netctl_stop_sendmail();
void netctl_stop_imap4();
// Modification time of the file the object was last loaded from (0: none).
int64_t netctl_file_stamp(NetworkControl *nc);

// The frequency counter that the SMTP session uses stand-alone for the same
// message sent again and again.
struct NCF;
NCF *same_mail_counter();
