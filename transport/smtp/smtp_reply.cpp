// Reply records, code classes and whole-reply reading for the SMTP client.
#include "transport/smtp/smtp_reply.h"

#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"

#include <algorithm>
#include <cstring>

// Overwrites the record without freeing its text, so it is for a record that holds none yet; a
// used one goes through smtp_reply_free.
void smtp_reply_init(SmtpReply *reply) { *reply = SmtpReply{}; }

void smtp_reply_set(SmtpReply *reply, int code, const char *text) {
  if (!reply) return;
  // The old text is freed before the new one is copied, so text must not point into this same
  // record.
  Sys_x_Free(reply->text);
  reply->code = code;
  reply->text = text ? str_dup(text) : nullptr;
}

const char *smtp_reply_text(const SmtpReply *reply) {
  return reply && reply->text ? reply->text : "";
}

void smtp_reply_free(SmtpReply *reply) {
  if (!reply) return;
  Sys_x_Free(reply->text);
  *reply = SmtpReply{};
}

bool smtp_code_is_permanent(int code) {
  return code == SMTP_CODE_LOCAL_TOO_BIG || (code >= 500 && code <= 599);
}

bool smtp_reply_is_permanent(const SmtpReply *reply) {
  return reply && smtp_code_is_permanent(reply->code);
}

bool smtp_code_in_class(int code, int base) { return base <= code && code < base + 100; }

int smtp_parse_reply_code(const char *line) {
  if (!line || line[0] < '0' || line[0] > '9') {
    err_set(ERR_BAD_SMTP_RESPONSE, line);
    return ERR_BAD_SMTP_RESPONSE;
  }
  long value = 0;
  for (int i = 0; i < 63 && line[i] >= '0' && line[i] <= '9'; i++) {
    value = value * 10 + (line[i] - '0');
    // A value of 100000000 may still take one digit, which gives at most 1000000009 and stays
    // below the int limit of 2147483647.
    if (value > 100000000) break;  // no SMTP code is that long; keep it an int
  }
  return int(value);
}

bool smtp_is_continuation(const char *line) {
  return line && std::strlen(line) >= 4 && line[3] == '-';
}

int smtp_read_reply(Channel *channel, char *buffer, size_t size, int t) {
  if (buffer && size) buffer[0] = '\0';
  size_t used = 0;
  int64_t deadline = Sys_x_NowMs() + int64_t(t > 0 ? t : 1) * 1000;
  char line[SMTP_REPLY_LINE_MAX + 1];
  for (int lines = 0; lines < SMTP_REPLY_LINES_MAX; lines++) {
    // Rounds up to whole seconds: 1 ms left still gives a wait of 1 second, 0 ms gives 0 and ends
    // the reply. The total can thus overrun t by just under a second.
    int64_t left = (deadline - Sys_x_NowMs() + 999) / 1000;
    if (left <= 0) {
      err_set(ERR_TIMEOUT, "smtp reply");
      return SMTP_CHANNEL_FAILED;
    }
    if (!chan_read_line(channel, line, sizeof line, int(left), nullptr, nullptr, int(left))) {
      if (err_get() == ERR_LINE_TOO_LONG) {
        err_set(ERR_COMMAND_TOO_LONG, "smtp reply");
        return ERR_COMMAND_TOO_LONG;
      }
      return SMTP_CHANNEL_FAILED;
    }
    if (buffer && size > 1) {
      size_t n = std::strlen(line);
      // The line break is written only if both its bytes and the final NUL fit, so it is never cut
      // in half.
      if (used > 0 && used + 2 < size) {
        std::memcpy(buffer + used, "\r\n", 2);
        used += 2;
      }
      // Text beyond the buffer is dropped but reading goes on, because the code comes from the
      // last line.
      size_t take = used < size - 1 ? std::min(n, size - 1 - used) : 0;
      std::memcpy(buffer + used, line, take);
      used += take;
      buffer[used] = '\0';
    }
    // Parsed after the copy, so a line without a code is still in the buffer for the caller.
    int code = smtp_parse_reply_code(line);
    if (code < 0) return code;
    if (!smtp_is_continuation(line)) return code;
  }
  err_set(ERR_BAD_SMTP_RESPONSE, "reply without end");
  return SMTP_CHANNEL_FAILED;
}

int smtp_command(Channel *channel, const char *command, char *buffer, size_t size, int t) {
  // On a failed send the buffer is left as it was, since only smtp_read_reply empties it. The time
  // t counts for the sending and again for the reply.
  if (chan_write_line(channel, command, t) <= 0) {
    err_set(ERR_NETWORK, "smtp send command");
    return SMTP_CHANNEL_FAILED;
  }
  return smtp_read_reply(channel, buffer, size, t);
}
