// Concurrency (NCC) and frequency (NCF) counters of network control.
//
// An NCC counts how many uses of a key are open at once; an NCF counts the
// uses of a key within a window of seconds. Keys compare without regard to
// case. Each counter has its own lock; an NCF has a sweeper thread that drops
// entries whose window (plus lock time) has passed, ended by its stop.
#pragma once

#include <cstdint>

struct NCC;
struct NCF;

// A new empty counter writing to the log of module number log_module; the
// caller keeps it for the life of the process (ncc_free / ncf_free in tests).
NCC *ncc_new(int log_module, bool ip_counter);
void ncc_free(NCC *counter);
// 0 when one more use of key is allowed (and counted), 2 when max uses are
// open already. max below 1 always allows without counting.
int ncc_counter_acquire(NCC *counter, const char *key, int max);
// Gives back one use counted by a successful acquire.
void ncc_counter_release(NCC *counter, const char *key);
// Open uses of key (0 when none).
int ncc_counter_count(NCC *counter, const char *key);

NCF *ncf_new(int log_module, bool ip_counter);
void ncf_free(NCF *counter);
// Starts the sweeper thread; 0, or 1 when the thread cannot start.
int ncf_counter_start(NCF *counter, int log_module);
// Stops the sweeper thread and waits for it (ncf_free does too); again later
// does nothing.
void ncf_counter_stop(NCF *counter);
// 0 when a use within max per period seconds, 1 when over. description,
// when given, is added to the refusal's log line.
int ncf_counter_hit(NCF *counter, const char *key, int max, int period, int lock,
                    const char *description);
// As ncf_counter_hit, counting only consecutive uses of one message size.
int ncf_counter_hit_samesize(NCF *counter, int64_t size, const char *key, int max, int period,
                             int lock, const char *description);
// One sweep: drops entries whose window start + period + lock lies before now.
void ncf_counter_sweep(NCF *counter);
// Entries kept (for tests and listings).
int ncf_counter_size(NCF *counter);
