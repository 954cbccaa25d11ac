// What the CTRL and distribute sessions share after the greeting: the login
// line "<user>TAB<password>" with its refusals, and the loop that reads
// command lines and hands each to the server's dispatcher.
#pragma once

#include "foundation/text/strarr.h"

struct Channel;
struct LineServer;

// The tab-separated fields of a command or login line (strarr_split_tabbed),
// freed with the record; array is null when memory ran out.
struct LineFields {
  explicit LineFields(const char *line) : array(strarr_split_tabbed(line)) {}
  ~LineFields() { strarr_free(array); }
  LineFields(const LineFields &) = delete;
  LineFields &operator=(const LineFields &) = delete;
  int count() const { return strarr_count(array); }
  StrArray array;
};

// The login of one server: what it wants and how it answers.
struct LineLoginSpec {
  int module;          // log module of the refusal lines (code 20012)
  const char *label;   // "CTRL": "CTRL login from [%s] refused: ..."
  const char *want_user;
  const char *want_password;
  int code_ok;         // "<code> OK"
  int code_fields;     // the line does not split into exactly two fields
  int code_refused;    // user or password differ, or none is configured
  int code_memory;     // the line could not be split
  int error;           // the error whose message the refusals carry
};

// Reads the login line (at most 255 bytes) within t and checks it with
// line_server_check_login. 0 when accepted (answered code_ok); otherwise
// the refusal is answered and logged by peer and the error returned: the
// read's error, ERR_BAD_CHARACTERS for control characters (not answered),
// ERR_MEMORY, or spec.error. The line is wiped; nothing of it is logged.
int line_session_login(Channel *channel, int t, const char *peer, const LineLoginSpec &spec);

struct LineSessionLoop {
  LineServer *server;  // its stop bit ends the loop; null: none
  Channel *channel;
  int t;
  int end_code;        // a dispatch result that ends the session
  int (*dispatch)(void *context, const char *line);
  void *context;
};

// Reads command lines (at most 4095 bytes) within t and dispatches each,
// until a read fails, a line holds control characters, the stop bit is set,
// the shutdown marker exists (also before the first line) or dispatch
// answers end_code. Why it ended, for the session's last log line.
const char *line_session_loop(const LineSessionLoop &loop);
