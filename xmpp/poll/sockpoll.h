// The socket poller: long-lived, mostly idle client sockets are watched by
// one thread, and each socket that becomes readable (or is closed by its
// peer) is handed to a worker of a thread pool, which reads and handles what
// arrived. While a worker holds a socket it is not watched, so one socket is
// read by one worker at a time and its data is handled in order.
//
// Entry states: pending (added, watched from the next pass), idle (watched),
// to be closed (the poller thread closes and frees it on its next pass),
// busy (a worker holds it). A close asked for while a worker holds the
// socket happens when the worker gives it back. When no worker is free the
// socket stays idle and is offered again on a later pass.
#pragma once

#include "foundation/sys/sys_x_sock.h"

enum PolledState : int { POLLED_PENDING = 0, POLLED_IDLE = 1, POLLED_CLOSE = 2,
                         POLLED_BUSY = 3 };

struct SocketPoller;

struct PolledSocket {
  SysSocket socket;
  int state;   // PolledState, under the poller's mutex
  int spare;   // free for the read callback's owner
  bool close_requested;
  SocketPoller *poller;
};

// Runs on a worker for one readable socket. The poller takes the socket back
// (idle, or closed when asked meanwhile) when it returns.
using SockPollRead = void (*)(PolledSocket *entry);

// A stopped, empty poller; null when memory runs out. Free with sockpoll_destroy.
[[nodiscard]] SocketPoller *sockpoll_construct();
// Stops the poller when started and frees it with every socket still in it
// (closed); null-safe.
void sockpoll_destroy(SocketPoller *poller);
// The process's poller (made on first use).
SocketPoller *socket_poller();
// Starts workers pool workers (32 for 0 or less) running read and the
// poller thread. 0, or ERR_BEGIN_THREAD / ERR_SOCKET_CREATE (recorded).
[[nodiscard]] int sockpoll_start(SocketPoller *poller, int workers, SockPollRead read);
// Ends the poller thread and the workers (after their jobs); the sockets
// stay until sockpoll_destroy.
void sockpoll_stop(SocketPoller *poller);
// Watches socket from the next pass; the poller owns (and closes) it. 0, or
// ERR_MEMORY (the caller still owns the socket).
[[nodiscard]] int sockpoll_add(SocketPoller *poller, SysSocket socket);
// The poller closes socket on its next pass (when its worker gave it back).
// Unknown sockets are ignored.
void sockpoll_mark_close(SocketPoller *poller, SysSocket socket);
// busy 1: a worker holds entry; busy 0: it is watched again (or closed when
// asked meanwhile).
void sockpoll_set_busy(SocketPoller *poller, PolledSocket *entry, int busy);
// Sockets being watched or held, and those held by workers (for tests and
// the control server).
int sockpoll_count(SocketPoller *poller);
int sockpoll_busy_count(SocketPoller *poller);
