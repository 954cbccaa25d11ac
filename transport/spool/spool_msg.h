// Spool files and their in-memory form.
//
// A spool file is a short envelope of CRLF lines, the marker "<<MAIL-DATA>>"
// and the RFC 822 message:
//   1  head line: HELO name;client IP;domain;server IP;date;agent
//   2  domain
//   3  local message id ("S", "L" or "X" and a 64-bit number in hex)
//   4  "MAIL FROM:" and an address list
//   5+ "ORGRCPT TO:" / "RCPT TO:" lines, each with an address list
//   then "<<MAIL-DATA>>" and the message.
// spoolmsg_load reads such a file (or a stored mailbox file, or a plain
// message) into a SpoolMessage; spoolmsg_rewrite writes it back through a
// "<name>.flush" copy that is made durable and renamed over the original, so
// a crash leaves either the old or the new file, never neither.
#pragma once

#include "foundation/sys/sys_x_file.h"
#include "foundation/text/strarr.h"
#include "transport/spool/msghdr.h"

#include <cstdint>

// Read limits of the envelope lines (bytes without the NUL).
inline constexpr int SPOOL_LINE1_MAX = 1536;
inline constexpr int SPOOL_LINE2_MAX = 255;
inline constexpr int SPOOL_LINE3_MAX = 127;
inline constexpr int SPOOL_ADDR_LINE_MAX = 1536;
// The marker line that ends the envelope (compared on its 13 characters).
inline constexpr const char *SPOOL_DATA_MARKER = "<<MAIL-DATA>>";
// Suffix of the copy a rewrite writes before renaming it into place.
inline constexpr const char *SPOOL_FLUSH_SUFFIX = ".flush";

// What spoolmsg_load reads.
enum SpoolLoadKind : int {
  SPOOL_LOAD_SPOOL = 0,   // a spool file
  SPOOL_LOAD_STORED = 1,  // a stored mailbox file: preamble, a "." line, the message
  SPOOL_LOAD_PLAIN = 2,   // a plain RFC 822 message
};

// Where a message came from: field 7 of the first "X-QZ" header, overridden
// by the head line's agent "localmail", "errormessage" or "approve".
enum SpoolSourceType : int {
  SPOOL_SOURCE_UNKNOWN = 0,
  SPOOL_SOURCE_LOCAL = 1,
  SPOOL_SOURCE_ERRORMESSAGE = 2,
  SPOOL_SOURCE_WEBMAIL = 3,
  SPOOL_SOURCE_AUTH = 4,
  SPOOL_SOURCE_POP3AGENT = 5,
  SPOOL_SOURCE_REMOTE = 6,
  SPOOL_SOURCE_APPROVE = 7,
};

// Layout values of SpoolMessage::layout; the same numbers as the stored
// message layouts of the mail-file readers (raw 0, store 1, spool 3).
inline constexpr int SPOOL_LAYOUT_RAW = 0;
inline constexpr int SPOOL_LAYOUT_STORE = 1;
inline constexpr int SPOOL_LAYOUT_SPOOL = 3;

// One loaded file. Allocated zero-filled by spoolmsg_load, freed with
// spoolmsg_free together with everything it points at.
struct SpoolMessage {
  StrArray senders;        // addresses of line 4 (or of "From" with null senders allowed)
  char *sender_text;       // senders joined with ","
  int org_rcpt_count;
  StrArray org_rcpts;      // "ORGRCPT TO:" addresses in file order
  StrArray rcpts;          // "RCPT TO:" addresses without gateway suffix, local ones first
  int rcpt_count;
  char **gateways;         // per recipient: text after "@@", or null
  int *rcpt_state;         // per recipient: 0 pending, 1 done
  int *approved;           // per recipient: approval mark (filled by the approval check)
  char **approvers;        // per recipient: approver address or null
  int current_rcpt;        // set by the delivery loop before each recipient
  int single_rcpt;         // failure reports name the current recipient alone
  char *rcpts_joined;      // original recipients (or recipients) joined with ","
  char *first_rcpt_domain; // domain of recipient 0 when there are two or more
  char line1[SPOOL_LINE1_MAX + 1];
  char line2[SPOOL_LINE2_MAX + 1];
  char line3[SPOOL_LINE3_MAX + 1];
  char path[SYS_MAX_PATH];
  char name[SYS_MAX_PATH];  // directory part and base name of the path
  int64_t header_offset;    // where the message's first header line begins
  int64_t body_offset;      // just after the header section
  MsgHeader *headers;
  int dirty;                // set by a caller that changed the headers
  int64_t file_size;        // at load
  int layout;               // SPOOL_LAYOUT_*
  char *xqz;                // value of the first "X-QZ" header, or null
  StrArray xqz_fields;      // xqz split at ";"
  int xqz_field_count;
  SpoolSourceType source;
  int null_sender;          // line 4 named no sender ("MAIL FROM:<>")
  int gateway_counted;      // this attempt's remote-gateway try was counted on the item
  int local_limit_noticed;  // the sender was told of its local-domain limit in this attempt
};

// Functions the loader calls that tests or upper layers replace.
struct SpoolMsgOps {
  // True when the address names an existing local account; null uses the
  // accounts module's user_exists_by_address.
  bool (*user_exists_by_address)(const char *address);
  // Expands list recipients of a loaded message (the expand flag of
  // spoolmsg_load), installed by the delivery module; null expands nothing.
  // 0 or a negative code (loading then fails with it).
  int (*expand_recipients)(SpoolMessage *message);
};
// Copies the hooks (null clears them).
void spoolmsg_set_ops(const SpoolMsgOps *ops);

// Loads path as kind. New message (free with spoolmsg_free), or null with
// ERR_SPOOL_FILE_NOT_FOUND (cannot open; a stored file without its "." line)
// or ERR_SPOOL_FILE_INVALID (broken envelope) recorded.
[[nodiscard]] SpoolMessage *spoolmsg_load(const char *path, SpoolLoadKind kind, int expand);
// Frees the message and all it owns; null-safe.
void spoolmsg_free(SpoolMessage *message);

// Rewrites the file from the message: with keep_envelope off a new envelope
// (lines 1-3 as loaded, "MAIL FROM:<senders>", every "ORGRCPT TO:<..>", a
// "RCPT TO:<..>" per pending recipient, the marker), with it on the old
// bytes up to the header offset; then the header list, an empty line and the
// old body. Written to "<path>.flush", fsynced, renamed over the original
// and the directory fsynced. 0, or ERR_FILE_CREATE / ERR_FILE_OPEN /
// ERR_FILE_WRITE / ERR_FILE_SYNC / ERR_FILE_MOVE with the original untouched.
int spoolmsg_rewrite(SpoolMessage *message, int keep_envelope);
// Rewrites when the dirty mark is set or (keep_envelope off, spool layout)
// a recipient is still pending; a success clears the mark. Always 0.
int spoolmsg_flush(SpoolMessage *message, int keep_envelope);

// Where the message part of a loaded file lies (for the mail-file readers).
struct SpoolMessageView {
  char path[SYS_MAX_PATH];
  int64_t start;   // the header offset
  int64_t length;  // -1: to the end of the file
};
int spoolmsg_open_view(const SpoolMessage *message, SpoolMessageView *view);
// Writes the header list, an empty line and the body (copied from the file)
// to out. 0, or ERR_FILE_OPEN / ERR_FILE_WRITE / ERR_FILE_READ.
int spoolmsg_write_content(const SpoolMessage *message, BufFile *out);
// New copy of the first value of that header (ignoring case), or null.
[[nodiscard]] char *spoolmsg_header_value(const SpoolMessage *message, const char *name);
// Copies the "Message-ID" value into buffer (at most size-1 characters);
// null when size is below 2 or the header is absent.
char *spoolmsg_get_message_id(MsgHeader *list, char *buffer, int size);
// Puts address into the angle brackets of that header's value ("<" without
// ">" gives ERR_MESSAGE_FORMAT), makes it the value when there are no
// brackets, or adds the header as "<address>" when absent. Sets the dirty
// mark. 0 or a negative code.
int spoolmsg_set_address_header(SpoolMessage *message, const char *name, const char *address);

// Accessors (texts owned by the message; "" rather than null).
const char *spoolmsg_path(const SpoolMessage *message);
const char *spoolmsg_name(const SpoolMessage *message);
const char *spoolmsg_line2(const SpoolMessage *message);
const char *spoolmsg_line3(const SpoolMessage *message);
const char *spoolmsg_rcpts_joined(const SpoolMessage *message);
const char *spoolmsg_first_rcpt_domain(const SpoolMessage *message);

// Appends the control server's listing line of message to text (which may be
// null) and returns the new text (text is freed); null when memory runs out.
// Fields joined by TABs: name, line 2, sender text, recipients joined, the
// "from" and "to" values cleaned of CRLF and TAB ("Not From" / "Not To"),
// the path, and the head line's fields 2, 5 and 6 (or "-" three times).
[[nodiscard]] char *spoolmsg_listing_line(char *text, const SpoolMessage *message);
