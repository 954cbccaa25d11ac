// Memory pools: many small blocks handed out from a few large heaps and
// freed all at once when the pool is destroyed. One stanza lives in one pool.
//
// A request larger than the current heap gets a block of its own; the others
// come from the heap (8-byte aligned from 4 bytes up), a full heap being
// followed by a new one of the same size. Cleanups registered on the pool run
// in list order at mempool_destroy: those added by mempool_add_cleanup (and
// own blocks) come first, heaps last, so an object kept in a heap can still
// be read by its cleanup.
#pragma once

#include <cstddef>
#include <cstdint>

struct PoolHeap {
  char *block;
  int size;
  int used;
};

struct PoolCleanup {
  void (*function)(void *argument);
  void *argument;
  PoolHeap *heap;  // the heap this cleanup frees, or null
  PoolCleanup *next;
};

struct MemPool {
  int64_t bytes;  // everything handed out so far
  PoolCleanup *cleanups;
  PoolHeap *heap;  // the current heap, or null
};

// An empty pool without a heap; null when memory runs out.
[[nodiscard]] MemPool *mempool_create();
// A pool whose first heap holds size bytes; null when memory runs out.
[[nodiscard]] MemPool *mempool_create_sized(int size);
// size bytes from the pool (not zeroed), valid until mempool_destroy. A null
// pool is a programming error: the process says so on stderr and ends. Null
// only when memory runs out.
void *pmalloc(MemPool *pool, size_t size);
// The same, zero-filled.
void *mempool_alloc_zeroed(MemPool *pool, size_t size);
// A pool copy of text; null for a null text.
char *mempool_strdup(MemPool *pool, const char *text);
// A pool copy of n bytes of text, zero-terminated.
char *mempool_strndup(MemPool *pool, const char *text, size_t n);
// Runs function(argument) when the pool is destroyed, before the cleanups
// registered earlier. 0, or ERR_MEMORY.
int mempool_add_cleanup(MemPool *pool, void (*function)(void *), void *argument);
// Runs every cleanup in list order and frees the pool (null-safe).
void mempool_destroy(MemPool *pool);
// Bytes handed out by the pool (0 for none).
int64_t mempool_size(const MemPool *pool);
// The C heap's malloc, tried 12 times a second apart before it answers null.
void *mempool_malloc_retry(size_t size);

// Pieces of text gathered in a pool and joined once.
struct PoolStrPiece;
struct PoolStrList {
  MemPool *pool;
  size_t length;
  PoolStrPiece *last;
  PoolStrPiece *first;
};
[[nodiscard]] PoolStrList *pool_strlist_new(MemPool *pool);
// Appends a pool copy of text; null or empty texts are ignored.
void pool_strlist_add(PoolStrList *list, const char *text);
// One pool string of every piece in order ("" when none).
char *pool_strlist_join(PoolStrList *list);
// Joins the texts that follow pool up to the pool pointer given once more:
// pool_strcat(p, "a", "b", p). A pool string.
char *pool_strcat(MemPool *pool, ...);
