// The spool operations the ESMTP server uses by default: items of the
// process's spool queue (spool_queue_global). Tests may install others.
#include "transport/smtpd/smtpd_private.h"
#include "transport/spool/spool_queue.h"

namespace {

// The returned item is the opaque handle the other operations cast back, and path receives the
// file name the caller writes to. An item whose path cannot be had is freed here, so a null result
// leaves the caller nothing to discard.
void *queue_create(char *path, size_t size) {
  SpoolQueue *queue = spool_queue_global();
  if (!queue) return nullptr;
  SpoolQueueItem *item = spool_item_create(queue);
  if (!item) return nullptr;
  if (spool_item_path(queue, item, path, size, nullptr) != 0) {
    spool_item_free(queue, item);
    return nullptr;
  }
  return item;
}

// The queue's own result is passed through; the submit code takes zero as queued and anything else
// as a failure.
int queue_commit(void *item, int kind) {
  SpoolQueue *queue = spool_queue_global();
  if (!queue) return ERR_FILE_CREATE;
  return spool_queue_commit(queue, static_cast<SpoolQueueItem *>(item), nullptr, nullptr, kind, 0);
}

// The files go first because their removal still needs the item. Its result is ignored, so the
// item is freed even if a file stays behind.
void queue_discard(void *item) {
  SpoolQueue *queue = spool_queue_global();
  auto *queued = static_cast<SpoolQueueItem *>(item);
  (void)spool_item_remove_files(queue, queued, 0);
  spool_item_free(queue, queued);
}

int queue_set_footers(void *item, const char *plain, const char *html) {
  return spool_item_set_footers(static_cast<SpoolQueueItem *>(item), plain, html);
}

}  // namespace

const SmtpSpoolOps &smtpd_spool_queue_ops() {
  static const SmtpSpoolOps ops{queue_create, queue_commit, queue_discard, queue_set_footers};
  return ops;
}
