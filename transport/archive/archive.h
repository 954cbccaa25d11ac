// The mail archive: with ARCHIVE_ENABLE on, every message the server
// delivers is appended once to an archive data file, and one index line
// describing it to the companion index file. Both live in the directory
// "data" of the archive directory (ARCHIVE_PATH, else "archive" under the
// server root) and are named by the local time of their creation
// ("YYYYMMDDhhmmss.arcdata" and ".arcdig"); a data file that would grow
// past ARCHIVE_FILE_SIZE megabytes (at least 100) is followed by a new pair.
//
// Data file: each message as CRLF, the file's separator line ("=-=" stamp
// "_" unique number), CRLF, then the message from its first header line to
// its end. Index line: "type:rcpt;rcpt;:sender:time:local id:start:end"
// (type 0 local delivery, 1 outgoing; sender "@" when there is none).
//
// Files are only ever opened for appending, never truncated: after a
// restart the newest data file (one whose name holds "old" excepted) is
// reopened and written on with its own separator.
#pragma once

#include <cstdint>

struct SpoolMessage;

// Start-up step (when ARCHIVE_ENABLE is on): the directories and the
// current pair of files. 0, or the error (logged on the archive log).
[[nodiscard]] int archive_init();
// Set-up step: archive_init when ARCHIVE_ENABLE is on, else nothing. A
// failure is logged and leaves the archive off; the start goes on. 0.
int archive_setup();
// Closes the files; the archive is off until the next archive_init.
void archive_shutdown();

// True when a new pair must be opened before a message of message_size
// bytes is appended (the data file, the message and 256 bytes would reach
// the size limit).
bool archive_rotate(int64_t message_size);

// Appends the message of the spool file at spool_path (from offset to its
// end). 0 written (or the archive is off), 1 file not found, 3 file
// unreadable, 4 write failed, 21 no archive files open.
int archive_write_mail(const char *rcpts, const char *sender, const char *spool_path,
                       const char *local_id, int archive_type, int64_t offset);
// Joins the recipients with ";" (one after each) and archives; 0 for none.
int archive_mail_for_recipients(char **rcpts, int count, const char *sender,
                                const char *spool_path, const char *local_id, int archive_type,
                                int64_t offset);
// DeliverOps::archive_for_recipients: a locally delivered message
// (archive type 0) for all its recipients.
void archive_local_delivery(SpoolMessage *message);
// DeliverOps::archive_outgoing: a message sent to other servers (archive
// type 1) for all its recipients.
void archive_outgoing_delivery(SpoolMessage *message);
