// Notices the server writes from the administrator's templates
// (core/custom_message.h) for the modules below that cannot read them.
#pragma once

struct QuotaNotice;

// DeliverQuotaOps::quota_alert: fills the "quotaalert" template's subject
// (^username ^domain ^from ^subject) and body (the quota placeholders) for
// the values. New texts (Sys_x_Free) in *subject and *body; false when
// there is no such template.
bool bounce_notice_quota_alert(const QuotaNotice *values, char **subject, char **body);
