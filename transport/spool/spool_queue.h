// The spool queue: the one queue of mail waiting for delivery.
//
// Every queued message is one spool file under <root>spool/d1/d2/<state>/,
// d1 and d2 in 0..N-1, and one SpoolQueueItem in memory. States: "mess"
// (committed, waiting; also where new files are written, under the
// being-written mark of Sys_x_CreatePending), "rsnd" (waiting for the retry
// time), "froz" (frozen), "temp" (emptied at start-up), with companions of
// the same name in "slog" (send log), "info" and "cust". A file keeps its
// name between states.
//
// Every writer of mail does:
//   item = spool_item_create(q); spool_item_path(q, item, buf, sizeof buf, nullptr);
//   write the file at buf (Sys_x_OpenWrite, never a rename onto it) and close
//   it; spool_queue_commit(q, item, ...);
//   on any failure: spool_item_remove_files(q, item, 0); spool_item_free(q, item).
// The commit clears the mark and makes the file durable with one fsync, so
// once it returns 0 the message survives a crash; only then may the writer
// acknowledge the message. A file found with the mark at start-up was never
// committed and is removed.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct SpoolQueue;

// State directory names (the static texts an item's state points at).
inline constexpr const char *SPOOL_STATE_TEMP = "temp";
inline constexpr const char *SPOOL_STATE_MESS = "mess";
inline constexpr const char *SPOOL_STATE_RSND = "rsnd";
inline constexpr const char *SPOOL_STATE_FROZ = "froz";
inline constexpr const char *SPOOL_STATE_INFO = "info";
inline constexpr const char *SPOOL_STATE_SLOG = "slog";
inline constexpr const char *SPOOL_STATE_CUST = "cust";

// Largest fan-out per level.
inline constexpr int SPOOL_MAX_DIRS = 32;

// List kinds of the control server's listing and deletion.
inline constexpr int SPOOL_LIST_MESS = 1;
inline constexpr int SPOOL_LIST_RSND = 2;

// Delivery results (spool_item_set_result); other values: retry or report.
inline constexpr int SPOOL_RESULT_NONE = 0;
inline constexpr int SPOOL_RESULT_PUSH_BACK = 1;  // back to the tail of mess after 2 s
inline constexpr int SPOOL_RESULT_DELETE = 2;

// One queued file. Allocated zero-filled by the queue; fields of a taken
// item belong to the delivery thread that took it.
struct SpoolQueueItem {
  SpoolQueueItem *next;
  SpoolQueueItem *prev;
  int d1;
  int d2;
  const char *state;      // one of the SPOOL_STATE_* texts (never freed)
  char *file_name;        // own copy
  char *listing_line;     // own copy or null (made on first delivery)
  int attempts;
  int64_t last_attempt;   // seconds since 1970
  int commit_kind;        // given by the committer, reset when taken
  int gateway_attempts;
  // Once-flags of the delivery steps, so that a retry does not repeat them.
  int send_filters_done;
  int recv_monitor_done;
  int send_monitor_done;
  int archived;
  int send_check_done;
  int local_archive_done;
  int relay_forbidden;
  int gateway_result;
  int result;             // SPOOL_RESULT_*
  int deleted;            // files removed; removal does nothing afterwards
  int pending;            // the file is being written in mess, not yet committed
  char *footer_plain;     // own copies or null: added the first time the item is taken
  char *footer_html;
};

// Moves a committed file; context is the caller's. 0 or a negative code.
using SpoolMoveFunc = int (*)(void *context, const char *from, const char *to);

// Writes a copy of the spool file at source with the footers added to its
// text parts into target. 0 or a negative code (nothing changes then).
using SpoolFooterFunc = int (*)(const char *source, const char *target, const char *plain,
                                const char *html);
// Installs the footer writer of the upper layer (null: footers stay queued).
void spool_queue_set_footer_hook(SpoolFooterFunc footer);

// Builds the tree under spool_dir (ending with '/' or not), empties the temp
// directories, settles leftover rewrite copies, loads mess and rsnd and
// starts the resend thread. fan_out is cut to 1..SPOOL_MAX_DIRS. New queue,
// or null with the error recorded.
[[nodiscard]] SpoolQueue *spool_queue_create(const char *spool_dir, int max_retry,
                                             int retry_timeout, int retry_ratio, int fan_out);
// Stops the resend thread and frees the queue and its items (the files stay).
void spool_queue_destroy(SpoolQueue *queue);

// The process's queue (g_spool_queue): set by queue_module_start, null
// before and after the queue module runs.
SpoolQueue *spool_queue_global();
void spool_queue_set_global(SpoolQueue *queue);

// New item whose file exists in mess, empty and under the being-written
// mark (item->pending set); null on failure.
[[nodiscard]] SpoolQueueItem *spool_item_create(SpoolQueue *queue);
// Writes "<root>d1/d2/<state>/<name>" into buffer (size bytes), the item's own
// state when state is null. 0, or ERR_FILE_CREATE when it does not fit.
int spool_item_path(SpoolQueue *queue, const SpoolQueueItem *item, char *buffer, size_t size,
                    const char *state);
// Makes the item's file durable and committed: a pending item's file loses
// its mark with one fsync (an empty or unmarked file is refused with
// ERR_FILE_WRITE); a file in another state directory is fsynced and moved
// into mess (mover, or a rename), and mess is fsynced. Then stores the kind
// and pushes the item (at the head with at_head). 0, or the code with the
// item left unqueued.
int spool_queue_commit(SpoolQueue *queue, SpoolQueueItem *item, void *mover_context,
                       SpoolMoveFunc mover, int commit_kind, int at_head);
// Links the item into mess (tail, or head), counts it, sets the event. 0.
int spool_queue_push(SpoolQueue *queue, SpoolQueueItem *item, int at_head);
// Takes the first mess item, waiting up to seconds for one; null when none.
// The item's attempt count goes up by one and its time is stamped.
[[nodiscard]] SpoolQueueItem *spool_queue_pop(SpoolQueue *queue, int seconds);
// Moves a taken item to rsnd and records the attempt in its slog file.
// 0, ERR_SPOOL_MAX_RETRY when its attempts reached the limit (nothing
// changes), or the move's code.
int spool_queue_defer(SpoolQueue *queue, SpoolQueueItem *item);
// Moves every rsnd item whose retry time has come to the tail of mess (the
// file stays in rsnd until the next defer or removal). Returns how many.
int spool_queue_requeue_due(SpoolQueue *queue);
// Deletes the item's file and companions, or with freeze moves the file into
// froz. Nothing for null or an already removed item. 0 or a negative code.
int spool_item_remove_files(SpoolQueue *queue, SpoolQueueItem *item, int freeze);
// Frees the item and its texts (not its files); null-safe.
void spool_item_free(SpoolQueue *queue, SpoolQueueItem *item);
// 0 when its file is in mess or rsnd, else ERR_MESSAGE_FILE_MISSING.
int spool_item_exists(SpoolQueue *queue, const SpoolQueueItem *item);
bool spool_item_retries_exhausted(SpoolQueue *queue, const SpoolQueueItem *item);
void spool_item_set_result(SpoolQueueItem *item, int result);
int spool_item_result(const SpoolQueueItem *item);
// Sets the footers to add on the next take (copies; null clears). 0 or ERR_MEMORY.
int spool_item_set_footers(SpoolQueueItem *item, const char *plain, const char *html);
// Appends one formatted line (CRLF added) to the item's slog file. 0 or a code.
int spool_item_append_log(SpoolQueue *queue, const SpoolQueueItem *item, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Number of items on the mess or rsnd list (SPOOL_LIST_*).
int spool_queue_count(SpoolQueue *queue, int list_kind);
// Listing page for the control server: positions start+1 .. start+*count of
// the mess (or rsnd) list; each loadable file whose recipients match
// to_pattern and sender matches from_pattern (regex, null matches all) gives
// its listing line, and every loaded one a CRLF. *count becomes the positions
// in the page, *total the list's length. The files are read after the queue
// mutex is released. New text (Sys_x_Free), or null.
[[nodiscard]] char *spool_queue_list(SpoolQueue *queue, int list_kind, int start, int *count,
                                     int *total, const char *to_pattern,
                                     const char *from_pattern);
// Deletes one item of the list with its files: with a name, the item whose
// file name equals it ignoring case (the patterns are not used); without
// one, the first whose message matches to_pattern on its recipients or
// from_pattern on its sender. 1 when an item was deleted, 0 when none was.
int spool_queue_delete_entry(SpoolQueue *queue, int list_kind, const char *name,
                             const char *to_pattern, const char *from_pattern);
