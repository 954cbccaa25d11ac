// Ticker: one thread per ticker, waiting on its stop event between calls.
#include "foundation/sys/ticker.h"

#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"

#include <new>

namespace {

constexpr int kStopWaits = 10;  // one-second waits for the thread to end

}  // namespace

// Shared with the ticker thread without a lock: what the thread reads is set before it starts, and
// the record may be freed only after it ends.
struct Ticker {
  int seconds = 1;
  void (*tick)(void *) = nullptr;
  void *argument = nullptr;
  SysHandle stop = nullptr;
  SysHandle thread = nullptr;
};

namespace {

int ticker_thread(void *argument) {
  auto *ticker = static_cast<Ticker *>(argument);
  // The first tick comes at once. A wait result of 0 means stop; otherwise the next tick follows,
  // so the period is the wait plus the tick's own duration.
  do {
    ticker->tick(ticker->argument);
  } while (Sys_x_WaitEvent(ticker->stop, ticker->seconds) != 0);
  return 0;
}

}  // namespace

Ticker *ticker_start(int seconds, void (*tick)(void *), void *argument) {
  auto *ticker = new (std::nothrow) Ticker;
  if (!ticker) {
    err_set(ERR_MEMORY, "ticker");
    return nullptr;
  }
  // A wait of 0 would only poll, and ticks would run without pause.
  ticker->seconds = seconds < 1 ? 1 : seconds;
  ticker->tick = tick;
  ticker->argument = argument;
  ticker->stop = Sys_x_CreateEvent(1);
  if (ticker->stop) ticker->thread = Sys_x_CreateThread(ticker_thread, ticker);
  if (!ticker->thread) {
    if (ticker->stop) (void)Sys_x_CloseHandle(ticker->stop);
    delete ticker;
    err_set(ERR_BEGIN_THREAD, "ticker");
    return nullptr;
  }
  return ticker;
}

void ticker_stop(Ticker *ticker) {
  if (!ticker) return;
  (void)Sys_x_SetEvent(ticker->stop);
  bool ended = false;
  for (int i = 0; i < kStopWaits && !ended; i++) ended = Sys_x_WaitThread(ticker->thread, 1) == 0;
  if (!ended) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 0, "a ticker thread did not end within %d s",
               kStopWaits);
    // The thread may still be using the record and its event, so both are left allocated.
    return;
  }
  (void)Sys_x_CloseThread(ticker->thread, 0);
  (void)Sys_x_CloseHandle(ticker->stop);
  delete ticker;
}
