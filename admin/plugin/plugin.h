// Plugin calls: a filter action of kind "plugin" hands a named call with two
// text arguments to the outside plugin server and waits for its number.
//
// Two TCP connections to PLUGINSERVER_IP:PLUGINSERVER_PORT: calls go out on
// the call channel (first line "1"), results come back on the return channel
// (first line "2"). A call is the lines "*", the slot, the name, argument 1,
// argument 2 (empty when none) and "*"; a result the lines "*", the slot, the
// number and one more line; "**" keeps an idle channel alive. One slot per
// delivery thread, so each slot has at most one call outstanding.
#pragma once

struct Channel;

// Start step "Starting plugin service": one slot per delivery thread
// (MAX_SMAIL_THREADS) and the two channel threads. 0, or -1.
int plugin_service_start();
// The same with count slots (at least 1).
int plugin_service_start_slots(int count);
// Ends both threads (their sockets are shut down to wake them), answers
// every waiting call with 0 and frees the slots.
void plugin_service_stop();

// The plugin server's number for one call from slot. 0 when the service is
// not running, the slot is outside the table, a channel is down, the call
// could not be sent, the return channel was lost, or no result came within
// twice PLUGINSERVER_TIMEOUT (both channels are then made anew, so a late
// result cannot be taken for a later call's).
int plugin_call(int slot, const char *name, const char *arg1, const char *arg2);

// Connects channel kind 1 (calls) or 2 (returns) and sends its first line:
// 0 with *out set; 1 when the connect failed (try again); -1 without a
// usable PLUGINSERVER_IP or when the first line could not be sent.
int plugin_connect(int kind, Channel **out);
