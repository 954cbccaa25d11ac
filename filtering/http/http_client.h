// A small HTTP/1.x client for the downloads the server makes itself (virus
// databases, anti-spam rules): one GET per connection ("Connection: close"),
// the reply's status and headers, and the body into a text or a file under a
// size cap.
//
// The caller writes the request text; this module sends it, reads the status
// line and the header lines, and reads the body by its Content-Length, by
// chunks, or up to the close. A body that is longer than the cap, shorter
// than its Content-Length or cut inside a chunk is an error: nothing
// half-received is ever passed on as complete.
#pragma once

#include <cstdint>
#include <string>

// Seconds of each network wait.
inline constexpr int HTTP_TIMEOUT = 30;

struct HttpReply {
  int status = 0;               // 200, 304, 404 ...
  std::string status_line;      // as received, without its line end
  int64_t content_length = -1;  // -1: none given
  std::string headers;          // the header lines, each ending in "\n"
  int64_t body_size = 0;        // bytes of body received
};

struct HttpGet {
  std::string host;     // name or dotted quad
  int port = 80;
  std::string request;  // the whole request, headers and empty line included
  bool tls = false;     // TLS from the start, the peer's certificate checked for host
  int timeout = HTTP_TIMEOUT;
  int log_module = 0;   // channel of the connection lines
  // Where the body goes: a file created (or emptied) and synced, or a text.
  // With neither the body is not read.
  std::string body_path;
  std::string *body = nullptr;
  int64_t max_body = 0;  // 0 or less: no cap
  // The first max_body bytes are all the caller wants (a file's header):
  // reading stops there instead of failing.
  bool stop_at_max = false;
};

// Splits "host" or "host:port" (port 80 when not given) into *host and
// *port. False for an empty host or a bad port.
bool http_parse_host(const std::string &text, std::string *host, int *port);

// Runs the GET: connects ("Trying host %s (%s)..."; a host that does not
// resolve logs "Can't get information about %s", a refused connection
// "fail to connect remote server(%s)"), sends the request, reads the reply.
// 0 when a whole reply came (whatever its status; the body is read only for
// status 200 and 206); ERR_INVALID_SERVER_ADDRESS, ERR_CONNECT, ERR_TIMEOUT,
// ERR_END_OF_STREAM (closed early or a body shorter than announced),
// ERR_MESSAGE_FORMAT (a broken status line, header or chunk),
// ERR_FILE_CREATE / ERR_FILE_WRITE / ERR_FILE_SYNC (body file),
// ERR_MESSAGE_TOO_BIG (body over the cap). A body file is deleted on every
// failure.
[[nodiscard]] int http_get(const HttpGet &get, HttpReply *reply);

// The value of the first header of that name (ignoring case) in headers, or
// "" when absent.
std::string http_header_value(const std::string &headers, const char *name);

// "%a, %d %b %Y %H:%M:%S GMT" of seconds since 1970 (RFC 7231 date).
std::string http_format_date(int64_t seconds);
