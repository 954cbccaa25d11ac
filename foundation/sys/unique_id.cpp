// Unique numbers: time base * 128 + counter, the whole step under one mutex.
//
// When the counter runs out the base is renewed to the current time, but
// never to a base whose first number would not exceed the last one handed
// out: at 128 numbers per second of base a full counter range spans 78125 s,
// so renewing to "now" alone could repeat numbers of the old base.
#include "foundation/sys/unique_id.h"

#include "foundation/sys/sys_x.h"
#include "foundation/sys/clock.h"

#include <mutex>

namespace {

std::mutex g_unique_mutex;
uint32_t g_counter = 0;
int64_t g_base = 0;

// Smallest base whose number with counter 0 exceeds the old base's last one.
constexpr int64_t BASE_STEP = UNIQUE_COUNTER_MAX / 128 + 1;

uint32_t counter_step_locked() {
  if (g_counter < UNIQUE_COUNTER_MAX) return ++g_counter;
  int64_t now = clock_now();
  g_base = now > g_base + BASE_STEP - 1 ? now : g_base + BASE_STEP;
  g_counter = 0;
  return 0;
}

}  // namespace

void unique_id_init() {
  std::lock_guard<std::mutex> hold(g_unique_mutex);
  g_base = clock_now();
  g_counter = 0;
}

uint32_t unique_counter_next() {
  std::lock_guard<std::mutex> hold(g_unique_mutex);
  return counter_step_locked();
}

uint64_t unique_id_next() {
  std::lock_guard<std::mutex> hold(g_unique_mutex);
  uint32_t counter = counter_step_locked();
  return uint64_t(g_base) * 128 + counter;
}

void unique_id_new(uint64_t *number) {
  if (number) *number = unique_id_next();
}
