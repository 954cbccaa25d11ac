// Stored message files and the MailFile reader.
//
// Every message kept in a mailbox is a file that begins with the fixed
// 30-byte MessagePreamble (read byte, message number = IMAP UID, recent
// marker, five flag letters) followed by the message exactly as received, so
// that a flag change rewrites a few bytes in place and never the message.
// A MailFile reads any message file: a stored mailbox message, a spool file,
// a file of header lines followed by a message, or a bare message. It knows
// where the message begins, parses the MIME tree on first use, reads and
// rewrites the preamble flags, and copies a stored message under a new
// number. It has no lock of its own: its holder serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "access/mail/mime.h"
#include "core/mail_preamble.h"

struct BufFile;

// The preamble layout itself is core/mail_preamble.h.
inline constexpr int MAILFILE_PREAMBLE_SIZE = MAIL_PREAMBLE_SIZE;

// Flag vector: 6 bytes, each 0 or 1, indexed by the MSGFLAG_ values; the
// sixth byte is always 0.
struct MessageFlags {
  unsigned char flag[6];
};
enum MessageFlagIndex : int {
  MSGFLAG_SEEN = 0,
  MSGFLAG_ANSWERED = 1,
  MSGFLAG_DELETED = 2,
  MSGFLAG_FLAGGED = 3,
  MSGFLAG_DRAFT = 4,
};

// Layout in which a file is read.
enum MailFileKind : int {
  MAILFILE_RAW = 0,      // bare message at offset 0
  MAILFILE_STORE = 1,    // MessagePreamble, message after its "." line
  MAILFILE_HEADERS = 2,  // header lines, message after the first line beginning with CR
  MAILFILE_SPOOL = 3,    // spool envelope, message after the "<<MAIL-DATA>>" line
};

// One message file. Prepare with mailfile_init, release with
// mailfile_destroy; the holder owns the object itself.
struct MailFile {
  BufFile *attached = nullptr;  // a stream a user keeps open; closed by close_all/destroy
  BufFile *stream = nullptr;    // own stream, open only during one operation
  bool parsed = false;          // MIME tree built or tried
  std::string header_text;      // MAILFILE_HEADERS: lines before the message
  std::string envelope_text;    // MAILFILE_SPOOL: envelope lines before the marker
  int64_t message_start = -1;   // file offset of the message, -1 until opened
  int part_count = 0;           // parts read by the parser (when opened with parsing)
  int text_part_count = 0;      // parts of type "text" or no type
  int64_t file_size = 0;        // from the file's status at open time
  bool read = false;            // byte 0 is anything but "N"
  bool recent = false;          // byte 7 is anything but "R"
  bool seen = false;
  bool answered = false;
  bool deleted = false;
  bool flagged = false;
  bool draft = false;
  bool read_only = false;       // opened with the read-only flag
  std::string path;
  uint32_t number = 0;          // message number (bytes 1 to 4)
  MailFileKind kind = MAILFILE_RAW;
  MimePart root;                // root part of the message

  MailFile() = default;
  MailFile(const MailFile &) = delete;
  MailFile &operator=(const MailFile &) = delete;
  ~MailFile();
};

// Fills out with the preamble that a writer puts before a message:
// byte 0 "N", the number, byte 7 "R", and the flag letters of flags
// ("-----" when flags is null: local delivery). IMAP APPEND passes its
// flags; byte 0 stays "N" also when Seen is given.
void mailfile_preamble_format(MessagePreamble *out, uint32_t number, const MessageFlags *flags);
// The number stored in a preamble (bytes 1 to 4, little-endian).
uint32_t mailfile_preamble_number(const MessagePreamble *preamble);

// Prepares an empty object of the given kind (message start -1, rest zero);
// touches no file. Releases nothing: call it only on a new or destroyed object.
void mailfile_init(MailFile *mail, MailFileKind kind);

// Opens the file at path and reads its layout by kind; with parse set also
// builds the MIME tree (raising the part counters). The stream is closed
// again before return. Returns 0, 1 for a null or empty path, 2 when the
// file does not exist or cannot be opened, or the parser's result.
[[nodiscard]] int mailfile_open(MailFile *mail, const char *path, int parse, int read_only);
// mailfile_open for reading and writing.
[[nodiscard]] int mailfile_open_rw(MailFile *mail, const char *path, int parse);

// Builds the MIME tree when not yet built (only one attempt). 0, 1 when the
// stream cannot be opened or positioned, or the parser's result.
[[nodiscard]] int mailfile_ensure_parsed(MailFile *mail);
// Size of the message alone (root end less message start); -1 when parsing
// fails or an offset is unknown. IMAP RFC822.SIZE.
[[nodiscard]] int64_t mailfile_message_size(MailFile *mail);

// New flag vector from the object's flags, for Sys_x_Free; null when the
// tree cannot be parsed.
[[nodiscard]] MessageFlags *mailfile_get_flags(MailFile *mail);
// Rewrites bytes 0, 7 and 10-14 of the preamble in place from flags (the
// file's modification time is kept). 0, the parse result when parsing
// fails, 1 on an open, seek or write failure.
[[nodiscard]] int mailfile_set_flags(MailFile *mail, const MessageFlags *flags);
// Copies the stored message to destination (created or emptied) with
// number in bytes 1-4, byte 0 "R" when the source's is "R" else "N", and
// every other byte as in the source. 0 when the whole file was copied, 1 on
// failure.
[[nodiscard]] int mailfile_copy(MailFile *mail, const char *destination, uint32_t number);

// Layout readers: each reads from the own stream's position and sets the
// message start after the last line it consumed. 0, or 1 when the preamble
// is cut short before its number (flags cleared, message start -1).
[[nodiscard]] int mailfile_read_store_header(MailFile *mail);
[[nodiscard]] int mailfile_read_header_lines(MailFile *mail);
[[nodiscard]] int mailfile_read_spool_envelope(MailFile *mail);

// Opens the own stream (reading and writing unless opened read-only) and
// returns it; null on failure. The object keeps ownership.
BufFile *mailfile_open_stream(MailFile *mail);
void mailfile_close_stream(MailFile *mail);
// Frees the header and envelope texts.
void mailfile_clear_lines(MailFile *mail);
// Closes both streams and sets the file size to 0.
void mailfile_close_all(MailFile *mail);
// Closes both streams and frees the texts, the path and the MIME tree.
void mailfile_destroy(MailFile *mail);
