// The process's clock of wall seconds: every module that stamps, ages or
// times out by the second reads it, so a test moves time for all of them
// in one place.
#pragma once

#include <cstdint>

struct ClockOps {
  // Seconds since 1970.
  int64_t (*now)();
};

// Seconds since 1970 (the platform's Sys_x_NowMs unless a test set a clock).
int64_t clock_now();
// Installs ops (copied; null, or a null now, restores the real clock).
void clock_set_ops(const ClockOps *ops);
