// The control server's view of the queue: listing pages of the mess or rsnd
// list with To/From patterns, and deletion of one entry.
//
// Spool files are read from disk without the queue mutex: the page's
// entries (their directories and names) are copied under it, and the files
// are loaded after it is released, so a listing never holds up the writers
// and the delivery threads. A file that moved or went meanwhile simply does
// not load.
#include <string>
#include <vector>

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/regex.h"
#include "foundation/text/str.h"
#include "transport/spool/spool_msg.h"
#include "transport/spool/spool_queue.h"
#include "transport/spool/spool_queue_private.h"

namespace {

// What is needed to find an item's file again once the mutex is released.
struct ItemCopy {
  std::string path;
  std::string name;
};

bool matches(const char *pattern, const char *subject) {
  return !pattern || regex_test(pattern, subject ? subject : "") >= 1;
}

SpoolQueueItem *list_head(SpoolQueue *queue, int list_kind) {
  return list_kind == SPOOL_LIST_RSND ? &queue->rsnd : &queue->mess;
}

// Copies positions start+1 .. start+wanted (wanted < 0: all) of the list;
// the caller holds the mutex.
std::vector<ItemCopy> copy_page(SpoolQueue *queue, int list_kind, int start, int wanted) {
  std::vector<ItemCopy> page;
  SpoolQueueItem *head = list_head(queue, list_kind);
  int position = 0;
  for (SpoolQueueItem *item = head->next; item != head; item = item->next) {
    position++;
    if (position <= start) continue;
    if (wanted >= 0 && position > start + wanted) break;
    char path[SYS_MAX_PATH];
    if (spool_item_path(queue, item, path, sizeof path, nullptr) != 0) path[0] = '\0';
    page.push_back({path, item->file_name ? item->file_name : ""});
  }
  return page;
}

SpoolMessage *load_copy(const ItemCopy &copy) {
  if (copy.path.empty()) return nullptr;
  return spoolmsg_load(copy.path.c_str(), SPOOL_LOAD_SPOOL, 1);
}

// Unlinks and counts out the item of the list named name (ignoring case);
// the caller holds the mutex. The item, or null when none has that name.
SpoolQueueItem *unlink_named(SpoolQueue *queue, int list_kind, const char *name) {
  SpoolQueueItem *head = list_head(queue, list_kind);
  for (SpoolQueueItem *item = head->next; item != head; item = item->next) {
    if (str_compare_nocase(item->file_name, name) != 0) continue;
    spool_list_unlink(item);
    if (list_kind == SPOOL_LIST_RSND) queue->rsnd_count--;
    else queue->mess_count--;
    if (queue->mess_count == 0) Sys_x_ResetEvent(queue->event);
    return item;
  }
  return nullptr;
}

// The name of the first loadable message of the list that matches a
// pattern; "" when none does.
std::string first_match(SpoolQueue *queue, int list_kind, const char *to_pattern,
                        const char *from_pattern) {
  Sys_x_LockMutex(queue->mutex, -1);
  std::vector<ItemCopy> all = copy_page(queue, list_kind, 0, -1);
  Sys_x_UnlockMutex(queue->mutex);
  for (const ItemCopy &copy : all) {
    SpoolMessage *message = load_copy(copy);
    if (!message) continue;
    bool hit = (to_pattern && regex_test(to_pattern, message->rcpts_joined) >= 1) ||
               (from_pattern && regex_test(from_pattern, message->sender_text) >= 1);
    spoolmsg_free(message);
    if (hit) return copy.name;
  }
  return std::string();
}

}  // namespace

char *spool_queue_list(SpoolQueue *queue, int list_kind, int start, int *count, int *total,
                       const char *to_pattern, const char *from_pattern) {
  if (!queue || !count) return nullptr;
  int wanted = *count < 0 ? 0 : *count;
  Sys_x_LockMutex(queue->mutex, -1);
  std::vector<ItemCopy> page = copy_page(queue, list_kind, start, wanted);
  if (total) *total = list_kind == SPOOL_LIST_RSND ? queue->rsnd_count : queue->mess_count;
  Sys_x_UnlockMutex(queue->mutex);
  char *text = str_dup("");
  if (!text) {
    (void)err_set(ERR_MEMORY);
    return nullptr;
  }
  for (const ItemCopy &copy : page) {
    SpoolMessage *message = load_copy(copy);
    if (!message) continue;
    if (matches(to_pattern, message->rcpts_joined) && matches(from_pattern, message->sender_text))
      text = spoolmsg_listing_line(text, message);
    if (text) text = str_append(text, "\r\n");
    spoolmsg_free(message);
    if (!text) {
      (void)err_set(ERR_MEMORY);
      return nullptr;
    }
  }
  *count = int(page.size());
  return text;
}

int spool_queue_delete_entry(SpoolQueue *queue, int list_kind, const char *name,
                             const char *to_pattern, const char *from_pattern) {
  if (!queue) return 0;
  std::string target = str_is_empty(name) ? std::string() : std::string(name);
  // A name is matched alone; the patterns choose only when no name is given.
  if (target.empty() && (to_pattern || from_pattern))
    target = first_match(queue, list_kind, to_pattern, from_pattern);
  if (target.empty()) return 0;
  Sys_x_LockMutex(queue->mutex, -1);
  SpoolQueueItem *found = unlink_named(queue, list_kind, target.c_str());
  Sys_x_UnlockMutex(queue->mutex);
  if (!found) return 0;
  (void)spool_item_remove_files(queue, found, 0);
  spool_item_free(queue, found);
  return 1;
}
