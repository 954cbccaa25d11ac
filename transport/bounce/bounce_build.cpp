// Writing one failure report file: the envelope, the report's headers, the
// text from the "senderror" template or the default text, and the failed
// message attached whole, without its attachments, or not at all.
#include "transport/bounce/bounce.h"

#include "core/custom_message.h"
#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/unique_id.h"
#include "foundation/text/date.h"
#include "foundation/text/mime_codec.h"
#include "foundation/text/mime_words.h"
#include "foundation/text/str.h"
#include "transport/spool/addr.h"
#include "transport/bounce/bounce_private.h"

#include <cstring>
#include <ctime>
#include <string>

namespace {

// Writes a single report file about a failed message. bounce_build refuses bad addresses, reads
// the failed message's header section once, and has report_text choose subject and body; envelope
// and headers are joined in memory and the output is opened last. A refused address, a loop or an
// unreadable source therefore creates no output. After the open, a partial file is left to the
// caller.
constexpr int kAttachNone = 0;
constexpr int kAttachWhole = 1;
constexpr int kHeaderLineMax = 2048;  // 2047 bytes and the NUL

struct FileCloser {
  void operator()(BufFile *file) const { (void)Sys_x_Close(file); }
};
using FilePtr = std::unique_ptr<BufFile, FileCloser>;

std::string text_or_empty(const char *text) { return text ? text : ""; }

std::string base64_lines(const std::string &text) {
  std::string out(mime_base64_encoded_size(text.size()), '\0');
  out.resize(mime_base64_encode(text.data(), text.size(), out.data()));
  return out;
}

// A missing header gives an empty string, and a value for which the decoder returns nothing is
// used as it stands.
std::string decoded_header(const SpoolMessage *m, const char *name) {
  MsgHeader *header = msghdr_find(m->headers, name);
  if (!header) return "";
  BounceText decoded(mime_decode_header_words(header->value, nullptr));
  return decoded ? decoded.get() : header->value;
}

// The header section of the failed message as it stands in its file (up to
// the empty line). ERR_ERROR_LOOP for another server's report.
int read_header_section(const SpoolMessage *m, std::string *out) {
  FilePtr in(Sys_x_OpenRead(m->path));
  if (!in || Sys_x_Seek(in.get(), m->header_offset, 0) != 0)
    return err_fail(ERR_FILE_OPEN, m->path);
  char line[kHeaderLineMax];
  while (Sys_x_ReadLine(in.get(), line, sizeof line)) {
    // The empty line, with CRLF or a bare LF, ends the section and is not kept, so body lines are
    // never compared with the loop header.
    if (!strcmp(line, "\r\n") || !strcmp(line, "\n")) break;
    // Thirteen characters are compared without regard to case, so "corvane-error: 550" also stops
    // the report.
    if (!str_ncompare_nocase(line, "Corvane-Error", 13))
      return err_fail(ERR_ERROR_LOOP, m->name);
    *out += line;
  }
  return 0;
}

// The recipients the report is about: the current one alone for a message
// delivered recipient by recipient, else every one still pending.
std::string failed_recipients(const SpoolMessage *m) {
  // An index outside the list falls through to the pending recipients instead of reading past the
  // array.
  if (m->single_rcpt && m->current_rcpt >= 0 && m->current_rcpt < m->rcpt_count)
    return m->rcpts[m->current_rcpt];
  std::string out;
  for (int i = 0; i < m->rcpt_count; i++) {
    // A nonzero state takes the recipient out of the list; without a state array all count as
    // pending. With states 1, 0, 0 for a, b, c the result is "b;c".
    if (m->rcpt_state && m->rcpt_state[i]) continue;
    if (!out.empty()) out += ";";
    out += m->rcpts[i];
  }
  return out;
}

// The failed file's own name: the directories of the spool tree are the
// server's business, not the report reader's.
const char *file_name(const SpoolMessage *m) {
  const char *slash = strrchr(m->name, '/');
  return slash ? slash + 1 : m->name;
}

// Used for the envelope recipient only; the To header keeps the address as given. An address
// without "@", or one addr_split rejects, comes back unchanged.
std::string normalised(const char *address) {
  char user[ADDR_USER_SIZE], domain[ADDR_DOMAIN_SIZE];
  if (!strchr(address, '@') || addr_split(address, user, domain) != 0) return address;
  return std::string(user) + "@" + domain;
}

struct ReportText {
  std::string subject_line;  // "Subject: ..."
  std::string body;
  bool base64 = false;
};

// Subject and body fall back separately: a template whose body comes out empty can still supply
// the subject, and the default text then replaces the body alone.
ReportText report_text(SpoolMessage *m, const char *reason, const std::string &original,
                       const std::string &rcpts, const std::string &header_text) {
  std::string subject = decoded_header(m, "Subject");
  ReportText out;
  auto tpl = custom_message_find(custom_messages(), "senderror");
  if (tpl) {
    char user[ADDR_USER_SIZE] = "", domain[ADDR_DOMAIN_SIZE] = "";
    (void)addr_split(original.c_str(), user, domain);
    std::string date = decoded_header(m, "Date");
    BounceText body(custom_message_fill_failure_body(tpl->content.c_str(), user, domain, reason,
                                                     m->line3, header_text.c_str(),
                                                     date.c_str(), subject.c_str()));
    if (body && *body) {
      out.body = base64_lines(body.get());
      out.base64 = true;
    }
    BounceText filled(
        custom_message_fill_notice_subject(tpl->subject.c_str(), user, domain, subject.c_str()));
    // Encoding lets a subject with non-ASCII letters stand in a header; an empty result leaves
    // subject_line empty and so selects the default below.
    BounceText word(filled && *filled ? mime_encode_word_utf8(filled.get(), 1) : nullptr);
    if (word) out.subject_line = std::string("Subject: ") + word.get();
  }
  if (out.subject_line.empty())
    out.subject_line = std::string("Subject: Error sending message [") + file_name(m) + "] from [" +
                       original + "] to [" + rcpts + "]";
  if (!out.base64)
    out.body = std::string("Error sending message [") + file_name(m) + "] from [" + m->line2 +
               "].\r\n\r\nID:" + m->line3 + "\r\nMail From:" + original + "\r\nRcpt To:" +
               rcpts + "\r\nSubject:" + subject + "\r\n\r\n<Failure Reason>\r\n" +
               text_or_empty(reason) + "\r\n</Failure Reason>\r\n\r\n"
               "Below is reported the message header:\r\n\r\n" + header_text;
  return out;
}

int write_text(BufFile *out, const std::string &text) {
  return Sys_x_Write(out, text.data(), int(text.size())) == int(text.size()) ? 0 : ERR_FILE_WRITE;
}

// The failed message as the attachment: whole, or through the upper
// layer's copy without attachments (its header section alone without one).
int write_attachment(BufFile *out, const SpoolMessage *m, int layout,
                     const std::string &header_text) {
  // Copies from the first header to the end, so the envelope is not attached; a layout other than
  // 0 and 1 takes the path below.
  if (layout == kAttachWhole) {
    FilePtr in(Sys_x_OpenRead(m->path));
    if (!in) return err_fail(ERR_FILE_OPEN, m->path);
    return file_append_range(out, in.get(), m->header_offset, -1) < 0 ? ERR_FILE_WRITE : 0;
  }
  if (bounce_ops().copy_without_attachments)
    return bounce_ops().copy_without_attachments(m->path, m->header_offset, out);
  return write_text(out, header_text);
}

}  // namespace

int bounce_build(const char *reason, const char *kept_copy, const char *domain_line,
                 SpoolMessage *m, const char *sender, const char *recipient,
                 const char *output_path) {
  // Both addresses go into envelope lines and headers, where a line break or bracket would change
  // the structure: "a@x>", CRLF, "RCPT TO:<b@y" would add a second recipient.
  if (!bounce_address_ok(sender)) return err_fail(ERR_BAD_ADDRESS, sender);
  if (!bounce_address_ok(recipient)) return err_fail(ERR_BAD_ADDRESS, recipient);
  // A semicolon is refused as well, since domain_line fills two fields of the semicolon-separated
  // first line.
  if (!domain_line || strpbrk(domain_line, "\r\n;")) return err_fail(ERR_BAD_ADDRESS, "domain");
  std::string header_text;
  if (int rc = read_header_section(m, &header_text)) return rc;
  BounceText original_text(bounce_original_sender(m));
  std::string original = original_text ? original_text.get() : "";
  std::string rcpts = failed_recipients(m);
  ReportText text = report_text(m, reason, original, rcpts, header_text);

  uint64_t number = unique_id_next();
  char date[128] = "";
  date_format_local(date, sizeof date, 0);
  char id[32];
  Sys_x_Snprintf(id, sizeof id, "%llX", static_cast<unsigned long long>(number));
  // The lines must keep this order: the line of six fields, the domain, the id, the sender, the
  // recipient and the marker, after which the headers begin. Number 255 gives the id "XFF".
  std::string head = std::string(domain_line) + ";127.0.0.1;" + domain_line + ";127.0.0.1;" +
                     date + ";errormessage\r\n" + domain_line + "\r\nX" + id + "\r\nMAIL FROM:<" +
                     sender + ">\r\nRCPT TO:<" + normalised(recipient) + ">\r\n<<MAIL-DATA>>\r\n";
  head += std::string("Date: ") + date + "\r\nX-QZ-MessageId: <" + file_name(m) + ">\r\n";
  // A name with a line break would start a new header, so this header is left out and the report
  // still goes ahead.
  if (kept_copy && *kept_copy && !strpbrk(kept_copy, "\r\n"))
    head += std::string("X-QZ-OrgMessage: ") + kept_copy + "\r\n";
  head += std::string("X-QZ-SmtpMessageId: <") + m->line3 + ">\r\nFrom: " + domain_line +
          " PostMaster <" + sender + ">\r\nTo: " + recipient + "\r\n" + text.subject_line + "\r\n";
  // Serves as a header of the message itself when nothing is attached, and as the first part's
  // header within a multipart.
  const std::string text_type = std::string("Content-Type: text/plain;charset=\"UTF-8\"\r\n") +
                                (text.base64 ? "Content-Transfer-Encoding: base64\r\n" : "");
  const char *commit = "X-QZ-CommitType: ErrorResponse\r\n";
  int layout = server_config()->general.errors_message_attach_type;

  FilePtr out(Sys_x_OpenWrite(output_path, 0, 1));
  if (!out) return err_fail(ERR_FILE_CREATE, output_path);
  int rc;
  if (layout == kAttachNone) {
    rc = write_text(out.get(), head + text_type + commit + "\r\n" + text.body + "\r\n");
  } else {
    // The declared boundary has no extra dashes; each part line puts "--" before it, and the
    // closing line adds "--" at the end too.
    std::string boundary = "----=_NextPart_" + std::to_string(static_cast<long long>(time(nullptr)));
    rc = write_text(out.get(), head + "Content-Type: multipart/mixed;\r\n\tboundary=\"" + boundary +
                                   "\"\r\n" + commit + "\r\n--" + boundary + "\r\n" + text_type +
                                   "\r\n" + text.body + "\r\n\r\n--" + boundary +
                                   "\r\nContent-Type: message/rfc822;\r\n\tname=\"org_email.eml\"\r\n"
                                   "Content-Transfer-Encoding: 7bit\r\n"
                                   "Content-Disposition: attachment;\r\n"
                                   "\tfilename=\"org_email.eml\"\r\n\r\n");
    if (rc == 0) rc = write_attachment(out.get(), m, layout, header_text);
    if (rc == 0) rc = write_text(out.get(), "\r\n\r\n--" + boundary + "--\r\n");
  }
  // Closing through FilePtr drops its result, so this flush is the last chance to see a failed
  // write.
  if (rc == 0 && Sys_x_Flush(out.get()) != 0) rc = ERR_FILE_WRITE;
  if (rc != 0) err_set(rc, output_path);
  return rc;
}
