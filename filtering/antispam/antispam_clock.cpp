// The settable clock of the anti-spam lists.
#include "filtering/antispam/antispam_clock.h"

#include <atomic>

#include "foundation/sys/sys_x.h"

namespace {

int64_t real_now() { return Sys_x_NowMs() / 1000; }

std::atomic<int64_t (*)()> g_now{real_now};

}  // namespace

int64_t antispam_now() { return g_now.load()(); }

void antispam_set_clock(int64_t (*now)()) { g_now.store(now ? now : real_now); }
