// The control server's view of the queue: listing pages of the mess or rsnd
// list with To/From patterns, and deletion of one entry.
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/regex.h"
#include "foundation/text/str.h"
#include "transport/spool/spool_msg.h"
#include "transport/spool/spool_queue.h"
#include "transport/spool/spool_queue_private.h"

namespace {

bool matches(const char *pattern, const char *subject) {
  return !pattern || regex_test(pattern, subject ? subject : "") >= 1;
}

SpoolMessage *load_item(SpoolQueue *queue, const SpoolQueueItem *item) {
  char path[SYS_MAX_PATH];
  if (spool_item_path(queue, item, path, sizeof path, nullptr) != 0) return nullptr;
  return spoolmsg_load(path, SPOOL_LOAD_SPOOL, 1);
}

SpoolQueueItem *list_head(SpoolQueue *queue, int list_kind) {
  return list_kind == SPOOL_LIST_RSND ? &queue->rsnd : &queue->mess;
}

}  // namespace

char *spool_queue_list(SpoolQueue *queue, int list_kind, int start, int *count, int *total,
                       const char *to_pattern, const char *from_pattern) {
  if (!queue || !count) return nullptr;
  int wanted = *count;
  char *text = str_dup("");
  if (!text) return err_set(ERR_MEMORY), nullptr;
  int listed = 0, position = 0;
  Sys_x_LockMutex(queue->mutex, -1);
  SpoolQueueItem *head = list_head(queue, list_kind);
  for (SpoolQueueItem *item = head->next; item != head && text; item = item->next) {
    position++;
    if (position <= start) continue;
    if (position > start + wanted) break;
    listed++;
    SpoolMessage *message = load_item(queue, item);
    if (!message) continue;
    if (matches(to_pattern, message->rcpts_joined) && matches(from_pattern, message->sender_text))
      text = spoolmsg_listing_line(text, message);
    if (text) text = str_append(text, "\r\n");
    spoolmsg_free(message);
  }
  if (total) *total = list_kind == SPOOL_LIST_RSND ? queue->rsnd_count : queue->mess_count;
  Sys_x_UnlockMutex(queue->mutex);
  *count = listed;
  return text;
}

int spool_queue_delete_entry(SpoolQueue *queue, int list_kind, const char *name,
                             const char *to_pattern, const char *from_pattern) {
  if (!queue || str_is_empty(name)) return 0;
  Sys_x_LockMutex(queue->mutex, -1);
  SpoolQueueItem *head = list_head(queue, list_kind);
  SpoolQueueItem *found = nullptr;
  for (SpoolQueueItem *item = head->next; item != head && !found; item = item->next) {
    if (str_compare_nocase(item->file_name, name) == 0) {
      found = item;
    } else if (to_pattern || from_pattern) {
      SpoolMessage *message = load_item(queue, item);
      if (!message) continue;
      if ((to_pattern && regex_test(to_pattern, message->rcpts_joined) >= 1) ||
          (from_pattern && regex_test(from_pattern, message->sender_text) >= 1))
        found = item;
      spoolmsg_free(message);
    }
  }
  if (found) {
    spool_list_unlink(found);
    if (list_kind == SPOOL_LIST_RSND) queue->rsnd_count--;
    else queue->mess_count--;
    if (queue->mess_count == 0) Sys_x_ResetEvent(queue->event);
  }
  Sys_x_UnlockMutex(queue->mutex);
  if (found) {
    (void)spool_item_remove_files(queue, found, 0);
    spool_item_free(queue, found);
  }
  return 0;
}
