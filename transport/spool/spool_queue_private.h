// The queue record, shared by the queue's own files.
#pragma once

#include "foundation/sys/sys_x.h"
#include "transport/spool/spool_queue.h"

#include <atomic>
#include <string>

struct SpoolQueue {
  SpoolQueueItem mess;  // head links of the circular mess list
  SpoolQueueItem rsnd;  // head links of the circular rsnd list
  int mess_count = 0;
  int rsnd_count = 0;
  SysHandle mutex = nullptr;
  SysHandle event = nullptr;  // manual reset, set while mess is not empty
  std::string root;           // the spool directory, ending with '/'
  int max_retry = 32;
  int retry_timeout = 600;
  int retry_ratio = 16;
  int fan_out = 2;
  std::atomic<int> flags{0};  // bit 0: the resend thread is asked to stop
  SysHandle resend_thread = nullptr;
};

// List helpers; callers hold the mutex.
void spool_list_init(SpoolQueueItem *head);
void spool_list_append(SpoolQueueItem *head, SpoolQueueItem *item);
void spool_list_prepend(SpoolQueueItem *head, SpoolQueueItem *item);
void spool_list_unlink(SpoolQueueItem *item);
// "<root>d1/d2/<state>/" for a directory pair.
std::string spool_state_dir(const SpoolQueue *queue, int d1, int d2, const char *state);
// Moves the item's file from its state directory to state and makes the
// new entry durable. 0 or the code.
int spool_item_move(SpoolQueue *queue, SpoolQueueItem *item, const char *state);
// Loads one directory pair into the lists (start-up).
int spool_queue_load_pair(SpoolQueue *queue, int d1, int d2);
