// The settable clock of wall seconds.
#include "foundation/sys/clock.h"

#include <atomic>

#include "foundation/sys/sys_x.h"

namespace {

// Drops the part second: 1999 ms reads as 1.
int64_t real_now() { return Sys_x_NowMs() / 1000; }

// Never null, since clock_set_ops stores real_now instead; clock_now calls it unchecked.
std::atomic<int64_t (*)()> g_now{real_now};

}  // namespace

int64_t clock_now() { return g_now.load()(); }

void clock_set_ops(const ClockOps *ops) { g_now.store(ops && ops->now ? ops->now : real_now); }
