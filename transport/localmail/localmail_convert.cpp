// Turning one LOCALMAIL drop file into a spool file.
//
// The spool file is written whole into a new queue item's file and only
// then committed (made durable and moved into mess); a failure on the way
// removes the item, so a drop file that fails to convert leaves no spool
// file behind and stays for a later pass.
#include "transport/localmail/localmail.h"

#include "core/domain.h"
#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/unique_id.h"
#include "foundation/text/date.h"
#include "foundation/text/str.h"
#include "transport/spool/spool_queue.h"
#include "transport/spool/spool_queue_write.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kLineMax = 4096;

struct FileCloser {
  void operator()(BufFile *file) const { (void)Sys_x_Close(file); }
};
using FilePtr = std::unique_ptr<BufFile, FileCloser>;

// What the envelope of a drop file says.
struct DropEnvelope {
  std::string mail_from;            // the "MAIL FROM:" line as it stands
  std::vector<std::string> rcpts;   // in file order
  std::string client = "127.0.0.1";
  bool approve = false;
  int64_t message_start = 0;
};

// A line without its line end; false for a bare CR inside it, which the
// spool reader would split differently.
bool strip_line(const char *raw, std::string *out) {
  *out = raw;
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  return out->find('\r') == std::string::npos;
}

// The addresses of one recipient line: the text after its first ":" split
// at "," and ";", each piece trimmed and taken out of its angle brackets,
// so "RCPT TO:<a@x>, <b@x>" names both. False for a piece that still holds
// a bracket (nothing of the line is taken then).
bool recipients_of(const std::string &line, std::vector<std::string> *out) {
  size_t colon = line.find(':');
  std::string rest = colon == std::string::npos ? line : line.substr(colon + 1);
  std::vector<std::string> found;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find_first_of(",;", start);
    std::string piece = rest.substr(start, end == std::string::npos ? end : end - start);
    char *trimmed = str_trim(piece.data(), " \t");
    std::string address = trimmed;
    if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
      address = address.substr(1, address.size() - 2);
    if (address.find_first_of("<> \t") != std::string::npos) return false;
    if (!address.empty()) found.push_back(address);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  out->insert(out->end(), found.begin(), found.end());
  return true;
}

int read_envelope(BufFile *in, const char *path, DropEnvelope *env) {
  char raw[kLineMax];
  std::vector<std::string> lines;
  bool ended = false;
  while (Sys_x_ReadLine(in, raw, sizeof raw)) {
    std::string line;
    if (!strip_line(raw, &line)) return err_fail(ERR_SPOOL_FILE_INVALID, path);
    if (line.empty()) {
      ended = true;
      break;
    }
    lines.push_back(line);
  }
  if (!ended) return err_fail(ERR_SPOOL_FILE_INVALID, path);
  env->message_start = Sys_x_Tell(in);
  if (Sys_x_ReadLine(in, raw, sizeof raw) && !str_ncompare_nocase(raw, "X-QZ:", 5)) {
    std::string value(raw + 5);
    value = value.substr(0, value.find_first_of(";\r\n"));
    char *trimmed = str_trim(value.data(), " \t");
    if (*trimmed) env->client = trimmed;
  }
  size_t i = 0;
  for (; i < lines.size(); i++) {
    if (!str_ncompare_nocase(lines[i].c_str(), "MAIL FROM:", 10)) break;
    if (!str_ncompare_nocase(lines[i].c_str(), "SEND TYPE:", 10)) {
      std::string type = lines[i].substr(10);
      char *trimmed = str_trim(type.data(), " \t");
      env->approve = !str_compare_nocase(trimmed, "APPROVE");
    }
  }
  if (i == lines.size()) return err_fail(ERR_SPOOL_FILE_INVALID, path);
  env->mail_from = lines[i];
  for (i++; i < lines.size(); i++)
    if (!recipients_of(lines[i], &env->rcpts)) return err_fail(ERR_SPOOL_FILE_INVALID, path);
  if (env->rcpts.empty()) return err_fail(ERR_SPOOL_FILE_INVALID, path);
  return 0;
}

// The sender's domain: after "@" in the sender line, trailing ">" removed.
std::string sender_domain(const std::string &mail_from) {
  size_t at = mail_from.find('@');
  if (at == std::string::npos) return "";
  std::string domain = mail_from.substr(at + 1);
  while (!domain.empty() && (domain.back() == '>' || domain.back() == ' ')) domain.pop_back();
  return domain;
}

std::string hex_id(char prefix) {
  char id[32];
  Sys_x_Snprintf(id, sizeof id, "%c%llX", prefix,
                 static_cast<unsigned long long>(unique_id_next()));
  return id;
}

std::string spool_head(const DropEnvelope &env, const char *domain, const std::string &local_id,
                       const char *date) {
  std::string text = std::string(domain) + ";" + env.client + ";" + domain + ";127.0.0.1;" + date +
                     ";" + (env.approve ? "approve" : "localmail") + "\r\n" + domain + "\r\n" +
                     local_id + "\r\n" + env.mail_from + "\r\n";
  for (const std::string &rcpt : env.rcpts)
    text += "ORGRCPT TO:<" + rcpt + ">\r\nRCPT TO:<" + rcpt + ">\r\n";
  text += "<<MAIL-DATA>>\r\n";
  // The Received line names the first recipient of the drop file.
  std::string local_ip = server_config()->smtp.local_ip;
  text += "Received: by " + (local_ip.empty() ? std::string(domain) : local_ip) + " id " +
          hex_id('S') + "\r\n\tfor <" + env.rcpts.front() + ">;\r\n\t" + date + "\r\n";
  return text;
}

// The spool file: its head, then the drop file's message as it stands.
struct SpoolCopy {
  std::string head;
  BufFile *in;
  int64_t message_start;
};

int write_spool_file(void *context, BufFile *out, const char *path) {
  const SpoolCopy &copy = *static_cast<const SpoolCopy *>(context);
  if (Sys_x_Write(out, copy.head.data(), int(copy.head.size())) != int(copy.head.size()) ||
      file_append_range(out, copy.in, copy.message_start, -1) < 0)
    return err_fail(ERR_FILE_WRITE, path);
  return 0;
}

}  // namespace

int localmail_convert_file(const char *path, const char *domain) {
  if (!domain || strpbrk(domain, ";\r\n")) return err_fail(ERR_SPOOL_FILE_INVALID, "domain");
  FilePtr in(Sys_x_OpenRead(path));
  if (!in) return err_fail(ERR_FILE_OPEN, path);
  std::string local_id = hex_id('L');
  char date[128] = "";
  date_format_local(date, sizeof date, 0);
  log_module(LOG_MOD_LOCALMAIL, 0, LOG_MESSAGE, 406, "\"%s\"\t\"%s\"\t\"%s\"", local_id.c_str(),
             domain, path);
  DropEnvelope env;
  if (int rc = read_envelope(in.get(), path, &env)) return rc;

  std::string footer_plain, footer_html;
  if (const DomainRecord *record = domain_table_find(domain_table(), sender_domain(env.mail_from).c_str())) {
    footer_plain = record->txt_footer;
    footer_html = record->html_footer;
  }
  SpoolCopy copy{spool_head(env, domain, local_id, date), in.get(), env.message_start};
  return spool_queue_write(spool_queue_global(), write_spool_file, &copy,
                           footer_plain.empty() ? nullptr : footer_plain.c_str(),
                           footer_html.empty() ? nullptr : footer_html.c_str(), 1);
}
