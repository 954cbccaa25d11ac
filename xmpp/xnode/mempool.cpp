// The pools under the stanza trees: heaps, own blocks and cleanups.
#include "xmpp/xnode/mempool.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

// Hands out memory that is released all together when its pool is destroyed. pmalloc moves a fill
// mark through the current heap, or takes a separate block when there is no heap or the request is
// larger than one. What has to be released hangs on a single cleanup list, where ordinary entries
// go to the head and heap entries to the tail, and mempool_destroy walks it. The string list and
// pool_strcat are built on pmalloc, so their results live exactly as long as the pool.
struct PoolStrPiece {
  const char *text;
  PoolStrPiece *next;
};

namespace {

inline constexpr int kMallocTries = 12;

void free_block(void *block) { std::free(block); }

// The record comes from the C heap and not from the pool, because mempool_destroy frees each
// record by itself.
PoolCleanup *new_cleanup(void (*function)(void *), void *argument) {
  auto *cleanup = static_cast<PoolCleanup *>(mempool_malloc_retry(sizeof(PoolCleanup)));
  if (!cleanup) return nullptr;
  *cleanup = PoolCleanup{function, argument, nullptr, nullptr};
  return cleanup;
}

void append_cleanup(MemPool *pool, PoolCleanup *cleanup) {
  PoolCleanup **at = &pool->cleanups;
  while (*at) at = &(*at)->next;
  *at = cleanup;
}

// A new heap of size bytes made current, its release at the end of the list.
PoolHeap *new_heap(MemPool *pool, int size) {
  auto *heap = static_cast<PoolHeap *>(mempool_malloc_retry(sizeof(PoolHeap)));
  if (!heap) return nullptr;
  heap->block = static_cast<char *>(mempool_malloc_retry(size_t(size)));
  // The heap counts only once its cleanup exists, as nothing else would free the block. If either
  // allocation failed, both parts are undone; freeing a null block is harmless.
  PoolCleanup *cleanup = heap->block ? new_cleanup(free_block, heap->block) : nullptr;
  if (!cleanup) {
    std::free(heap->block);
    std::free(heap);
    return nullptr;
  }
  heap->size = size;
  heap->used = 0;
  // This mark makes mempool_destroy hold the heap back until the ordinary cleanups are done.
  cleanup->heap = heap;
  append_cleanup(pool, cleanup);
  // The rest of the previous heap is not used again, but its blocks stay valid until the pool
  // goes.
  pool->heap = heap;
  return heap;
}

void *own_block(MemPool *pool, size_t size) {
  // malloc(0) may return null, which would look like a failure, so one byte is requested.
  void *block = mempool_malloc_retry(size ? size : 1);
  if (!block) return nullptr;
  if (mempool_add_cleanup(pool, free_block, block) != 0) {
    std::free(block);
    return nullptr;
  }
  pool->bytes += int64_t(size);
  return block;
}

}  // namespace

void *mempool_malloc_retry(size_t size) {
  for (int attempt = 0; attempt < kMallocTries; ++attempt) {
    if (attempt > 0) Sys_x_Sleep(1);
    void *block = std::malloc(size);
    if (block) return block;
  }
  return nullptr;
}

MemPool *mempool_create() {
  auto *pool = static_cast<MemPool *>(mempool_malloc_retry(sizeof(MemPool)));
  if (pool) *pool = MemPool{0, nullptr, nullptr};
  return pool;
}

MemPool *mempool_create_sized(int size) {
  MemPool *pool = mempool_create();
  // A size of 0 or less gives a pool without a heap, where every request becomes a block of its
  // own.
  if (pool && size > 0 && !new_heap(pool, size)) {
    mempool_destroy(pool);
    return nullptr;
  }
  return pool;
}

void *pmalloc(MemPool *pool, size_t size) {
  if (!pool) {
    std::fprintf(stderr,
                 "Memory Leak! [pmalloc received NULL pool, unable to track allocation, "
                 "exiting]\n");
    std::abort();
  }
  // Compares with the size of a whole heap, not with what is left, so a request that passes is
  // sure to fit into a new one.
  if (!pool->heap || size > size_t(pool->heap->size)) return own_block(pool, size);
  PoolHeap *heap = pool->heap;
  // With 13 bytes used, a request for 16 starts at 16, while one for 3 starts at 13 and wastes
  // nothing.
  if (size >= 4) heap->used = (heap->used + 7) & ~7;
  // In a heap of 5120 with 5000 used, a request for 200 finds only 120 left and starts a new heap
  // of 5120.
  if (size_t(heap->size - heap->used) < size) {
    heap = new_heap(pool, heap->size);
    if (!heap) return nullptr;
  }
  void *block = heap->block + heap->used;
  heap->used += int(size);
  // Counts the bytes asked for, not padding or unused heap ends. The stanza limit of the stream
  // parser is checked against this sum.
  pool->bytes += int64_t(size);
  return block;
}

void *mempool_alloc_zeroed(MemPool *pool, size_t size) {
  void *block = pmalloc(pool, size);
  if (block) memset(block, 0, size);
  return block;
}

char *mempool_strndup(MemPool *pool, const char *text, size_t n) {
  if (!text) return nullptr;
  auto *copy = static_cast<char *>(pmalloc(pool, n + 1));
  if (!copy) return nullptr;
  // Copies exactly n bytes and does not stop at a zero, so text must have that many readable
  // bytes.
  memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

char *mempool_strdup(MemPool *pool, const char *text) {
  return text ? mempool_strndup(pool, text, strlen(text)) : nullptr;
}

int mempool_add_cleanup(MemPool *pool, void (*function)(void *), void *argument) {
  PoolCleanup *cleanup = new_cleanup(function, argument);
  if (!cleanup) {
    return err_fail(ERR_MEMORY, "pool cleanup");
  }
  // Going in at the head makes the newest cleanup run first, so an object is cleaned up before the
  // older things it may depend on.
  cleanup->next = pool->cleanups;
  pool->cleanups = cleanup;
  return 0;
}

void mempool_destroy(MemPool *pool) {
  if (!pool) return;
  // A cleanup may still read pool memory, so the list is walked from a copy
  // and every heap record is freed after all cleanups have run.
  PoolCleanup *cleanup = pool->cleanups;
  pool->cleanups = nullptr;
  PoolCleanup *done = nullptr;
  while (cleanup) {
    PoolCleanup *next = cleanup->next;
    // Heap entries are set aside, because cleanups still to come may have their argument inside
    // one.
    if (cleanup->heap) {
      cleanup->next = done;
      done = cleanup;
    } else {
      cleanup->function(cleanup->argument);
      std::free(cleanup);
    }
    cleanup = next;
  }
  while (done) {
    PoolCleanup *next = done->next;
    // Frees the heap's block; the record describing it and the cleanup entry follow separately.
    done->function(done->argument);
    std::free(done->heap);
    std::free(done);
    done = next;
  }
  std::free(pool);
}

int64_t mempool_size(const MemPool *pool) { return pool ? pool->bytes : 0; }

PoolStrList *pool_strlist_new(MemPool *pool) {
  auto *list = static_cast<PoolStrList *>(mempool_alloc_zeroed(pool, sizeof(PoolStrList)));
  if (list) list->pool = pool;
  return list;
}

void pool_strlist_add(PoolStrList *list, const char *text) {
  if (!list || !text || !*text) return;
  auto *piece = static_cast<PoolStrPiece *>(pmalloc(list->pool, sizeof(PoolStrPiece)));
  if (!piece) return;
  piece->text = mempool_strdup(list->pool, text);
  piece->next = nullptr;
  if (!piece->text) return;
  if (list->last)
    list->last->next = piece;
  else
    list->first = piece;
  list->last = piece;
  // Added only after the piece is linked, so length is the sum of the linked pieces and the join
  // can allocate once.
  list->length += strlen(text);
}

char *pool_strlist_join(PoolStrList *list) {
  auto *out = static_cast<char *>(pmalloc(list->pool, list->length + 1));
  if (!out) return nullptr;
  size_t at = 0;
  for (PoolStrPiece *piece = list->first; piece; piece = piece->next) {
    size_t n = strlen(piece->text);
    memcpy(out + at, piece->text, n);
    at += n;
  }
  out[at] = '\0';
  return out;
}

char *pool_strcat(MemPool *pool, ...) {
  PoolStrList *list = pool_strlist_new(pool);
  if (!list) return nullptr;
  va_list args;
  va_start(args, pool);
  // The list ends where the pool pointer comes again (at most 4096 texts).
  for (int i = 0; i < 4096; ++i) {
    const void *next = va_arg(args, const void *);
    // The pool pointer marks the end because a null cannot: null texts are allowed among the
    // arguments and are skipped.
    if (next == pool) break;
    pool_strlist_add(list, static_cast<const char *>(next));
  }
  va_end(args);
  return pool_strlist_join(list);
}
