// Check of the available physical memory before large work.
#pragma once

#include <cstdint>

// Notes the time of the check, reads the memory status and records
// ERR_LOW_VIRTUAL_MEMORY (and returns it) when the available physical
// memory is below bytes; 0 otherwise, also when the status cannot be read.
int mem_check_available(uint64_t bytes);

// Time of the last mem_check_available (ms since 1970, Sys_x_NowMs), 0 when
// none has run.
int64_t mem_check_last_time();
