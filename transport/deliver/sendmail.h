// The SENDMAIL delivery threads: consumers of the spool queue. Each takes
// one queued file at a time, loads it (with list expansion), checks it for
// mail loops and delivers it recipient by recipient, then deletes the file,
// pushes it back, defers it for a retry or reports it.
//
// A spool file is deleted only after every recipient was handled and each
// stored copy was synced (local delivery syncs before it returns): a crash
// can duplicate a message, never lose one.
#pragma once

#include "transport/deliver/deliver.h"
#include "transport/spool/spool_msg.h"
#include "transport/spool/spool_queue.h"

#include <cstdint>

struct UserInfo;

// Functions of later modules (null: the default written beside each).
struct SendmailOps {
  // Remote recipient: 0 sent (or refused for good and reported),
  // ERR_NETCTL_CONTROLLED paused, other negative codes failed for now.
  // Null: sendmail_send_remote (the SMTP client).
  int (*send_remote)(SpoolQueue *queue, SpoolQueueItem *item, SpoolMessage *message,
                     const char *rcpt, const char *gateway);
  // A notice to the sender (unknown user ...). Null: logged only.
  void (*bounce_temporary)(SpoolQueue *queue, SpoolQueueItem *item, SpoolMessage *message,
                           const char *reason);
  // Unreadable or looping file: report to the postmaster and remove it.
  // Null: the file is frozen (kept in froz) with the reason logged.
  void (*bounce_unreadable)(SpoolQueue *queue, SpoolQueueItem *item, const char *reason);
  // After a failed attempt: retry later or send the final report. Null:
  // defer to rsnd; at the attempt limit freeze the file.
  void (*retry_or_bounce)(SpoolQueue *queue, SpoolQueueItem *item);

  // The mail filters (null: no rules). None runs on mail a filter wrote
  // ("X-QZ-Filter") or on reports ("X-QZ-CommitType"). Results: 0 go on,
  // 1 stop, 2 consumed, negative an action failed (logged, delivery goes on).
  // The approval rules of sender (null: not a local account): sets
  // approved[i] and approvers[i] of the recipients that need approval.
  void (*check_approval)(SpoolMessage *message, const UserInfo *sender);
  // Send-side filters of sender (null: the system rules alone); above 0
  // finishes the message.
  int (*run_send_filters)(const DeliverFilterContext *context, SpoolMessage *message,
                          const UserInfo *sender);
  // A local recipient's receive filters at sending time (reject and return
  // only); 2 ends this recipient.
  int (*run_rcpt_filters)(const DeliverFilterContext *context, SpoolMessage *message,
                          const UserInfo *rcpt);
  // The monitor list of the sending (send) or receiving side after the
  // recipients; user is the sender's or a delivered recipient's account.
  int (*run_monitor)(const DeliverFilterContext *context, SpoolMessage *message,
                     const UserInfo *user, int send);
  // A recipient hosted on another node: 1 when its copy was queued (synced)
  // for that node, 0 when it is no such user, a negative code to retry.
  // Null: every recipient is delivered here.
  int (*distribute_recipient)(SpoolMessage *message, const char *rcpt);
  // A remote recipient whose send failed, for the first node of the
  // installation (DISTRIBUTE_SENDMAILBYNODES): 1 when its copy, marked with
  // SENDMAIL_NODE_HEADER, was queued (synced) for that node, 0 when there
  // is no node to take it, a negative code when the copy could not be made.
  // Null: mail stays here.
  int (*distribute_first_node)(SpoolMessage *message, const char *rcpt);
};
// The header field that marks mail one node handed to another after its own
// send failed: such mail is not handed on again, so two nodes never pass it
// back and forth; it is retried and reported where it is. Like every X-QZ
// field it does not leave for other servers.
inline constexpr const char *SENDMAIL_NODE_HEADER = "X-QZ-Node";
void sendmail_set_ops(const SendmailOps *ops);

// Start step "Starting Sendmail module": starts MAX_SMAIL_THREADS threads
// (1..1024) on spool_queue_global(). 0 or the error.
int sendmail_module_start();
// Sets the stop bit and waits up to 10 s per thread.
void sendmail_module_stop();

// One step of a thread: takes an item (waiting up to seconds) and handles
// it. Returns 1 when an item was handled, 0 when none came.
int sendmail_take_next(SpoolQueue *queue, int thread_index, int seconds);
// Loads, checks and delivers one taken item and applies the outcome.
int sendmail_handle_item(SpoolQueue *queue, SpoolQueueItem *item, int thread_index);
// Delivers every pending recipient. 0 when the message is finished, else
// the last failure's code (the pending recipients stay in the file).
int sendmail_process_message(SpoolQueue *queue, SpoolMessage *message, int thread_index,
                             SpoolQueueItem *item);

// True when a filter action of this server wrote the message: it carries
// "X-QZ-Filter" and its head line names the action ("forward mail",
// "create new mail"). Such mail runs no filters again; the header alone,
// as a client may send it, skips nothing.
bool sendmail_filter_marked(const SpoolMessage *message);

// Stores the message for approval by approver: "MAIL FROM:<sender>",
// "RCPT TO:<recipient>" (recipient index rcpt), an empty line and the
// message, synced, in the approver's "approve" directory, then the
// stored-message notice "approve@<file>". 0 or the error (nothing kept).
int sendmail_request_approval(const UserInfo *approver, SpoolMessage *message, int rcpt);

// Sends to one remote recipient: through its own gateway (text after "@@"),
// the gateway rules (exceptions first), the remote gateways (always with
// SMAIL_USE_REMOTEGATEWAY 2, on a matching condition, after a send-failure
// condition matched or once the ordinary attempts are used up) or the MX
// hosts of its domain, after SendMail network control. 0 when sent, or when
// refused for good and reported to the sender; ERR_NETCTL_CONTROLLED
// (paused, the item goes back to mess) or ERR_NETCTL_REJECTED (the item is
// deleted); another negative code leaves the recipient for a retry.
int sendmail_send_remote(SpoolQueue *queue, SpoolQueueItem *item, SpoolMessage *message,
                         const char *rcpt, const char *gateway);

// The in-delivery list: listing lines of items at positions start+1 ..
// start+*count (each followed by CRLF); *count becomes the positions in the
// page, *total the list's length. New text (Sys_x_Free), or null.
char *sendmail_track_list(int start, int *count, int *total);
// The control block of the delivery threads (`g_sendmail_state`), a
// guarded block made by sendmail_module_start: bit 0 of flags is the stop
// bit, running the number of delivery threads running.
struct SendmailState {
  uint32_t flags;
  int running;
};
inline constexpr uint32_t SENDMAIL_STATE_STOP = 1u;
// Copies the state under its lock into *out. 0, or ERR_NOT_LOCKED (and a
// zeroed *out) when there is no state or it cannot be locked.
int sendmail_state_get(SendmailState *out);
// Adds delta to the running count under the lock. 0 or ERR_NOT_LOCKED.
int sendmail_state_add_running(int delta);
// Number of delivery threads running (0 without a state).
int sendmail_running_threads();
