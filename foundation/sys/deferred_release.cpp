// Deferred release: objects handed over with their time, freed by a sweeper
// thread once they are 600 s old. Freeing happens under the list's mutex.
#include "foundation/sys/deferred_release.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/clock.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <new>

struct DeferredRelease {
  std::mutex mutex;
  std::deque<DeferredItem> items;
};

namespace {

std::atomic<DeferredKindFree> g_kind_free[DEFERRED_KINDS];

SysHandle g_sweeper = nullptr;
SysHandle g_sweeper_stop = nullptr;


// Sleeps up to seconds; true when asked to stop meanwhile.
bool stop_within(int seconds) { return Sys_x_WaitEvent(g_sweeper_stop, seconds) == 0; }

int sweeper_thread(void *) {
  if (stop_within(10)) return 0;
  for (;;) {
    deferred_release_sweep(deferred_release());
    if (stop_within(60)) return 0;
  }
}

}  // namespace

DeferredRelease *deferred_release() {
  static DeferredRelease list;
  return &list;
}

void deferred_release_set_kind_free(int kind, DeferredKindFree free_function) {
  if (kind >= 0 && kind < DEFERRED_KINDS) g_kind_free[kind].store(free_function);
}

void deferred_item_init(DeferredItem *item) {
  if (!item) return;
  item->kind = -1;
  item->object = nullptr;
  item->destructor = nullptr;
  item->time = 0;
}

int deferred_release_init(DeferredRelease *list) {
  if (!list) return err_fail(ERR_MEMORY);
  return 0;
}

void deferred_release_add(DeferredRelease *list, int kind, void *object,
                          DeferredElementFree destructor) {
  if (!list || !object) return;
  DeferredItem item;
  deferred_item_init(&item);
  item.kind = kind;
  item.object = object;
  item.destructor = destructor;
  item.time = clock_now();
  try {
    std::lock_guard<std::mutex> hold(list->mutex);
    list->items.push_back(item);
  } catch (const std::bad_alloc &) {
    // Not freeing is the safe failure: readers may still walk the object.
  }
}

int deferred_release_sweep_at(DeferredRelease *list, int64_t now) {
  if (!list) return 0;
  std::lock_guard<std::mutex> hold(list->mutex);
  int freed = 0;
  for (auto it = list->items.begin(); it != list->items.end();) {
    DeferredKindFree free_function = nullptr;
    if (it->kind >= 0 && it->kind < DEFERRED_KINDS) free_function = g_kind_free[it->kind].load();
    // An item dated in the future is kept (its age is negative), as is one
    // whose kind has no free function: freeing it wrongly would be worse.
    if (now - it->time >= DEFERRED_RELEASE_AGE && free_function) {
      free_function(it->object, it->destructor);
      it = list->items.erase(it);
      ++freed;
    } else {
      ++it;
    }
  }
  return freed;
}

int deferred_release_sweep(DeferredRelease *list) {
  return deferred_release_sweep_at(list, clock_now());
}

int deferred_release_count(DeferredRelease *list) {
  if (!list) return 0;
  std::lock_guard<std::mutex> hold(list->mutex);
  return int(list->items.size());
}

int deferred_release_start() {
  if (g_sweeper) return 0;
  g_sweeper_stop = Sys_x_CreateEvent(1);
  if (!g_sweeper_stop) return err_get();
  g_sweeper = Sys_x_CreateThread(sweeper_thread, nullptr);
  if (!g_sweeper) {
    Sys_x_CloseHandle(g_sweeper_stop);
    g_sweeper_stop = nullptr;
    return ERR_BEGIN_THREAD;
  }
  return 0;
}

void deferred_release_stop() {
  if (!g_sweeper) return;
  Sys_x_SetEvent(g_sweeper_stop);
  while (Sys_x_WaitThread(g_sweeper, 5) != 0) {
  }
  Sys_x_CloseThread(g_sweeper, 0);
  Sys_x_CloseHandle(g_sweeper_stop);
  g_sweeper = nullptr;
  g_sweeper_stop = nullptr;
}
