// Rewritten copies of a message file: with a domain's footers in its text
// parts (the spool queue asks for it when it first hands out an item that
// carries footers), and without its attachment bodies (failure reports that
// quote the message).
#pragma once

#include <cstdint>

struct BufFile;
struct MailFile;

// Writes everything before the message (a spool envelope, a preamble)
// unchanged, then the message with the footers (UTF-8, either may be null)
// added to its text parts (mime_write_part_with_footers). The message must
// be open (mailfile_open with parsing). 0; 1 when the source or the
// destination cannot be opened; the writer's code when writing fails.
[[nodiscard]] int mailfile_copy_with_footer(MailFile *mail, const char *destination,
                                            const char *plain_footer, const char *html_footer);

// Writes the message alone (no spool envelope or preamble) with the bodies
// of its attachments and named inline parts left out unless keep is set;
// their header blocks stay. 0; 1 when a file cannot be opened; the writer's
// code when writing fails.
[[nodiscard]] int mailfile_copy_no_attachments(MailFile *mail, const char *destination, int keep);

// The failure reports' copy of a quoted message: the message that begins at
// offset of the file at path, written to out without the bodies of its
// attachments and named inline parts. 0 or a negative code (recorded).
[[nodiscard]] int mailfile_write_without_attachments(const char *path, int64_t offset,
                                                     BufFile *out);

// The spool queue's footer writer: the spool file at source copied to
// target with the footers added. 0, or a negative code (recorded).
[[nodiscard]] int mailfile_spool_footer_copy(const char *source, const char *target,
                                             const char *plain, const char *html);
