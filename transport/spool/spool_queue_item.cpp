// Queue items and their files: creation in temp, paths, moves between state
// directories, removal and freezing, the send log, and the start-up load of
// one directory pair.
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/path.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/str.h"
#include "transport/spool/spool_msg.h"
#include "transport/spool/spool_queue.h"
#include "transport/spool/spool_queue_private.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Each thread draws its directory pairs from its own generator.
int random_below(int n) {
  thread_local std::mt19937 generator{std::random_device{}()};
  return int(generator() % unsigned(n));
}

std::vector<std::string> list_files(const std::string &dir, bool *ok) {
  std::vector<std::string> names;
  char name[SYS_MAX_PATH];
  FindRecord *find = Sys_x_FindFirst(dir.c_str(), name, sizeof name);
  *ok = find != nullptr;
  if (!find) return names;
  do {
    if (name[0] == '.') continue;
    std::string full = dir + name;
    if (!Sys_x_IsDir(full.c_str())) names.emplace_back(name);
  } while (Sys_x_FindNext(find, name, sizeof name) == 1);
  Sys_x_FindClose(find);
  return names;
}

bool ends_with(const std::string &text, const char *suffix) {
  size_t n = strlen(suffix);
  return text.size() > n && text.compare(text.size() - n, n, suffix) == 0;
}

// A leftover rewrite copy: the original is still whole when it exists (the
// rename never happened), so the copy goes; without the original the copy is
// the message and is renamed into place.
void settle_flush_copies(const std::string &dir) {
  bool ok;
  for (const std::string &name : list_files(dir, &ok)) {
    if (!ends_with(name, SPOOL_FLUSH_SUFFIX)) continue;
    std::string copy = dir + name;
    std::string original = dir + name.substr(0, name.size() - strlen(SPOOL_FLUSH_SUFFIX));
    if (Sys_x_FileExists(original.c_str())) (void)Sys_x_DeleteFile(copy.c_str());
    else if (Sys_x_MoveFile(copy.c_str(), original.c_str()) == 0) (void)Sys_x_SyncDir(dir.c_str());
  }
}

SpoolQueueItem *new_item(int d1, int d2, const char *state, const std::string &name) {
  auto *item = static_cast<SpoolQueueItem *>(Sys_x_Alloc(sizeof(SpoolQueueItem)));
  if (!item) return nullptr;
  item->d1 = d1;
  item->d2 = d2;
  item->state = state;
  item->file_name = str_dup(name.c_str());
  if (!item->file_name) {
    Sys_x_Free(item);
    return nullptr;
  }
  return item;
}

// Attempts and last attempt time from the "[PeekTime] %lu" lines of slog.
void read_send_log(const std::string &path, SpoolQueueItem *item) {
  BufFile *file = Sys_x_OpenRead(path.c_str());
  if (!file) return;
  char line[256];
  while (file_read_line(file, line, sizeof line)) {
    unsigned long value;
    if (sscanf(line, "[PeekTime] %lu", &value) == 1) {
      item->attempts++;
      item->last_attempt = int64_t(value);
    }
  }
  Sys_x_Close(file);
}

// One call, no look first: a missing file is no failure; any other refusal
// goes to Sys_x_DeleteFile, which retries and records it.
void delete_if_exists(const char *path) {
  if (unlink(path) != 0 && errno != ENOENT) (void)Sys_x_DeleteFile(path);
}

}  // namespace

int spool_item_path(SpoolQueue *queue, const SpoolQueueItem *item, char *buffer, size_t size,
                    const char *state) {
  if (!queue || !item || !buffer) return err_fail(ERR_FILE_CREATE);
  int n = snprintf(buffer, size, "%s%d/%d/%s/%s", queue->root.c_str(), item->d1, item->d2,
                   state ? state : item->state, item->file_name);
  if (n < 0 || size_t(n) >= size) return err_fail(ERR_FILE_CREATE, item->file_name);
  return 0;
}

// The file is made here, empty and under the being-written mark, in mess
// under its final name: the writer fills it and the commit clears the mark
// with one sync, where a file written elsewhere and renamed in would need a
// second one for the directory (see Sys_x_CommitPending).
SpoolQueueItem *spool_item_create(SpoolQueue *queue) {
  if (!queue) {
    (void)err_set(ERR_FILE_CREATE);
    return nullptr;
  }
  int d1 = random_below(queue->fan_out), d2 = random_below(queue->fan_out);
  std::string mess = spool_state_dir(queue, d1, d2, SPOOL_STATE_MESS);
  std::string rsnd = spool_state_dir(queue, d1, d2, SPOOL_STATE_RSND);
  char path[SYS_MAX_PATH];
  for (int attempt = 0;; attempt++) {
    if (file_unique_name_label(mess.c_str(), "qz", path, sizeof path, 1) != 0) return nullptr;
    std::string name = path + mess.size();
    // A name still waiting in rsnd from an earlier run must not be reused.
    if (Sys_x_FileExists((rsnd + name).c_str())) continue;
    if (Sys_x_CreatePending(path) != 0) {
      // Another thread took the name in between; anything else is a failure.
      if (Sys_x_FileExists(path) && attempt < 100) continue;
      return nullptr;
    }
    SpoolQueueItem *item = new_item(d1, d2, SPOOL_STATE_MESS, name);
    if (!item) {
      (void)Sys_x_DeleteFile(path);
      err_set(ERR_MEMORY);
      return nullptr;
    }
    item->pending = 1;
    return item;
  }
}

int spool_item_move(SpoolQueue *queue, SpoolQueueItem *item, const char *state) {
  char from[SYS_MAX_PATH], to[SYS_MAX_PATH];
  int rc = spool_item_path(queue, item, from, sizeof from, nullptr);
  if (rc == 0) rc = spool_item_path(queue, item, to, sizeof to, state);
  if (rc == 0) rc = Sys_x_MoveFile(from, to);
  if (rc == 0) rc = Sys_x_SyncDir(spool_state_dir(queue, item->d1, item->d2, state).c_str());
  if (rc != 0) return rc;
  item->state = state;
  return 0;
}

int spool_item_remove_files(SpoolQueue *queue, SpoolQueueItem *item, int freeze) {
  if (!queue || !item || item->deleted) return 0;
  char path[SYS_MAX_PATH];
  if (freeze) {
    int rc = spool_item_move(queue, item, SPOOL_STATE_FROZ);
    if (rc != 0) return rc;
  } else {
    if (spool_item_path(queue, item, path, sizeof path, nullptr) == 0) delete_if_exists(path);
    if (spool_item_path(queue, item, path, sizeof path, SPOOL_STATE_INFO) == 0) delete_if_exists(path);
    if (spool_item_path(queue, item, path, sizeof path, SPOOL_STATE_SLOG) == 0) delete_if_exists(path);
  }
  if (spool_item_path(queue, item, path, sizeof path, SPOOL_STATE_TEMP) == 0) delete_if_exists(path);
  if (spool_item_path(queue, item, path, sizeof path, SPOOL_STATE_CUST) == 0) delete_if_exists(path);
  item->deleted = 1;
  return 0;
}

void spool_item_free(SpoolQueue *queue, SpoolQueueItem *item) {
  (void)queue;
  if (!item) return;
  Sys_x_Free(item->file_name);
  Sys_x_Free(item->listing_line);
  Sys_x_Free(item->footer_plain);
  Sys_x_Free(item->footer_html);
  Sys_x_Free(item);
}

int spool_item_exists(SpoolQueue *queue, const SpoolQueueItem *item) {
  char path[SYS_MAX_PATH];
  for (const char *state : {SPOOL_STATE_MESS, SPOOL_STATE_RSND})
    if (spool_item_path(queue, item, path, sizeof path, state) == 0 && Sys_x_FileExists(path))
      return 0;
  return err_fail(ERR_MESSAGE_FILE_MISSING);
}

bool spool_item_retries_exhausted(SpoolQueue *queue, const SpoolQueueItem *item) {
  return queue && item && item->attempts >= queue->max_retry;
}

void spool_item_set_result(SpoolQueueItem *item, int result) {
  if (item) item->result = result;
}

int spool_item_result(const SpoolQueueItem *item) { return item ? item->result : 0; }

int spool_item_set_footers(SpoolQueueItem *item, const char *plain, const char *html) {
  if (!item) return 0;
  char *p = plain ? str_dup(plain) : nullptr, *h = html ? str_dup(html) : nullptr;
  if ((plain && !p) || (html && !h)) {
    Sys_x_Free(p);
    Sys_x_Free(h);
    return err_fail(ERR_MEMORY);
  }
  Sys_x_Free(item->footer_plain);
  Sys_x_Free(item->footer_html);
  item->footer_plain = p;
  item->footer_html = h;
  return 0;
}

int spool_item_append_log(SpoolQueue *queue, const SpoolQueueItem *item, const char *format, ...) {
  char path[SYS_MAX_PATH];
  int rc = spool_item_path(queue, item, path, sizeof path, SPOOL_STATE_SLOG);
  if (rc != 0) return rc;
  va_list args;
  va_start(args, format);
  char *text = str_vformat(format, args);
  va_end(args);
  text = text ? str_append(text, "\r\n") : nullptr;
  if (!text) return err_fail(ERR_MEMORY);
  rc = Sys_x_AppendFile(path, text);
  Sys_x_Free(text);
  return rc;
}

int spool_queue_load_pair(SpoolQueue *queue, int d1, int d2) {
  // Files in temp (left by earlier versions) were never committed either.
  bool ok;
  std::string temp = spool_state_dir(queue, d1, d2, SPOOL_STATE_TEMP);
  for (const std::string &name : list_files(temp, &ok)) (void)Sys_x_DeleteFile((temp + name).c_str());

  const char *root = queue->root.c_str();
  struct {
    const char *state;
    SpoolQueueItem *head;
    int *count;
    const char *loaded;
    const char *unlistable;
  } lists[] = {
      {SPOOL_STATE_MESS, &queue->mess, &queue->mess_count, "load mess queue files number:%d path:%s%d/%d",
       "can't load mess queue files"},
      {SPOOL_STATE_RSND, &queue->rsnd, &queue->rsnd_count,
       "load resend queue files number:%d path:%s%d/%d", "can't load resend files"},
  };
  for (auto &list : lists) {
    std::string dir = spool_state_dir(queue, d1, d2, list.state);
    settle_flush_copies(dir);
    std::vector<std::string> names = list_files(dir, &ok);
    if (!ok) {
      log_module(LOG_MOD_QUEUE, 0, LOG_MESSAGE, list.state == SPOOL_STATE_MESS ? 6003 : 6007, "%s",
                 list.unlistable);
      continue;
    }
    int loaded = 0;
    for (const std::string &name : names) {
      // Still under the being-written mark: never committed, so never
      // acknowledged; its writer was stopped before the commit.
      std::string path = dir + name;
      if (Sys_x_IsPending(path.c_str()) == 1) {
        log_module(LOG_MOD_QUEUE, 0, LOG_MESSAGE, 0, "remove uncommitted queue file: '%s'",
                   path.c_str());
        (void)Sys_x_DeleteFile(path.c_str());
        continue;
      }
      SpoolQueueItem *item = new_item(d1, d2, list.state, name);
      if (!item) {
        log_module(LOG_MOD_QUEUE, 0, LOG_MESSAGE, 6001, "error loading mess queue file: '%s%s'",
                   dir.c_str(), name.c_str());
        continue;
      }
      if (list.state == SPOOL_STATE_RSND) {
        read_send_log(spool_state_dir(queue, d1, d2, SPOOL_STATE_SLOG) + name, item);
        log_module(LOG_MOD_QUEUE, 0, LOG_DEBUG, 6002, "resend queue file '%s%s' attempts:%d",
                   dir.c_str(), name.c_str(), item->attempts);
      }
      spool_list_append(list.head, item);
      (*list.count)++;
      loaded++;
    }
    log_module(LOG_MOD_QUEUE, 0, LOG_MESSAGE, 6002, list.loaded, loaded, root, d1, d2);
  }
  if (queue->mess_count > 0) Sys_x_SetEvent(queue->event);
  return 0;
}
