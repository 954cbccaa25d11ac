// The CTRL and distribute listener record: every change of the connection
// count happens under the record's guard, so the limit check and the update
// are one step.
#include "core/server_record.h"

#include "foundation/sys/err.h"

int server_record_init(ServerRecord *record) {
  *record = ServerRecord{};
  record->guard = Sys_x_CreateMutex();
  if (!record->guard) return err_fail(ERR_MEMORY);
  return 0;
}

void server_record_free(ServerRecord *record) {
  if (!record || !record->guard) return;
  Sys_x_CloseMutex(record->guard);
  record->guard = nullptr;
}

ServerRecord *server_record_copy(ServerRecord *record) {
  auto *copy = static_cast<ServerRecord *>(Sys_x_Alloc(sizeof(ServerRecord)));
  if (!copy) return nullptr;
  Sys_x_LockMutex(record->guard, -1);
  *copy = *record;
  Sys_x_UnlockMutex(record->guard);
  copy->guard = nullptr;
  return copy;
}

int server_record_add_connections(ServerRecord *record, int delta) {
  Sys_x_LockMutex(record->guard, -1);
  int result = record->connections + delta;
  int rc = 0;
  if (result > record->max_connections) {
    rc = ERR_SERVER_BUSY;
  } else {
    record->connections = result;
  }
  Sys_x_UnlockMutex(record->guard);
  if (rc) err_set(rc);
  return rc;
}

bool server_record_flag_bit1(ServerRecord *record) {
  Sys_x_LockMutex(record->guard, -1);
  bool set = (record->flags & 2u) != 0;
  Sys_x_UnlockMutex(record->guard);
  return set;
}
