// Mail the server writes itself, queued straight into the spool queue.
//
// The message is written complete into a new queue item's file; the queue
// commit then makes it durable and moves it into mess, so a crash leaves
// either the whole notice queued or nothing.
#include "transport/spool/queue_commit.h"

#include <cstring>
#include <memory>
#include <string>

#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/unique_id.h"
#include "foundation/text/date.h"
#include "transport/spool/spool_queue.h"
#include "transport/spool/spool_queue_write.h"

namespace {

bool has_line_break(const char *text) { return text && strpbrk(text, "\r\n") != nullptr; }

std::string joined_lines(const char *text) {
  std::string out;
  for (const char *p = text; *p; p++)
    if (*p != '\r' && *p != '\n') out += *p;
  return out;
}

int write_text(void *context, BufFile *out, const char *path) {
  const std::string &text = *static_cast<const std::string *>(context);
  if (Sys_x_Write(out, text.data(), int(text.size())) != int(text.size()))
    return err_fail(ERR_FILE_WRITE, path);
  return 0;
}

}  // namespace

int queue_commit_system_mail(const char *domain, const char *from, const char *to,
                             const char *subject, const char *body, const char *commit_type) {
  if (!domain) domain = "";
  if (!from) from = "";
  if (!to || !*to) return err_fail(ERR_BAD_ADDRESS, "to");
  // A line break would add envelope lines or header fields of its own, an
  // angle bracket would end the envelope address early.
  for (const char *text : {domain, from, to, commit_type ? commit_type : ""})
    if (has_line_break(text) || strchr(text, ';')) return err_fail(ERR_BAD_ADDRESS, text);
  for (const char *text : {from, to})
    if (strpbrk(text, "<>")) return err_fail(ERR_BAD_ADDRESS, text);
  SpoolQueue *queue = spool_queue_global();
  if (!queue) return err_fail(ERR_FILE_CREATE, "spool queue");

  uint64_t number = unique_id_next();
  char date[128] = "";
  date_format_local(date, sizeof date, 0);
  char id[32];
  Sys_x_Snprintf(id, sizeof id, "%llX", static_cast<unsigned long long>(number));
  std::string text = std::string(domain) + ";127.0.0.1;" + domain + ";127.0.0.1;" + date +
                     ";commit mail\r\n" + domain + "\r\nX" + id + "\r\nMAIL FROM:<" + from +
                     ">\r\nRCPT TO:<" + to + ">\r\n<<MAIL-DATA>>\r\n";
  text += std::string("From: <") + from + ">\r\nTo: " + to + "\r\n";
  if (commit_type && *commit_type) text += std::string("X-QZ-CommitType: ") + commit_type + "\r\n";
  std::string subject_line = subject ? joined_lines(subject) : "";
  text += "Subject: " + (subject_line.empty() ? std::string("No subject") : subject_line) + "\r\n";
  text += std::string("Date: ") + date + "\r\n";
  if (body)
    text += "Content-Type: text/plain;charset=\"UTF-8\"\r\nContent-Transfer-Encoding: base64\r\n";
  text += "\r\n";
  if (body) text += body;
  text += "\r\n";

  if (int rc = spool_queue_write(queue, write_text, &text, nullptr, nullptr, 0)) return rc;
  log_module(LOG_MOD_QUEUE, 0, LOG_DEBUG, 0, "system mail S%s (%s) from %s to %s queued", id,
             commit_type ? commit_type : "", from, to);
  return 0;
}
