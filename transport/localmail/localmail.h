// The LOCALMAIL drop queue: programs outside the server submit mail by
// dropping a file into the directory "local" of the spool directory. One
// main thread watches the directory; LMAIL_THREADS workers share its files
// by a hash of the file name (so no two convert the same file), turn each
// into a spool file, commit it to the spool queue with the sender domain's
// footers, and delete the drop file.
//
// Drop file (every line ends in CRLF): envelope lines, of which those
// beginning "SEND TYPE:" set the send type ("APPROVE" gives the agent
// "approve", anything else "localmail"); one "MAIL FROM:" line; recipient
// lines, each naming addresses such as "RCPT TO:<a@b>, <c@d>"; an empty
// line; the message. A message whose first line begins "X-QZ:" names the
// submitting client's address before its first ";".
//
// A drop file is converted only when it is at least 5 s old and its size
// and modification time did not change between the claim and the
// conversion, so a file still being written is left for a later pass;
// names beginning with "." are never taken (a producer may write under
// such a name and rename the file when it is complete). The drop file is
// deleted only after its spool file is durable and queued; one that cannot
// be deleted then is renamed aside (".<name>.converted") so it is never
// converted twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The drop directory: the spool directory followed by "local". 0, or the
// error of path_spool_dir.
[[nodiscard]] int localmail_dir_path(char *buffer, size_t size);

// Converts one drop file into a queued spool file for the default domain
// domain. 0; ERR_FILE_OPEN (-19); ERR_SPOOL_FILE_INVALID (-56) for a file
// without its empty line, sender line or recipients, or with an address
// holding "<", ">" or a bare CR; or the queue's error. Nothing is queued
// on failure; the drop file is never touched here.
[[nodiscard]] int localmail_convert_file(const char *path, const char *domain);

// The worker (0 .. workers-1) that a drop file name falls to.
int localmail_worker_of(const char *name, int workers);

// A file as a worker claimed it.
struct LocalmailClaim {
  std::string name;
  int64_t size;
  int64_t mtime_ns;
};
// The files of the drop directory that fall to worker index of workers:
// regular files, not beginning with ".", not already converted. Taken
// under the directory's shared named lock. 0, or ERR_LOCAL_SPOOL_EMPTY
// (-200) when none.
[[nodiscard]] int localmail_claim_files(const char *dir, int index, int workers,
                                        std::vector<LocalmailClaim> *claims);
// Converts the claimed files that are unchanged and old enough (min_age_s
// seconds) for the default domain; each converted file is deleted (or
// renamed aside). Returns the number converted, or -1 without a default
// domain.
int localmail_process_list(const char *dir, const std::vector<LocalmailClaim> &claims,
                           int index, int min_age_s);

// Start-up step "Starting Localmail module": the main thread, then the
// workers. 0 or the error.
[[nodiscard]] int localmail_module_start();
// Sets the stop bit and waits up to 10 s for each thread.
void localmail_module_stop();
