// Guarded blocks: a zeroed block of memory reached through a handle and
// guarded by its own mutex, shared by a module starter and its threads. By
// convention bit 0 of the block's first word is the starter's stop bit.
#pragma once

#include <cstddef>

struct GuardedBlock;

// New handle with a zeroed block of size bytes; null (ERR_MEMORY) when any
// part cannot be made. Free with gblock_free.
[[nodiscard]] GuardedBlock *gblock_new(size_t size);
// Locks the block (without limit) and returns its data; null when locking fails.
void *gblock_lock(GuardedBlock *handle);
void gblock_unlock(GuardedBlock *handle);
// Closes the mutex and frees the block and the handle (null-safe).
void gblock_free(GuardedBlock *handle);
