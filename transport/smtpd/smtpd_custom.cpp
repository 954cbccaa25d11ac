// From rewriting of received mail (SMTP_FROM_MAILFROM_PROCESS): a message
// whose From address differs from the MAIL FROM address is refused
// ("REJECT") or gets the MAIL FROM address as its From ("MODIFY").
#include <memory>
#include <string>

#include "core/server_config.h"
#include "foundation/sys/file.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/str.h"
#include "transport/spool/msghdr.h"
#include "transport/smtpd/smtpd_private.h"

namespace {

constexpr int kReject = 1;
constexpr int kModify = 2;

struct FileCloser {
  void operator()(BufFile *file) const { (void)Sys_x_Close(file); }
};
using FilePtr = std::unique_ptr<BufFile, FileCloser>;

struct HeaderFree {
  void operator()(MsgHeader *list) const { msghdr_list_free(list); }
};

// The address of a From value: between "<" and ">" when present, else the
// value trimmed.
std::string from_address(const char *value) {
  std::string text(value ? value : "");
  size_t lt = text.find('<');
  size_t gt = text.find('>', lt == std::string::npos ? 0 : lt);
  if (lt != std::string::npos && gt != std::string::npos) return text.substr(lt + 1, gt - lt - 1);
  return smtpd_trim(text);
}

// Writes envelope, the rewritten header section and the body into a new
// file, then puts it in place of the temp file. 0 or an error.
int rewrite(SmtpSession *session, BufFile *in, MsgHeader *headers, int64_t body_offset) {
  std::string path = std::string(session->temp_path) + ".from";
  int rc = 0;
  {
    FilePtr out(Sys_x_OpenWrite(path.c_str(), 0, 1));
    if (!out) return ERR_FILE_CREATE;
    if (file_append_range(out.get(), in, 0, session->tx.data_offset) < 0 ||
        msghdr_list_write(out.get(), headers) != 0 || Sys_x_Write(out.get(), "\r\n", 2) != 2 ||
        file_append_range(out.get(), in, body_offset, -1) < 0)
      rc = ERR_FILE_WRITE;
  }
  if (rc == 0) rc = Sys_x_MoveFile(path.c_str(), session->temp_path);
  if (rc != 0) (void)Sys_x_DeleteFile(path.c_str());
  return rc;
}

}  // namespace

int smtpd_custom_process(SmtpSession *session) {
  int mode = session->config->smtp.from_mailfrom_process;
  if (mode != kReject && mode != kModify) return 0;
  FilePtr in(Sys_x_OpenRead(session->temp_path));
  if (!in || Sys_x_Seek(in.get(), session->tx.data_offset, 0) != 0) {
    smtpd_log(session, LOG_ERROR, "can not read the message file headers section : %s",
              session->temp_path);
    return 0;
  }
  MsgHeader *list = nullptr;
  if (msghdr_list_parse(in.get(), &list, 0) != 0) {
    msghdr_list_free(list);
    smtpd_log(session, LOG_ERROR, "can not read the message file headers section : %s",
              session->temp_path);
    return 0;
  }
  std::unique_ptr<MsgHeader, HeaderFree> headers(list);
  int64_t body_offset = Sys_x_Tell(in.get());
  std::string sender = std::string(session->tx.sender_user) + "@" + session->client_domain;
  MsgHeader *from = msghdr_find(headers.get(), "From");
  std::string address = from ? from_address(from->value) : "";
  if (str_compare_nocase(address.c_str(), sender.c_str()) == 0) return 0;
  if (mode == kReject) return 1;
  if (from) {
    if (msghdr_replace(headers.get(), "From", session->tx.sender.c_str()) != 0) return 0;
  } else {
    if (msghdr_set(&list, "From", session->tx.sender.c_str(), 0) != 0) return 0;
    (void)headers.release();
    headers.reset(list);
  }
  (void)rewrite(session, in.get(), headers.get(), body_offset);
  return 0;
}
