// Submission of received mail: spool line 1, the Received header, the
// conversion of a session's temporary file into a queued spool file, and
// the queued copy of a stored message for one recipient (group copies).
//
// The spool file is written complete into a new queue item (handed to the
// kernel, not synced here), then the queue commit makes it durable (its one
// data sync) and moves it into place; on any failure the item's
// files are removed, so the queue never holds half a message and the client
// hears "250 OK" only for a committed one.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "core/server_config.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/date.h"
#include "foundation/text/str.h"
#include "transport/smtpd/smtpd_private.h"

namespace {

// Holds one envelope line at a time; the message data is copied by file_append_range and not
// through this buffer.
constexpr int kLineBuffer = 1536;
constexpr int kSubmitKindAccount = 3;  // a sender with account

// The result of the close is dropped, so code that writes must check Sys_x_FlushWriteBuffer while
// the file is still open to notice a failed write.
struct FileCloser {
  void operator()(BufFile *file) const { (void)Sys_x_Close(file); }
};
using FilePtr = std::unique_ptr<BufFile, FileCloser>;

std::string chomp(const char *line) {
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Empty fields are kept so that positions stay fixed: "a;;b" gives three fields with the middle
// one empty, and an empty text gives one empty field.
std::vector<std::string> split_fields(const std::string &text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(';', start);
    fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields;
}

// Logs, records the error and hands the code back, so a caller can do all three in its return
// statement. The step in the log tells the stage: 1 finding the data mark or rewinding, 2 opening
// the temporary file, 3 reading the envelope, 4 making the item or its file, 5 writing or setting
// footers.
int submit_error(int step, int code, const char *path = nullptr) {
  if (path)
    log_module(LOG_MOD_SMTP, 0, LOG_ERROR, 0, "SMTP Submit PackedFile error %d,%s", step, path);
  else
    log_module(LOG_MOD_SMTP, 0, LOG_ERROR, 0, "SMTP Submit PackedFile error %d", step);
  err_set(code);
  return code;
}

struct TextFree {
  void operator()(char *text) const { Sys_x_Free(text); }
};
using Text = std::unique_ptr<char, TextFree>;

// A null member means there is no footer of that form.
struct Footers {
  Text plain;
  Text html;
};

// The footers of the served domain of the MAIL FROM line's address.
Footers sender_domain_footers(const std::string &mail_line) {
  Footers footers;
  std::vector<std::string> addresses;
  const SmtpDirectoryOps &directory = smtpd_directory();
  // The footer lookup is an optional operation. The parse must succeed before addresses[0] is
  // read, because a line such as "MAIL FROM:<>" yields no address.
  if (!directory.domain_footers || !smtpd_parse_addresses(chomp(mail_line.c_str()).c_str(), &addresses))
    return footers;
  size_t at = addresses[0].find('@');
  if (at == std::string::npos) return footers;
  std::string domain = smtpd_trim(addresses[0].substr(at + 1));
  while (!domain.empty() && domain.back() == '>') domain.pop_back();
  if (domain.empty() || !smtpd_domain_served(domain.c_str())) return footers;
  char *plain = nullptr, *html = nullptr;
  // The two texts become ours to free. An empty one is freed at once and stored as null, so the
  // later test for footers sees only texts with content.
  if (directory.domain_footers(domain.c_str(), &plain, &html)) {
    footers.plain.reset(plain && *plain ? plain : (Sys_x_Free(plain), nullptr));
    footers.html.reset(html && *html ? html : (Sys_x_Free(html), nullptr));
  }
  return footers;
}

bool has_line_break(const char *text) { return text && strpbrk(text, "\r\n") != nullptr; }

// A spool item made before the submission: discarded unless it takes it.
struct EarlyItem {
  // Set to null once the submission has taken the item over; the destructor then does nothing.
  void *item;
  ~EarlyItem() {
    if (item && smtpd_spool().discard) smtpd_spool().discard(item);
  }
};


}  // namespace

int spool_write_first_line(BufFile *file, const char *client_domain, const char *peer_ip,
                           const char *domain, const char *local_ip, const char *agent) {
  char date[128] = "";
  date_format_local(date, sizeof date, 0);
  int rc = (domain && *domain)
               ? Sys_x_Printf(file, "%s;%s;%s;%s;%s;%s\r\n", client_domain, peer_ip, domain,
                              local_ip, date, agent)
               : Sys_x_Printf(file, "%s;%s; %s;%s;%s;%s\r\n", client_domain, peer_ip, "",
                              local_ip, date, agent);
  return rc < 0 ? ERR_FILE_WRITE : 0;
}

int smtpd_write_spool_header(SmtpSession *session) {
  std::string agent = SMTPD_BANNER;
  if (chan_is_tls(session->channel)) {
    char tls[256];
    agent += " via ";
    agent += chan_tls_describe(session->channel, tls, sizeof tls);
  }
  if (agent.size() > 511) agent.resize(511);
  return spool_write_first_line(session->tx.temp_file, session->client_domain, session->peer_ip,
                                session->domain, session->local_ip, agent.c_str());
}

// The inner lines start with a tab, which makes them continuations of one header field. The text
// ends with CR LF, so the message's own header can follow directly.
std::string smtp_build_received(const char *client_ip, const char *domain, const char *server_ip,
                                const char *local_id, const char *date) {
  return std::string("Received: from ") + client_ip + "\r\n\tby " + domain + "([" + server_ip +
         "]) with SMTP\r\n\tid " + local_id + ";\r\n\t" + date + "\r\n";
}

int smtpd_submit_packed_file(const char *temp_path, int kind) {
  return smtpd_submit_packed_file_into(temp_path, kind, nullptr, nullptr);
}

// Reads the temporary file twice: once to find where the message starts, once for the envelope. It
// then writes a new envelope, a Received header and the untouched message data into a queue item
// and commits it. A made item belongs to this function from the call on, whatever the result;
// without one, an item is created here.
int smtpd_submit_packed_file_into(const char *temp_path, int kind, void *made,
                                  const char *made_path) {
  const SmtpSpoolOps &spool = smtpd_spool();
  // Stands before the first return, so that a file which cannot be opened or parsed still gets the
  // made item discarded.
  EarlyItem early{made};
  FilePtr in(Sys_x_OpenRead(temp_path));
  if (!in) return submit_error(2, ERR_FILE_OPEN, temp_path);
  char line[kLineBuffer];
  int64_t data_offset = -1;
  while (Sys_x_ReadLine(in.get(), line, sizeof line)) {
    if (strncmp(line, "<<MAIL-DATA>>", 13) == 0) {
      // The mark's line has just been read, so the position is the first byte of the message.
      data_offset = Sys_x_Tell(in.get());
      break;
    }
  }
  if (data_offset < 0) return submit_error(1, ERR_SPOOL_FILE_INVALID);
  if (Sys_x_Seek(in.get(), 0, 0) != 0) return submit_error(1, ERR_FILE_READ);

  std::string head[4];
  for (std::string &text : head) {
    if (!Sys_x_ReadLine(in.get(), line, sizeof line)) return submit_error(3, ERR_SPOOL_FILE_INVALID);
    text = line;
  }
  std::vector<std::string> fields = split_fields(chomp(head[0].c_str()));
  if (fields.size() < 6 || !str_starts_with_nocase(head[3].c_str(), "MAIL FROM:"))
    return submit_error(3, ERR_SPOOL_FILE_INVALID);
  std::vector<std::string> rcpts;
  // Stops at the first line that is no RCPT line, normally the data mark. One line may add several
  // recipients, and a line without a readable address adds none; only an empty total is an error.
  while (Sys_x_ReadLine(in.get(), line, sizeof line) && str_starts_with_nocase(line, "RCPT TO:")) {
    std::vector<std::string> addresses;
    if (smtpd_parse_addresses(chomp(line).c_str(), &addresses))
      rcpts.insert(rcpts.end(), addresses.begin(), addresses.end());
  }
  if (rcpts.empty()) return submit_error(3, ERR_SPOOL_FILE_INVALID);
  // Mail of a sender with account carries its domain's footers.
  Footers footers;
  if (kind == kSubmitKindAccount) footers = sender_domain_footers(head[3]);

  if (!spool.create || !spool.commit || !spool.discard) return submit_error(4, ERR_FILE_CREATE);
  char path[1024];
  void *item = early.item;
  // From here the item is discarded by the common failure path at the end. Left set, early would
  // discard it a second time.
  early.item = nullptr;
  if (item) Sys_x_Snprintf(path, sizeof path, "%s", made_path ? made_path : "");
  else item = spool.create(path, sizeof path);
  if (!item) return submit_error(4, ERR_FILE_CREATE);
  std::shared_ptr<const ServerConfig> config = server_config();
  std::string text = head[0] + head[1] + head[2] + head[3];
  for (const std::string &rcpt : rcpts) text += "ORGRCPT TO:<" + rcpt + ">\r\n";
  for (const std::string &rcpt : rcpts) text += "RCPT TO:<" + rcpt + ">\r\n";
  text += "<<MAIL-DATA>>\r\n";
  const std::string &server_ip =
      config->smtp.local_ip.empty() ? fields[3] : config->smtp.local_ip;
  text += smtp_build_received(fields[1].c_str(), chomp(head[1].c_str()).c_str(), server_ip.c_str(),
                              chomp(head[2].c_str()).c_str(), fields[4].c_str());
  int rc = 0;
  {
    // The inner block closes the output before the item is committed or discarded.
    FilePtr out(Sys_x_OpenWrite(path, 0, 1));
    if (!out) {
      rc = submit_error(4, ERR_FILE_CREATE);
    } else if (Sys_x_Write(out.get(), text.data(), int(text.size())) != int(text.size()) ||
               file_append_range(out.get(), in.get(), data_offset, -1) < 0 ||
               Sys_x_FlushWriteBuffer(out.get()) == 0) {
      rc = submit_error(5, ERR_FILE_WRITE);
    }
  }
  if (rc == 0 && (footers.plain || footers.html)) {
    // Spool operations without set_footers count as success, and the mail is queued without
    // footers.
    rc = spool.set_footers ? spool.set_footers(item, footers.plain.get(), footers.html.get()) : 0;
    if (rc != 0) submit_error(5, rc);
  }
  if (rc == 0) rc = spool.commit(item, kind);
  if (rc != 0) {
    spool.discard(item);
    // Zero is the only success, so a positive result is turned into ERR_FILE_WRITE instead of
    // being passed on.
    return rc < 0 ? rc : ERR_FILE_WRITE;
  }
  return 0;
}

// Null texts other than the recipient count as empty. All arguments are checked and the message is
// opened before an item is created, so a refused call has nothing to clean up. A negative
// data_offset copies the file from its start.
int spool_submit_file(const char *path, const char *local_id, const char *domain,
                      const char *sender, const char *recipient, int64_t data_offset, int group,
                      const char *group_address) {
  if (!domain) domain = "";
  if (!local_id) local_id = "";
  if (!sender) sender = "";
  if (!recipient || !*recipient) return err_fail(ERR_BAD_ADDRESS, "recipient");
  bool with_group = group && group_address && *group_address;
  // A line break would add envelope lines or header fields of its own.
  for (const char *text : {domain, local_id, sender, recipient, with_group ? group_address : ""})
    if (has_line_break(text)) return err_fail(ERR_BAD_ADDRESS, "line break");
  FilePtr in(path ? Sys_x_OpenRead(path) : nullptr);
  if (!in) return err_fail(ERR_FILE_OPEN, path);
  const SmtpSpoolOps &spool = smtpd_spool();
  if (!spool.create || !spool.commit || !spool.discard)
    return err_fail(ERR_FILE_CREATE, "spool");
  char spool_path[1024];
  void *item = spool.create(spool_path, sizeof spool_path);
  if (!item) return err_fail(ERR_FILE_CREATE, "spool item");
  int rc = 0;
  {
    FilePtr out(Sys_x_OpenWrite(spool_path, 0, 1));
    if (!out) {
      rc = ERR_FILE_CREATE;
    } else {
      // An empty sender gives "MAIL FROM: <>", the null sender of SMTP.
      std::string envelope = std::string(domain) + "\r\n" + local_id + "\r\nMAIL FROM: <" +
                             sender + ">\r\nRCPT TO: <" + recipient + ">\r\n<<MAIL-DATA>>\r\n";
      // Added after the data mark, so it belongs to the message header and not to the envelope.
      if (with_group) envelope += std::string("X-QZ-Group: ") + group_address + "\r\n";
      // There is no client connection here, so the domain stands in the client field too and both
      // addresses are loopback.
      if (spool_write_first_line(out.get(), domain, "127.0.0.1", domain, "127.0.0.1",
                                 group ? "group message" : "temp to spool message") != 0 ||
          Sys_x_Write(out.get(), envelope.data(), int(envelope.size())) != int(envelope.size()) ||
          file_append_range(out.get(), in.get(), data_offset < 0 ? 0 : data_offset, -1) < 0 ||
          Sys_x_FlushWriteBuffer(out.get()) == 0)
        rc = ERR_FILE_WRITE;
    }
  }
  if (rc == 0) rc = spool.commit(item, 0);
  if (rc != 0) {
    spool.discard(item);
    return err_fail(rc < 0 ? rc : ERR_FILE_WRITE, spool_path);
  }
  return 0;
}
