// Guarded blocks: a zeroed data block and the mutex that guards it.
#include "foundation/sys/gblock.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

struct GuardedBlock {
  size_t size;
  SysHandle mutex;
  void *data;
};

GuardedBlock *gblock_new(size_t size) {
  auto *handle = static_cast<GuardedBlock *>(Sys_x_Alloc(sizeof(GuardedBlock)));
  if (!handle) return nullptr;
  handle->size = size;
  handle->mutex = Sys_x_CreateMutex();
  // Size 0 still asks for one byte, so a null data pointer can only mean failure.
  handle->data = Sys_x_Alloc(size ? size : 1);
  if (!handle->mutex || !handle->data) {
    Sys_x_CloseMutex(handle->mutex);
    Sys_x_Free(handle->data);
    Sys_x_Free(handle);
    err_set(ERR_MEMORY);
    return nullptr;
  }
  return handle;
}

void *gblock_lock(GuardedBlock *handle) {
  // Null means the lock is not held, so the caller must not call gblock_unlock after it.
  if (!handle || Sys_x_LockMutex(handle->mutex, -1) != 0) return nullptr;
  return handle->data;
}

void gblock_unlock(GuardedBlock *handle) {
  if (handle) Sys_x_UnlockMutex(handle->mutex);
}

// No thread may hold or wait for the block any more: mutex, data and handle all go here.
void gblock_free(GuardedBlock *handle) {
  if (!handle) return;
  Sys_x_CloseMutex(handle->mutex);
  Sys_x_Free(handle->data);
  Sys_x_Free(handle);
}
