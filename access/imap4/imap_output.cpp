// The session's output buffer: replies are collected and sent in pieces of
// up to 8192 bytes, one flush per command, each flush bounded by the flush
// deadline; strings are written quoted or, when they hold bytes a quoted
// string cannot carry, as literals.
#include <cstdio>
#include <cstring>

#include "access/imap4/imap_private.h"
#include "foundation/sys/sys_x.h"

namespace {

bool needs_literal(const std::string &text) {
  // The bytes are read as unsigned char because a plain char may be signed, and then 8-bit bytes
  // would be negative and never reach 0x80.
  for (unsigned char c : text)
    if (c == '\r' || c == '\n' || c == 0 || c >= 0x80) return true;
  return false;
}

}  // namespace

// A failed flush sets output_failed and drops the buffer; while that flag is set, later flushes
// return 1 without writing. An empty buffer succeeds at once.
int imap_output_flush(ImapSession &s) {
  if (s.output_failed) return 1;
  int64_t deadline = Sys_x_NowMs() + int64_t(IMAP_FLUSH_DEADLINE) * 1000;
  size_t sent = 0;
  while (sent < s.output.size()) {
    // With 20000 bytes waiting, the pieces are 8192, 8192 and 3616.
    int n = int(std::min<size_t>(s.output.size() - sent, IMAP_OUTPUT_SIZE));
    // The timeout bounds one piece and the deadline the whole loop, so a client that takes each
    // piece just in time cannot hold the session indefinitely.
    if (imap_io().write(s, s.output.data() + sent, n, s.config->imap4.std_timeout) != n ||
        Sys_x_NowMs() > deadline) {
      s.output_failed = true;
      s.output.clear();
      return 1;
    }
    sent += size_t(n);
  }
  s.output.clear();
  return 0;
}

// A result of 0 may mean that the bytes are only buffered; reaching 8192 sends everything
// collected so far.
int imap_output_write(ImapSession &s, const void *bytes, size_t n) {
  s.output.append(static_cast<const char *>(bytes), n);
  if (s.output.size() >= size_t(IMAP_OUTPUT_SIZE)) return imap_output_flush(s);
  return s.output_failed ? 1 : 0;
}

int imap_output_string(ImapSession &s, const char *text) {
  return imap_output_write(s, text, strlen(text));
}

int imap_output_string(ImapSession &s, const std::string &text) {
  return imap_output_write(s, text.data(), text.size());
}

int imap_output_number(ImapSession &s, uint64_t value) {
  // The largest 64-bit value has 20 digits, so it fits with its terminating NUL.
  char text[24];
  int n = snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  return imap_output_write(s, text, size_t(n));
}

int imap_output_astring(ImapSession &s, const std::string &text) {
  if (needs_literal(text)) {
    // The count is in bytes and the text follows unescaped: "a", CR, LF, "b" is announced as {4}.
    std::string head = "{" + std::to_string(text.size()) + "}\r\n";
    imap_output_string(s, head);
    return imap_output_string(s, text);
  }
  std::string quoted = "\"";
  for (char c : text) {
    // A text of a"b goes out as "a\"b".
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return imap_output_string(s, quoted);
}

int imap_output_nstring(ImapSession &s, const std::string &text) {
  // imap_output_astring would write an empty text as a pair of quotes instead.
  if (text.empty()) return imap_output_string(s, "NIL");
  return imap_output_astring(s, text);
}

int imap_output_string_flush(ImapSession &s, const char *text) {
  imap_output_string(s, text);
  return imap_output_flush(s);
}

int imap_fatal_bye(ImapSession &s, const char *text) {
  s.output.clear();
  imap_output_string(s, "* BYE [ALERT] Fatal error: ");
  if (text && *text) {
    imap_output_string(s, text);
    imap_output_string(s, ": ");
  }
  imap_output_string(s, "\r\n");
  return imap_output_flush(s);
}

int imap_reply_tagged(ImapSession &s, const char *text) {
  imap_output_string(s, s.tag);
  return imap_output_string(s, text);
}

int imap_reply_bad(ImapSession &s, const char *text) {
  imap_output_string(s, s.tag);
  imap_output_string(s, " BAD");
  imap_output_string(s, text);
  return imap_output_flush(s);
}

int imap_reply_no(ImapSession &s, const char *text) {
  imap_output_string(s, s.tag);
  imap_output_string(s, " NO ");
  if (*text == ' ') ++text;  // one blank after NO whatever the text begins with
  imap_output_string(s, text);
  return imap_output_flush(s);
}

// The reply stays buffered, so it leaves with the command's other output.
int imap_reply_ok(ImapSession &s, const char *text) {
  imap_output_string(s, s.tag);
  imap_output_string(s, " OK ");
  return imap_output_string(s, text);
}

int imap_bad_arguments(ImapSession &s) {
  (void)imap_reply_bad(s, imap_reply::kArguments);
  // The handler's result is the same whether or not the reply could be sent.
  return IMAP_FAILED;
}
