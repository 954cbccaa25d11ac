// PtrRing: an array of pointers that doubles when full.
#include "foundation/text/ring.h"

#include "foundation/sys/sys_x.h"

#include <cstring>

PtrRing *ring_create(size_t capacity) {
  // Only items and capacity are written below, so count, flags, copy and free rely on Sys_x_Alloc
  // handing out zeroed memory.
  auto *ring = static_cast<PtrRing *>(Sys_x_Alloc(sizeof(PtrRing)));
  if (!ring) return nullptr;
  if (capacity) {
    ring->items = static_cast<void **>(Sys_x_Alloc(capacity * sizeof(void *)));
    if (!ring->items) {
      Sys_x_Free(ring);
      return nullptr;
    }
  }
  ring->capacity = capacity;
  return ring;
}

void *ring_push(PtrRing *ring, void *item) {
  if (!ring) return nullptr;
  if (ring->count == ring->capacity) {
    // A ring created with capacity 0 has no array yet and starts at 4, since doubling 0 would
    // never grow; then come 8, 16 and so on.
    size_t capacity = ring->capacity ? 2 * ring->capacity : 4;
    auto *items = static_cast<void **>(Sys_x_Alloc(capacity * sizeof(void *)));
    if (!items) return nullptr;
    if (ring->count) std::memcpy(items, ring->items, ring->count * sizeof(void *));
    Sys_x_Free(ring->items);
    ring->items = items;
    ring->capacity = capacity;
  }
  // The copy is made only once there is room for it, so a failed allocation above leaves no copy
  // behind. A null copy is refused and count stays as it was.
  if ((ring->flags & CONT_COPY) && ring->copy) {
    item = ring->copy(item);
    if (!item) return nullptr;
  }
  ring->items[ring->count++] = item;
  return item;
}

size_t ring_count(const PtrRing *ring) { return ring ? ring->count : 0; }

void *ring_get(const PtrRing *ring, size_t index) {
  if (!ring || index >= ring->count) return nullptr;
  return ring->items[index];
}

void ring_free(PtrRing *ring) {
  if (!ring) return;
  if ((ring->flags & CONT_OWN) && ring->free)
    for (size_t i = 0; i < ring->count; ++i) ring->free(ring->items[i]);
  Sys_x_Free(ring->items);
  Sys_x_Free(ring);
}
