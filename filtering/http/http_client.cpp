// One HTTP GET over a Channel: connect, send, status and headers, body.
#include "filtering/http/http_client.h"

#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/text/str.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

constexpr int kLineMax = 8192;
// Applies to the header and, separately, to the trailer of a chunked body, so a server can't keep
// either going forever.
constexpr int kHeaderLinesMax = 200;
constexpr int kChunk = 65536;

// Closes the connection on each return path of http_get once the channel exists.
struct ChannelCloser {
  void operator()(Channel *c) const { (void)chan_close(c, 1); }
};
using ChannelPtr = std::unique_ptr<Channel, ChannelCloser>;

// Where a body goes while it is read.
struct Sink {
  const HttpGet &get;
  // Not owned: read_reply opens and closes it.
  BufFile *file = nullptr;
  // Bytes accepted so far, reported as body_size.
  int64_t size = 0;
  bool full = false;  // stop_at_max reached
  // Checks the cap before storing, so no more than max_body bytes get through. With max_body 10,
  // size 8 and n 5 it either fails or, with stop_at_max, stores 2 bytes and sets full. A file
  // takes precedence over get.body; max_body 0 means no limit.
  int put(const char *data, int n) {
    if (get.max_body > 0 && size + n > get.max_body) {
      if (!get.stop_at_max) return err_fail(ERR_MESSAGE_TOO_BIG, "download over its size cap");
      n = int(get.max_body - size);
      full = true;
    }
    size += n;
    if (file) return Sys_x_Write(file, data, n) == n ? 0 : err_fail(ERR_FILE_WRITE, get.body_path.c_str());
    if (get.body) get.body->append(data, size_t(n));
    return 0;
  }
};

// Keeps the more exact code the failed channel call left behind. It must be evaluated before
// err_fail records a new error, which holds when it is passed as an argument.
int fail_code(int fallback) {
  int rc = err_get();
  return rc < 0 ? rc : fallback;
}

// The result has no line end: callers recognise the blank line after the headers by an empty
// string.
int read_line(Channel *c, std::string *line, int t) {
  char buffer[kLineMax];
  if (!chan_read_line(c, buffer, sizeof buffer, t, nullptr, nullptr, t * 4))
    return err_fail(fail_code(ERR_END_OF_STREAM), "reading the reply");
  *line = buffer;
  return 0;
}

// "HTTP/1.x NNN text".
int parse_status(const std::string &line, int *status) {
  // In "HTTP/1.1 200 OK" the space is at index 8 and the code at 9 to 11, hence at least 12
  // characters.
  if (line.compare(0, 7, "HTTP/1.") != 0 || line.size() < 12 || line[8] != ' ')
    return err_fail(ERR_MESSAGE_FORMAT, "bad HTTP status line");
  // atoi would read "2x0" as 2, so the digits are checked first.
  for (int i = 9; i < 12; i++)
    if (line[size_t(i)] < '0' || line[size_t(i)] > '9')
      return err_fail(ERR_MESSAGE_FORMAT, "bad HTTP status line");
  *status = std::atoi(line.substr(9, 3).c_str());
  return 0;
}

// A decimal or hexadecimal count made of digits only; -1 when broken.
int64_t parse_count(const std::string &text, int base) {
  // Fifteen digits can't overflow: even in hexadecimal the value stays below 2^60. Signs and a
  // "0x" prefix fail as non-digits; "1a" in base 16 gives 1 * 16 + 10 = 26.
  if (text.empty() || text.size() > 15) return -1;
  int64_t n = 0;
  for (char ch : text) {
    int d = (ch >= '0' && ch <= '9')                 ? ch - '0'
            : (base == 16 && ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
            : (base == 16 && ch >= 'A' && ch <= 'F') ? ch - 'A' + 10
                                                     : -1;
    if (d < 0) return -1;
    n = n * base + d;
  }
  return n;
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Exactly n bytes (n -1: up to the close).
int read_bytes(Channel *c, Sink &sink, int64_t n, int t) {
  char buffer[kChunk];
  // A count of -1 never reaches 0, so that loop ends only at the close, at the cap or on an error.
  while (n != 0) {
    // For n = 70000 the first read asks for 65536 bytes; if all arrive, the next asks for 4464.
    int want = n < 0 || n > kChunk ? kChunk : int(n);
    int got = chan_read(c, buffer, want, t);
    // Only a real end of stream completes a body without length; other errors, such as a timeout,
    // fall through to the failure below.
    if (got == 0 || (got < 0 && n < 0 && err_get() == ERR_END_OF_STREAM)) {
      if (n < 0) return 0;  // a body without length ends with the connection
      return err_fail(ERR_END_OF_STREAM, "body shorter than its length");
    }
    if (got < 0) return err_fail(fail_code(ERR_NETWORK), "reading the body");
    if (int rc = sink.put(buffer, got)) return rc;
    if (sink.full) return 0;
    if (n > 0) n -= got;
  }
  return 0;
}

// Each round takes a size line, that many bytes and an empty line. The round limit stops an
// endless run of tiny chunks that would stay under the size cap.
int read_chunked(Channel *c, Sink &sink, int t) {
  for (int i = 0; i < 1 << 20; i++) {
    std::string line;
    if (int rc = read_line(c, &line, t)) return rc;
    // Drops a chunk extension: "1a;x" leaves "1a". Without a ";" the whole line is used.
    std::string size_text = trim(line.substr(0, line.find(';')));
    int64_t n = parse_count(size_text, 16);
    if (n < 0) return err_fail(ERR_MESSAGE_FORMAT, "bad chunk size");
    if (n == 0) {
      // Trailer lines up to the empty one.
      for (int k = 0; k < kHeaderLinesMax; k++) {
        if (int rc = read_line(c, &line, t)) return rc;
        if (line.empty()) return 0;
      }
      return err_fail(ERR_MESSAGE_FORMAT, "too many trailer lines");
    }
    if (int rc = read_bytes(c, sink, n, t)) return rc;
    // The rest of the reply stays unread, so the connection can't be used for another request.
    if (sink.full) return 0;
    if (int rc = read_line(c, &line, t)) return rc;
    if (!line.empty()) return err_fail(ERR_MESSAGE_FORMAT, "chunk without its line end");
  }
  return err_fail(ERR_MESSAGE_FORMAT, "too many chunks");
}

int read_reply(Channel *c, const HttpGet &get, HttpReply *reply) {
  int t = get.timeout > 0 ? get.timeout : HTTP_TIMEOUT;
  if (int rc = read_line(c, &reply->status_line, t)) return rc;
  if (int rc = parse_status(reply->status_line, &reply->status)) return rc;
  int lines = 0;
  for (;;) {
    std::string line;
    if (int rc = read_line(c, &line, t)) return rc;
    if (line.empty()) break;
    // The 200th header line is still accepted, the 201st fails. Lines are stored with "\n", which
    // http_header_value splits on.
    if (++lines > kHeaderLinesMax || line.find(':') == std::string::npos)
      return err_fail(ERR_MESSAGE_FORMAT, "bad HTTP header");
    reply->headers += line + "\n";
  }
  std::string length = trim(http_header_value(reply->headers, "Content-Length"));
  if (!length.empty()) {
    reply->content_length = parse_count(length, 10);
    if (reply->content_length < 0) return err_fail(ERR_MESSAGE_FORMAT, "bad Content-Length");
  }
  // Other statuses still count as success with no body read; the caller has to look at
  // reply->status. No file is created for them.
  if (reply->status != 200 && reply->status != 206) return 0;
  if (get.body_path.empty() && !get.body) return 0;
  Sink sink{get};
  if (!get.body_path.empty()) {
    sink.file = Sys_x_OpenWrite(get.body_path.c_str(), 0, 1);
    if (!sink.file) return err_fail(ERR_FILE_CREATE, get.body_path.c_str());
  }
  std::string coding = http_header_value(reply->headers, "Transfer-Encoding");
  // Chunked coding decides the body's end even if a Content-Length was sent too; that length is
  // then reported but not compared.
  int rc = str_compare_nocase(trim(coding).c_str(), "chunked") == 0 ? read_chunked(c, sink, t)
                                                                  : read_bytes(c, sink, reply->content_length, t);
  // Flushing first lets a failed write of buffered data reach rc. The file is closed on failure as
  // well, before http_get deletes it.
  if (rc == 0 && sink.file) rc = Sys_x_Flush(sink.file);
  if (sink.file) Sys_x_Close(sink.file);
  reply->body_size = sink.size;
  return rc;
}

}  // namespace

// Writes *host and *port only on success. A missing port becomes 80, so callers using TLS must
// replace it themselves.
bool http_parse_host(const std::string &text, std::string *host, int *port) {
  char name[256];
  int p = 80;
  if (text.empty() || net_parse_host_port(text.c_str(), name, sizeof name, &p, 80) != 0)
    return false;
  if (!*name || p <= 0 || p > 65535) return false;
  *host = name;
  *port = p;
  return true;
}

// Resolves, connects, optionally starts TLS, sends get.request as given and reads the reply. The
// reply is cleared first, so nothing from an earlier call survives a failure.
int http_get(const HttpGet &get, HttpReply *reply) {
  *reply = HttpReply{};
  uint32_t address = 0;
  if (net_resolve_host(get.host.c_str(), &address) != 0) {
    log_module(get.log_module, 0, LOG_ERROR, 0, "Can't get information about %s",
               get.host.c_str());
    return err_fail(ERR_INVALID_SERVER_ADDRESS, get.host.c_str());
  }
  char ip[32];
  Sys_x_IpToText(address, ip);
  log_module(get.log_module, 0, LOG_DEBUG, 0, "Trying host %s (%s)...", get.host.c_str(), ip);
  int t = get.timeout > 0 ? get.timeout : HTTP_TIMEOUT;
  SysSocket socket = SYS_INVALID_SOCKET;
  if (net_connect(ip, get.port, SYS_SOCK_STREAM, &socket, nullptr, nullptr, t) != 0) {
    log_module(get.log_module, 0, LOG_ERROR, 0, "fail to connect remote server(%s)",
               get.host.c_str());
    return err_fail(ERR_CONNECT, get.host.c_str());
  }
  ChannelPtr channel(chan_create(socket, 16384));
  if (!channel) {
    // No channel exists to close the socket yet, so it is closed by hand.
    Sys_x_CloseSocket(socket);
    return err_fail(ERR_MEMORY);
  }
  chan_set_peer(channel.get(), ip);
  // Must come before the write, or the request would go out unencrypted.
  if (get.tls && chan_start_tls_client(channel.get(), get.host.c_str(), 1, t) != 0)
    return err_fail(ERR_CONNECT, "TLS handshake or certificate check failed");
  if (chan_write(channel.get(), get.request.data(), int(get.request.size()), t) !=
      int(get.request.size()))
    return err_fail(fail_code(ERR_NETWORK), "sending the request");
  int rc = read_reply(channel.get(), get, reply);
  // Removes a partial body. This also happens when the status line or a header was bad, so
  // body_path must not name a file worth keeping; sa_rules_download passes a temporary name.
  if (rc != 0 && !get.body_path.empty() && Sys_x_FileExists(get.body_path.c_str()))
    (void)Sys_x_DeleteFile(get.body_path.c_str());
  return rc;
}

// Returns the first match, ignoring case. A missing header and an empty one both give "".
std::string http_header_value(const std::string &headers, const char *name) {
  size_t n = std::strlen(name), at = 0;
  while (at < headers.size()) {
    size_t end = headers.find('\n', at);
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(at, end - at);
    // Requiring the colon right after the name keeps "Content-Length" from matching a longer name
    // that starts with it.
    if (line.size() > n && line[n] == ':' &&
        str_compare_nocase(line.substr(0, n).c_str(), name) == 0)
      return trim(line.substr(n + 1));
    at = end + 1;
  }
  return "";
}

// Day and month names follow the process's time locale; in the C locale second 0 gives "Thu, 01
// Jan 1970 00:00:00 GMT".
std::string http_format_date(int64_t seconds) {
  struct tm tm {};
  Sys_x_GmTime(seconds, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buffer;
}
