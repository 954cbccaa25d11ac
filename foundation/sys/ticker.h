// Ticker: a thread that calls one function at a fixed interval until it is
// stopped, for the sweepers and resetters of the counters. The stop wakes
// the thread at once and waits for it, so the data the function reads may
// be freed as soon as ticker_stop returns.
#pragma once

struct Ticker;

// Starts a thread that calls tick(argument) at once and then every seconds
// seconds (at least 1). A new ticker, or null with ERR_BEGIN_THREAD (or
// ERR_MEMORY) set.
[[nodiscard]] Ticker *ticker_start(int seconds, void (*tick)(void *), void *argument);
// Stops the thread, waits for it to end and frees the ticker; null does
// nothing. A thread still inside its function after about 10 s is logged
// and left (with its ticker) rather than freed under it.
void ticker_stop(Ticker *ticker);
