// Check of the available physical memory; the time of the last check is
// kept for callers that check only now and then.
#include "foundation/text/mem_check.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

#include <atomic>

namespace {

std::atomic<int64_t> g_last_check{0};

}  // namespace

int mem_check_available(uint64_t bytes) {
  g_last_check.store(Sys_x_NowMs());
  uint64_t total = 0, available = 0, total_virtual = 0, available_virtual = 0;
  // An unreadable status (total 0) is not taken as a shortage.
  if (Sys_x_MemoryStatus(&total, &available, &total_virtual, &available_virtual) != 0 || !total)
    return 0;
  if (available < bytes) {
    err_set(ERR_LOW_VIRTUAL_MEMORY);
    return ERR_LOW_VIRTUAL_MEMORY;
  }
  return 0;
}

int64_t mem_check_last_time() { return g_last_check.load(); }
