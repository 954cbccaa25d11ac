// The one clock of the anti-spam lists: the greylist's block and timeout
// waits and the lists' file times read it, so tests can move time.
#pragma once

#include <cstdint>

// Seconds since 1970.
int64_t antispam_now();
// Replaces the clock; null restores the real one.
void antispam_set_clock(int64_t (*now)());
