// Mail the server writes itself (mailbox-space notices and other system
// notices), queued straight into the spool queue.
#pragma once

// Queues one message from "from" to "to" into the process's spool queue:
// spool head of agent "commit mail" for domain, then "From", "To",
// "X-QZ-CommitType" (when commit_type is given: delivery then skips the
// quota check and the list expansion), "Subject" ("No subject" when empty;
// line breaks joined), "Date" and, with a body, the UTF-8 base64 content
// headers; body is already base64 text (may be null). The file is durable
// and queued when 0 is returned; ERR_FILE_CREATE when the spool file cannot
// be made, ERR_BAD_ADDRESS for a text holding a line break or ";" (or an
// address holding "<" or ">"), or the
// write or commit error. Nothing stays in the queue on failure.
[[nodiscard]] int queue_commit_system_mail(const char *domain, const char *from, const char *to,
                                           const char *subject, const char *body,
                                           const char *commit_type);
