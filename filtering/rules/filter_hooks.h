// The filters as the delivery threads and local delivery call them: the
// entries of their operation tables, filled at start-up.
#pragma once

#include "transport/deliver/deliver.h"
#include "transport/deliver/sendmail.h"

// Sets run_user_filters (local delivery: every action but reject).
void filter_fill_deliver_ops(DeliverOps *ops);
// Sets check_approval, run_send_filters, run_rcpt_filters and run_monitor.
void filter_fill_sendmail_ops(SendmailOps *ops);
// Start step of the monitor copies' duplicate suppression. 0.
int filter_monitor_dups_setup();
