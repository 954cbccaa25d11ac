// Writing one new spool file and committing it, for the writers that make
// the whole file themselves (system mail, LOCALMAIL drop files, the POP3
// agent).
#pragma once

struct BufFile;
struct SpoolQueue;

// Fills a new spool file: out is open (truncated) at path. 0, or a
// negative code (recorded), after which nothing is queued.
using SpoolWriteFunc = int (*)(void *context, BufFile *out, const char *path);

// Makes a new item of queue, lets write fill its file, makes the file
// durable, sets the footers to add (when either is given) and commits the
// item as commit_kind at the tail of mess. 0 once the message is queued
// and survives a crash; otherwise the code (recorded) with the item's
// files removed and the item freed, so nothing is left in the queue.
[[nodiscard]] int spool_queue_write(SpoolQueue *queue, SpoolWriteFunc write, void *context,
                                    const char *footer_plain, const char *footer_html,
                                    int commit_kind);
