// The spool queue object: creation over the directory tree, the mess and
// rsnd lists with their event, taking, deferring and requeueing items, and
// the resend thread.
#include "transport/spool/spool_queue.h"

#include "core/server_config.h"
#include "foundation/sys/dirsync.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "transport/spool/spool_queue_private.h"
#include "foundation/sys/clock.h"

#include <atomic>
#include <ctime>
#include <string>

namespace {

std::atomic<SpoolQueue *> g_spool_queue{nullptr};
std::atomic<SpoolFooterFunc> g_footer{nullptr};

constexpr int kResendStepSeconds = 2;


int make_dir(const std::string &path) {
  if (Sys_x_IsDir(path.c_str())) return 0;
  return Sys_x_MakeDir(path.c_str());
}

// Sleeps the resend step in small slices so that a stop is seen at once.
int resend_thread(void *argument) {
  auto *queue = static_cast<SpoolQueue *>(argument);
  int sum = 0;
  while (!(queue->flags.load() & 1)) {
    for (int i = 0; i < kResendStepSeconds * 10 && !(queue->flags.load() & 1); i++)
      Sys_x_SleepMs(100);
    if (queue->flags.load() & 1) break;
    sum += kResendStepSeconds;
    if (sum > server_config()->queue.arena_scan_interval) {
      (void)spool_queue_requeue_due(queue);
      sum = 0;
    }
  }
  queue->flags.fetch_and(~1);
  return 0;
}

void free_list(SpoolQueue *queue, SpoolQueueItem *head) {
  while (head->next != head) {
    SpoolQueueItem *item = head->next;
    spool_list_unlink(item);
    spool_item_free(queue, item);
  }
}

// Applies the queued footers to a taken item's file: the hook writes the
// copy beside the original, the copy is fsynced and renamed over it, and
// only then are the footers dropped from the item.
void apply_footers(SpoolQueue *queue, SpoolQueueItem *item) {
  SpoolFooterFunc footer = g_footer.load();
  if (!footer || (!item->footer_plain && !item->footer_html)) return;
  char path[SYS_MAX_PATH];
  if (spool_item_path(queue, item, path, sizeof path, nullptr) != 0) return;
  std::string copy = std::string(path) + ".flush";
  if (footer(path, copy.c_str(), item->footer_plain, item->footer_html) != 0) {
    (void)Sys_x_DeleteFile(copy.c_str());
    return;
  }
  BufFile *file = Sys_x_OpenRead(copy.c_str());
  int rc = file ? Sys_x_Flush(file) : ERR_FILE_OPEN;
  Sys_x_Close(file);
  if (rc == 0) rc = Sys_x_MoveFile(copy.c_str(), path);
  if (rc != 0) {
    (void)Sys_x_DeleteFile(copy.c_str());
    log_module(LOG_MOD_QUEUE, 0, LOG_ERROR, 0, "can't add footers to queue file: '%s'", path);
    return;
  }
  (void)Sys_x_SyncDir(spool_state_dir(queue, item->d1, item->d2, item->state).c_str());
  Sys_x_Free(item->footer_plain);
  Sys_x_Free(item->footer_html);
  item->footer_plain = item->footer_html = nullptr;
}

int commit_in_place(SpoolQueue *queue, SpoolQueueItem *item) {
  char path[SYS_MAX_PATH];
  int rc = spool_item_path(queue, item, path, sizeof path, nullptr);
  if (rc == 0) rc = Sys_x_CommitPending(path);
  return rc;
}

int commit_by_move(SpoolQueue *queue, SpoolQueueItem *item, void *mover_context,
                   SpoolMoveFunc mover) {
  char from[SYS_MAX_PATH], to[SYS_MAX_PATH];
  int rc = spool_item_path(queue, item, from, sizeof from, nullptr);
  if (rc == 0) rc = spool_item_path(queue, item, to, sizeof to, SPOOL_STATE_MESS);
  if (rc != 0) return rc;
  BufFile *file = Sys_x_OpenRead(from);
  if (!file) return err_fail(ERR_FILE_OPEN, from);
  rc = Sys_x_Flush(file);
  Sys_x_Close(file);
  if (rc != 0) return rc;
  rc = mover ? mover(mover_context, from, to) : Sys_x_MoveFile(from, to);
  if (rc != 0) return rc < 0 ? rc : err_fail(ERR_FILE_MOVE, from);
  if (mover) {
    // The caller's mover may have copied: make the copy durable too.
    file = Sys_x_OpenRead(to);
    rc = file ? Sys_x_Flush(file) : err_fail(ERR_FILE_OPEN, to);
    Sys_x_Close(file);
    if (rc != 0) return rc;
  }
  // Sessions committing into the same directory at the same moment share
  // this sync; each returns only after one that began after its rename.
  return dirsync_shared(spool_state_dir(queue, item->d1, item->d2, SPOOL_STATE_MESS).c_str());
}

}  // namespace

void spool_list_init(SpoolQueueItem *head) { head->next = head->prev = head; }

void spool_list_append(SpoolQueueItem *head, SpoolQueueItem *item) {
  item->prev = head->prev;
  item->next = head;
  head->prev->next = item;
  head->prev = item;
}

void spool_list_prepend(SpoolQueueItem *head, SpoolQueueItem *item) {
  item->next = head->next;
  item->prev = head;
  head->next->prev = item;
  head->next = item;
}

void spool_list_unlink(SpoolQueueItem *item) {
  if (!item->next) return;
  item->prev->next = item->next;
  item->next->prev = item->prev;
  item->next = item->prev = nullptr;
}

std::string spool_state_dir(const SpoolQueue *queue, int d1, int d2, const char *state) {
  return queue->root + std::to_string(d1) + "/" + std::to_string(d2) + "/" + state + "/";
}

void spool_queue_set_footer_hook(SpoolFooterFunc footer) { g_footer.store(footer); }

SpoolQueue *spool_queue_global() { return g_spool_queue.load(); }
void spool_queue_set_global(SpoolQueue *queue) { g_spool_queue.store(queue); }

SpoolQueue *spool_queue_create(const char *spool_dir, int max_retry, int retry_timeout,
                               int retry_ratio, int fan_out) {
  if (!spool_dir || !*spool_dir) {
    (void)err_set(ERR_DIR_CREATE, "spool");
    return nullptr;
  }
  auto *queue = new (std::nothrow) SpoolQueue;
  if (!queue) {
    (void)err_set(ERR_MEMORY);
    return nullptr;
  }
  spool_list_init(&queue->mess);
  spool_list_init(&queue->rsnd);
  queue->root = spool_dir;
  if (queue->root.back() != '/') queue->root += '/';
  queue->max_retry = max_retry;
  queue->retry_timeout = retry_timeout;
  queue->retry_ratio = retry_ratio;
  queue->fan_out = fan_out < 1 ? 1 : fan_out > SPOOL_MAX_DIRS ? SPOOL_MAX_DIRS : fan_out;
  queue->mutex = Sys_x_CreateMutex();
  // Auto-reset: a push wakes one waiting delivery thread, and a taker that
  // leaves items behind wakes the next (spool_queue_pop), instead of every
  // thread waking for each message and all but one finding nothing.
  queue->event = Sys_x_CreateEvent(0);
  auto fail = [&](int code) -> SpoolQueue * {
    int saved = code ? code : err_get();
    free_list(queue, &queue->mess);
    free_list(queue, &queue->rsnd);
    Sys_x_CloseMutex(queue->mutex);
    Sys_x_CloseHandle(queue->event);
    delete queue;
    err_set(saved);
    return nullptr;
  };
  if (!queue->mutex || !queue->event) return fail(ERR_CREATE_MUTEX);

  static const char *const kStates[] = {SPOOL_STATE_MESS, SPOOL_STATE_RSND, SPOOL_STATE_INFO,
                                        SPOOL_STATE_TEMP, SPOOL_STATE_SLOG, SPOOL_STATE_CUST,
                                        SPOOL_STATE_FROZ};
  int rc = make_dir(queue->root);
  if (rc != 0) return fail(rc);
  for (int d1 = 0; d1 < queue->fan_out; d1++) {
    rc = make_dir(queue->root + std::to_string(d1));
    if (rc != 0) return fail(rc);
    for (int d2 = 0; d2 < queue->fan_out; d2++) {
      rc = make_dir(queue->root + std::to_string(d1) + "/" + std::to_string(d2));
      for (const char *state : kStates)
        if (rc == 0) rc = make_dir(spool_state_dir(queue, d1, d2, state));
      if (rc == 0) rc = spool_queue_load_pair(queue, d1, d2);
      if (rc != 0) return fail(rc);
    }
  }
  queue->resend_thread = Sys_x_CreateThread(resend_thread, queue);
  if (!queue->resend_thread) return fail(ERR_PTHREAD_CREATE);
  return queue;
}

void spool_queue_destroy(SpoolQueue *queue) {
  if (!queue) return;
  if (queue->resend_thread) {
    queue->flags.fetch_or(1);
    (void)Sys_x_WaitThread(queue->resend_thread, 10);
    Sys_x_CloseThread(queue->resend_thread, 0);
  }
  if (g_spool_queue.load() == queue) g_spool_queue.store(nullptr);
  free_list(queue, &queue->mess);
  free_list(queue, &queue->rsnd);
  Sys_x_CloseHandle(queue->event);
  Sys_x_CloseMutex(queue->mutex);
  delete queue;
}

int spool_queue_push(SpoolQueue *queue, SpoolQueueItem *item, int at_head) {
  Sys_x_LockMutex(queue->mutex, -1);
  if (at_head) spool_list_prepend(&queue->mess, item);
  else spool_list_append(&queue->mess, item);
  queue->mess_count++;
  Sys_x_SetEvent(queue->event);
  Sys_x_UnlockMutex(queue->mutex);
  return 0;
}

// The commit is the point after which the message must survive a crash or
// a power loss; only then may the writer acknowledge it.
//
// A new item's file was made in mess under the being-written mark
// (spool_item_create): clearing the mark and one fsync make it durable and
// committed together, its directory entry included (Sys_x_CommitPending
// states the file system this relies on). An item whose file sits in
// another state directory is synced, moved into mess and mess is synced
// after it, since a rename alone may reach the disk before the data.
int spool_queue_commit(SpoolQueue *queue, SpoolQueueItem *item, void *mover_context,
                       SpoolMoveFunc mover, int commit_kind, int at_head) {
  if (!queue || !item) return err_fail(ERR_FILE_MOVE);
  int rc = 0;
  if (item->pending) {
    rc = commit_in_place(queue, item);
    if (rc == 0) item->pending = 0;
  } else if (item->state != SPOOL_STATE_MESS) {
    rc = commit_by_move(queue, item, mover_context, mover);
    if (rc == 0) item->state = SPOOL_STATE_MESS;
  }
  if (rc != 0) return rc;
  item->commit_kind = commit_kind;
  return spool_queue_push(queue, item, at_head);
}

SpoolQueueItem *spool_queue_pop(SpoolQueue *queue, int seconds) {
  if (!queue) return nullptr;
  int wait = Sys_x_WaitEvent(queue->event, seconds);
  bool wait_failed = wait != 0 && wait != ERR_TIMEOUT;
  if (wait_failed) log_module(LOG_MOD_QUEUE, 0, LOG_MESSAGE, 619, "Event wait fail");
  if (Sys_x_LockMutex(queue->mutex, seconds) != 0) {
    log_module(LOG_MOD_QUEUE, 0, LOG_MESSAGE, 611, "Mutex wait fail");
    return nullptr;
  }
  if (queue->mess.next == &queue->mess) {
    Sys_x_ResetEvent(queue->event);
    Sys_x_UnlockMutex(queue->mutex);
    return nullptr;
  }
  SpoolQueueItem *item = queue->mess.next;
  spool_list_unlink(item);
  if (--queue->mess_count < 1) {
    queue->mess_count = 0;
    Sys_x_ResetEvent(queue->event);
  } else {
    Sys_x_SetEvent(queue->event);
  }
  Sys_x_UnlockMutex(queue->mutex);

  item->attempts++;
  item->result = SPOOL_RESULT_NONE;
  item->last_attempt = clock_now();
  apply_footers(queue, item);
  item->commit_kind = 0;
  return item;
}

// Each deferral appends "[PeekTime] <time>" to the slog companion: the
// loader counts these lines, so the attempt count survives a restart.
int spool_queue_defer(SpoolQueue *queue, SpoolQueueItem *item) {
  if (!queue || !item) return err_fail(ERR_FILE_MOVE);
  if (item->attempts >= queue->max_retry) return err_fail(ERR_SPOOL_MAX_RETRY);
  if (item->state != SPOOL_STATE_RSND) {
    int rc = spool_item_move(queue, item, SPOOL_STATE_RSND);
    if (rc != 0) return rc;
  }
  if (spool_item_append_log(queue, item, "[PeekTime] %lu", (unsigned long)item->last_attempt) != 0)
    log_module(LOG_MOD_QUEUE, 0, LOG_ERROR, 0, "can't write send log of '%s'", item->file_name);
  Sys_x_LockMutex(queue->mutex, -1);
  spool_list_append(&queue->rsnd, item);
  queue->rsnd_count++;
  Sys_x_UnlockMutex(queue->mutex);
  return 0;
}

int spool_queue_requeue_due(SpoolQueue *queue) {
  if (!queue) return 0;
  int64_t now = clock_now();
  int moved = 0;
  Sys_x_LockMutex(queue->mutex, -1);
  for (SpoolQueueItem *item = queue->rsnd.next; item != &queue->rsnd;) {
    SpoolQueueItem *next = item->next;
    if (item->last_attempt + queue->retry_timeout < now) {
      spool_list_unlink(item);
      queue->rsnd_count--;
      spool_list_append(&queue->mess, item);
      queue->mess_count++;
      moved++;
    }
    item = next;
  }
  if (moved) Sys_x_SetEvent(queue->event);
  Sys_x_UnlockMutex(queue->mutex);
  return moved;
}

int spool_queue_count(SpoolQueue *queue, int list_kind) {
  if (!queue) return 0;
  Sys_x_LockMutex(queue->mutex, -1);
  int n = list_kind == SPOOL_LIST_RSND ? queue->rsnd_count : queue->mess_count;
  Sys_x_UnlockMutex(queue->mutex);
  return n;
}
