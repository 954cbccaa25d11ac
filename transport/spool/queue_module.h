// The queue module's place in the start-up: creates the process's spool
// queue from the configuration and destroys it at stop.
#pragma once

// Start step "Starting Queue module": spool_queue_create over <root>spool
// with SMAIL_MAX_RETRY, SMAIL_RETRY_TIMEOUT, SMAIL_RETRY_INCR_RATIO and
// QUE_FS_DIRS_X_LEVEL, published as spool_queue_global(). 0 or the error.
int queue_module_start();
// Destroys the queue (the files stay).
void queue_module_stop();
