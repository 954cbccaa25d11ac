// The filter engine: whether a rule matches a message, and carrying out its
// actions (forwarding, automatic replies, rejecting, folder moves, plugin
// calls, monitoring copies).
//
// Mail that an action writes carries "X-QZ-Filter: Y": the delivery threads
// run no filters on it again, which cuts forwarding loops between accounts.
#pragma once

#include "filtering/rules/filter_list.h"
#include "foundation/sys/ipnet.h"
#include "transport/deliver/deliver.h"
#include "transport/spool/spool_msg.h"
#include "transport/spool/spool_queue.h"

#include <string>

struct UserInfo;
struct FilterBody;

// Allowed-action mask bits.
inline constexpr int FILTER_ACT_REJECT = 1;
inline constexpr int FILTER_ACT_REPLY = 2;
inline constexpr int FILTER_ACT_FORWARD = 4;
inline constexpr int FILTER_ACT_MOVETO = 8;
inline constexpr int FILTER_ACT_MESSAGE = 16;  // "message" and "mms"
inline constexpr int FILTER_ACT_PLUGIN = 32;
inline constexpr int FILTER_ACT_RETURN = 64;
inline constexpr int FILTER_ACT_CUSTOM = 128;
// The masks of the callers: monitor and send-filter runs of the delivery
// threads; a local recipient's receive filters at sending time; local
// delivery.
inline constexpr int FILTER_MASK_SENDING = 111;
inline constexpr int FILTER_MASK_AT_SENDING = 65;
inline constexpr int FILTER_MASK_LOCAL = 254;

// Results of a run.
inline constexpr int FILTER_RUN_GO_ON = 0;
inline constexpr int FILTER_RUN_STOP = 1;      // "continue" false, or a user rule took it
inline constexpr int FILTER_RUN_CONSUMED = 2;  // rejected, or a plugin took it
// Result of an action list that asks to skip later rules of its kind.
inline constexpr int FILTER_ACTION_SKIP_KIND = 3;

// The delivery a run belongs to: handed on unchanged to local delivery for
// a folder move; its thread index is the plugin call slot.
using FilterContext = DeliverFilterContext;

// Functions of later modules (null: the default beside each).
struct FilterOps {
  // A plugin call (slot, call name, two arguments): the plugin server's
  // result. Null: 0, no plugin server.
  int (*plugin_call)(int slot, const char *name, const char *arg1, const char *arg2);
  // Stores the message for user into folder (null: the inbox) without
  // running its filters again. Null: sendlocalmail.
  int (*store_local)(const FilterContext *context, const UserInfo *user, SpoolMessage *message,
                     const char *folder);
};
void filter_set_ops(const FilterOps *ops);

// Runs the monitor list (kind 0 with send, else 1) of user's domain (the
// server file alone without a user). *slot holds the list between runs of
// one message: used when set, else loaded into it (the caller frees it with
// filter_list_free). 0, 1 or 2 as above, or a negative code when an action
// failed (the message must then not be taken as handled).
int filter_run_monitor_list(const FilterContext *context, SpoolMessage *message,
                            const UserInfo *user, const char *group_address, int send, int mask,
                            FilterList **slot);
// Runs the send filters (send) or the receive filters of user.
int filter_run_user_filters(const FilterContext *context, SpoolMessage *message,
                            const UserInfo *user, const char *group_address, int send, int mask,
                            FilterList **slot);

// The body of the message, opened by the first condition that needs it.
[[nodiscard]] FilterBody *filter_body_new(const SpoolMessage *message);
void filter_body_free(FilterBody *body);

// True when the rule's conditions match: at least one typed condition and
// all of them, or a condition of type "all". rcpt: one recipient to test
// the envelope conditions on, or null for all of them. body may be null.
bool filter_match_conditions(const Filter &filter, SpoolMessage *message, FilterBody *body,
                             const char *rcpt);

// Runs the rule's actions allowed by mask in order: 0 go on, 2 consumed,
// 3 skip later rules of its kind, or a negative code when an action failed.
int filter_run_action(SpoolMessage *message, const Filter &filter, int send,
                      const FilterContext *context, const UserInfo *user,
                      const char *group_address, int mask);

// Queues one copy of message per address of addresses ("," or ";"
// separated) with "X-QZ-Filter: Y" when mark is set; the envelope sender is
// from (or the message's first sender when from is null). An address that
// begins with "@@" goes to the group address (else from) with that suffix.
// 0, ERR_BAD_ADDRESS for an address with blanks, CR, LF, "<" or ">"
// (nothing is queued then), or the first failed write's code (the later
// addresses are not written).
int filter_forward_mail(const SpoolMessage *message, const char *addresses, const char *from,
                        int mark, const char *group_address);
// Queues a new text message from from (may be empty) to to with body
// (base64) and the subject ("Re:" in front when reply). 0 or the code.
int filter_new_mail(const char *body, const char *domain, const char *from, const char *to,
                    const char *subject, int reply);
// Writes the monitoring copy for an outside reader into spool/message under
// the root. 0, ERR_BAD_CHARACTERS for a rule id with CR or LF (it would end
// the file's FILTER line), ERR_MAIL_ROOT_NOT_FOUND without a root, or the
// write's code.
int filter_copy_mail(const SpoolMessage *message, const UserInfo *user, const Filter &filter,
                     int send);

// True when the address's account is bound to an address inside network,
// or, for other addresses, when one of its domain's MX hosts (else its A
// records) lies inside.
bool filter_ip_matches_address(const char *address, const IpNet &network);

// Monitoring copies already sent: the last five (sender, to, subject)
// triples per forward address, send (a) and receive (b) side apart. True
// when the triple was among them; a new one is recorded.
void monitor_dedup_init();
bool monitor_dedup_seen_a(const char *address, const char *sender, const char *to,
                          const char *subject);
bool monitor_dedup_seen_b(const char *address, const char *sender, const char *to,
                          const char *subject);
