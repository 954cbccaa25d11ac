// Unique numbers: the one 64-bit source of session ids, message ids, spool
// and temporary file names: time base * 128 + a counter, all under one mutex.
#pragma once

#include <cstdint>

// Highest counter value before the time base is renewed.
inline constexpr uint32_t UNIQUE_COUNTER_MAX = 9999901;

// Sets the time base to now and the counter to 0 (at server set-up, before
// any thread asks for a number).
void unique_id_init();
// The next counter value (1 .. UNIQUE_COUNTER_MAX, then 0 with a new base).
uint32_t unique_counter_next();
// A number never handed out before in this process and larger than every
// earlier one.
uint64_t unique_id_next();
// Stores unique_id_next() into *number.
void unique_id_new(uint64_t *number);
