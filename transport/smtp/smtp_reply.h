// SMTP replies as the client reads them: the reply record that ends an
// attempt, the code classes, and reading a whole (multi-line) reply from a
// channel. Also used by the client of the remote mail store.
#pragma once

#include <cstddef>

struct Channel;

// The last reply of an attempt. Code 999 marks a refusal made here (the
// message is larger than the remote SIZE limit).
struct SmtpReply {
  int code;
  char *text;  // own copy or null
  int spare;   // kept zero
};

inline constexpr int SMTP_CODE_LOCAL_TOO_BIG = 999;
// What the reply functions return when the channel failed or timed out.
inline constexpr int SMTP_CHANNEL_FAILED = -1000;
// Longest reply line read (the line end included).
inline constexpr int SMTP_REPLY_LINE_MAX = 2047;
// Most lines of one reply; a peer that goes on continuing is cut off.
inline constexpr int SMTP_REPLY_LINES_MAX = 512;

void smtp_reply_init(SmtpReply *reply);
// Replaces code and text (copied; null clears the text).
void smtp_reply_set(SmtpReply *reply, int code, const char *text);
// The text, "" when there is none.
const char *smtp_reply_text(const SmtpReply *reply);
// Frees the text and zeroes the record.
void smtp_reply_free(SmtpReply *reply);

// True for 999 and 500..599: the remote side refused for good.
bool smtp_code_is_permanent(int code);
bool smtp_reply_is_permanent(const SmtpReply *reply);
// base <= code < base + 100.
bool smtp_code_in_class(int code, int base);
// The leading decimal digits (at most 63) of line; ERR_BAD_SMTP_RESPONSE
// when it does not begin with a digit.
int smtp_parse_reply_code(const char *line);
// True when line has at least 4 characters and the fourth is "-".
bool smtp_is_continuation(const char *line);

// Reads one reply: every line until one that does not continue, joined with
// CRLF into buffer as far as it holds (size bytes, NUL included). Each read
// waits up to t seconds and the whole reply must come within t seconds (a
// peer trickling bytes or continuing without end is cut off). Returns the
// last line's code; SMTP_CHANNEL_FAILED when the channel fails or times out
// or the reply has more than SMTP_REPLY_LINES_MAX lines; ERR_COMMAND_TOO_LONG
// when a line has no end within SMTP_REPLY_LINE_MAX bytes;
// ERR_BAD_SMTP_RESPONSE when a line has no code.
int smtp_read_reply(Channel *channel, char *buffer, size_t size, int t);
// Sends command with CRLF, then reads the reply as smtp_read_reply does.
// SMTP_CHANNEL_FAILED (info "smtp send command") when it cannot be sent.
int smtp_command(Channel *channel, const char *command, char *buffer, size_t size, int t);
