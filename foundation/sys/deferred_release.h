// Deferred release: a list read without a lock (rule lists, filter lists) is
// replaced by swapping a pointer; the old one is handed here and freed 600 s
// later, when no thread can still be walking it.
//
// The list of `g_deferred_release` is reached through deferred_release().
// Kinds name how an object is freed: the upper layers register the free
// function of each kind at start-up (kind 0 a pointer list freed with an
// element destructor, kind 1 a filter list).
#pragma once

#include <cstdint>

using DeferredElementFree = void (*)(void *element);
// Frees object, applying element_free to its elements where it has any.
using DeferredKindFree = void (*)(void *object, DeferredElementFree element_free);

inline constexpr int DEFERRED_KIND_PTRLIST = 0;
inline constexpr int DEFERRED_KIND_FILTERLIST = 1;
inline constexpr int DEFERRED_KINDS = 4;
// Age in seconds at which a handed-over object is freed.
inline constexpr int DEFERRED_RELEASE_AGE = 600;

struct DeferredItem {
  int kind;
  void *object;
  DeferredElementFree destructor;
  int64_t time;
};

struct DeferredRelease;

// The process-wide list (`g_deferred_release`).
DeferredRelease *deferred_release();
// Registers the free function of a kind (0 .. DEFERRED_KINDS-1).
void deferred_release_set_kind_free(int kind, DeferredKindFree free_function);
// Kind -1, no object, no destructor.
void deferred_item_init(DeferredItem *item);
// Readies the list (at server set-up). 0 or ERR_MEMORY.
int deferred_release_init(DeferredRelease *list);
// Hands object over with the current time; a null object is ignored.
void deferred_release_add(DeferredRelease *list, int kind, void *object,
                          DeferredElementFree destructor);
// Frees every object handed over 600 s or more before now (seconds since
// 1970) and drops its item; objects of a kind without a free function and
// items dated in the future are kept. Returns the number freed.
int deferred_release_sweep_at(DeferredRelease *list, int64_t now);
// The same at the current time.
int deferred_release_sweep(DeferredRelease *list);
// Number of objects waiting.
int deferred_release_count(DeferredRelease *list);
// Starts the sweeper thread of deferred_release(): 10 s, then a sweep every
// 60 s. 0 or ERR_BEGIN_THREAD.
int deferred_release_start();
// Ends the sweeper thread (waits for it).
void deferred_release_stop();
