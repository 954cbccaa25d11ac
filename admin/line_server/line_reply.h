// Reply lines of the CTRL and distribute protocols: "<code> OK" or
// "<code> <message of an error code>", free text lines, and the greeting's
// stamp and date.
//
// Every line goes through the channel's line writer, which adds CRLF; a
// text that carries its own CRLF therefore reaches the peer followed by an
// empty line, the form the management front ends expect.
#pragma once

#include <cstddef>

#include "foundation/sys/sys_x_sock.h"

struct Channel;

// "<code> <text>" (text null: "OK"). 0, or the write's error code.
int line_reply(Channel *channel, int t, int code, const char *text);
// "<code> <message of error>" (error 0: "<code> OK"). 0 or the write's code.
int line_reply_status(Channel *channel, int t, int code, int error);
// One formatted line. 0 or the write's code.
int line_reply_format(Channel *channel, int t, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Room for line_session_stamp's text.
inline constexpr size_t LINE_STAMP_SIZE = 128;
// "<seconds since 1970.thread number@local address of socket>" into buffer.
// Returns buffer.
char *line_session_stamp(SysSocket socket, char *buffer);
// "<stamp> Corvane 4.3.0; <local date>", the text after the greeting's code.
// Returns buffer (size bytes).
char *line_greeting_text(SysSocket socket, char *buffer, size_t size);
