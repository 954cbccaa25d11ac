// Template-built notices handed to the SMTP server.
#include "transport/bounce/bounce_notice.h"

#include "core/custom_message.h"
#include "transport/deliver/deliver_quota.h"

// Fills both texts from one template lookup; when the template is missing, *subject and *body stay
// untouched. The values are set by position, so their order here must follow the fields of
// CustomQuotaValues.
bool bounce_notice_quota_alert(const QuotaNotice *v, char **subject, char **body) {
  auto message = custom_message_find(custom_messages(), "quotaalert");
  if (!message) return false;
  CustomQuotaValues values{v->user,     v->domain,    v->max_size,  v->max_num, v->now_size,
                           v->now_num,  v->spare_size, v->spare_num, v->from,    v->subject};
  *subject = custom_message_fill_subject(message->subject.c_str(), v->user, v->domain, v->from,
                                         v->subject);
  *body = custom_message_fill_quota_body(message->content.c_str(), &values);
  return true;
}
