// Alarm queue: (code, time, text) entries in arrival order under one mutex,
// drained as one CRLF-joined text.
#include "foundation/sys/alarmq.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>

struct AlarmEntry {
  int code;
  int64_t time;
  std::string text;
};

struct AlarmQueue {
  std::mutex mutex;
  std::deque<AlarmEntry> entries;
  int count = 0;
};

// The queue is built on the first call, which the language makes thread-safe, and lives until the
// process ends.
AlarmQueue *alarm_queue() {
  static AlarmQueue queue;
  return &queue;
}

void alarmq_construct(AlarmQueue *queue) {
  if (queue) queue->count = 0;
}

int alarmq_init(AlarmQueue *queue) {
  if (!queue) return err_fail(ERR_MEMORY);
  std::lock_guard<std::mutex> hold(queue->mutex);
  queue->entries.clear();
  queue->count = 0;
  return 0;
}

void alarmq_destroy(AlarmQueue *queue) {
  if (!queue) return;
  std::lock_guard<std::mutex> hold(queue->mutex);
  queue->entries.clear();
  queue->count = 0;
}

void alarmq_push(AlarmQueue *queue, int code, const char *text) {
  if (!queue) return;
  try {
    // The text is copied before the lock is taken, so the mutex covers only the append; null text
    // is stored as empty.
    AlarmEntry entry{code, Sys_x_NowMs() / 1000, text ? text : ""};
    std::lock_guard<std::mutex> hold(queue->mutex);
    queue->entries.push_back(std::move(entry));
    ++queue->count;
  } catch (const std::bad_alloc &) {
    // Dropped: an alarm is not worth failing the caller for.
  }
}

char *alarmq_drain_text(AlarmQueue *queue) {
  if (!queue) return nullptr;
  std::deque<AlarmEntry> taken;
  {
    std::lock_guard<std::mutex> hold(queue->mutex);
    // Swapping leaves the queue empty at once, so formatting runs without the lock and alarms
    // pushed meanwhile wait for the next drain.
    taken.swap(queue->entries);
    queue->count = 0;
  }
  if (taken.empty()) return nullptr;
  std::string out;
  // Two ints of up to 11 characters, two spaces and the NUL need at most 25 bytes.
  char head[32];
  for (const AlarmEntry &entry : taken) {
    // Even an entry with empty text adds its head, so out is empty only before the first entry.
    if (!out.empty()) out += "\r\n";
    // The time prints as a signed 32-bit number: 2147483648 comes out as -2147483648.
    snprintf(head, sizeof head, "%d %d ", entry.code, int(uint32_t(entry.time)));
    out += head;
    out += entry.text;
  }
  auto *text = static_cast<char *>(Sys_x_Alloc(out.size() + 1));
  if (!text) return nullptr;
  memcpy(text, out.data(), out.size());
  return text;
}
