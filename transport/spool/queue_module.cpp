// The queue module's start-up step and its stop.
#include "transport/spool/queue_module.h"

#include "core/server.h"
#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "transport/spool/spool_queue.h"

#include <string>

int queue_module_start() {
  auto config = server_config();
  // Never a spool relative to the working directory.
  if (!*server_root_dir()) return err_fail(ERR_MAIL_ROOT_NOT_FOUND, "spool");
  // Joined without a separator, so the root directory has to end in one already.
  std::string spool = std::string(server_root_dir()) + "spool";
  SpoolQueue *queue = spool_queue_create(spool.c_str(), config->sendmail.max_retry,
                                         config->sendmail.retry_timeout,
                                         config->sendmail.retry_incr_ratio,
                                         config->queue.fs_dirs_x_level);
  // The fallback code keeps a failure with no recorded error from being returned as 0, which means
  // success.
  if (!queue) return err_get() ? err_get() : ERR_DIR_CREATE;
  spool_queue_set_global(queue);
  return 0;
}

void queue_module_stop() {
  // Unpublished before it is destroyed, so spool_queue_global() no longer hands out the pointer
  // while the queue is being freed.
  SpoolQueue *queue = spool_queue_global();
  spool_queue_set_global(nullptr);
  spool_queue_destroy(queue);
}
