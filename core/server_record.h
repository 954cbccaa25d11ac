// The shared record of the CTRL and distribute listeners: port, connection
// count and limit, time-outs and the stop bit, read and changed under its own
// guard by the listener and its connection threads.
#pragma once

#include <cstdint>

#include "foundation/sys/sys_x.h"

// The guard is made by server_record_init; the other fields are filled by the
// module starter.
struct ServerRecord {
  SysHandle guard{};
  uint32_t flags{};  // bit 0 stop; bit 1 read by server_record_flag_bit1
  int port{};
  int connections{};
  int max_connections{};
  int read_timeout{};
  int write_timeout{};
  int reserved{};
};

// Zeroes record and makes its guard. 0 or ERR_MEMORY.
[[nodiscard]] int server_record_init(ServerRecord *record);
// Closes the guard.
void server_record_free(ServerRecord *record);
// A copy taken under the guard (its guard is null); null without memory.
// Free with Sys_x_Free.
ServerRecord *server_record_copy(ServerRecord *record);
// Adds delta to the connection count under the guard. ERR_SERVER_BUSY (count
// unchanged) when the result would pass max_connections; 0 otherwise.
[[nodiscard]] int server_record_add_connections(ServerRecord *record, int delta);
// Bit 1 of the flags word.
bool server_record_flag_bit1(ServerRecord *record);
