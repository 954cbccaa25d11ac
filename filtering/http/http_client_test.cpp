#include "filtering/http/http_client.h"

#include "filtering/http/http_testing.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/test_temp_dir.h"

#include <gtest/gtest.h>

namespace {

class HttpGetTest : public TempDirTest {};

HttpGet get_of(const FakeHttpServer &server, const std::string &path) {
  HttpGet get;
  get.host = "127.0.0.1";
  get.port = server.port();
  get.request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  get.timeout = 5;
  return get;
}

TEST_F(HttpGetTest, BodiesWholeOrRefused) {
  struct Case {
    const char *name;
    std::string reply;
    int64_t cap;
    bool prefix_only;
    int rc;
    int status;
    std::string body;  // what reaches the file (nothing on failure)
  } cases[] = {
      {"length", FakeHttpServer::ok("hello world"), 0, false, 0, 200, "hello world"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n",
       0, false, 0, 200, "hello world"},
      {"to the close", "HTTP/1.0 200 OK\r\n\r\nuntil closed", 0, false, 0, 200, "until closed"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nonly this", 0, false,
       ERR_END_OF_STREAM, 200, ""},
      {"over the cap", FakeHttpServer::ok(std::string(100, 'x')), 99, false, ERR_MESSAGE_TOO_BIG,
       200, ""},
      {"over the cap unannounced", "HTTP/1.0 200 OK\r\n\r\n" + std::string(100, 'x'), 99, false,
       ERR_MESSAGE_TOO_BIG, 200, ""},
      {"cap reached exactly", FakeHttpServer::ok(std::string(99, 'x')), 99, false, 0, 200,
       std::string(99, 'x')},
      {"prefix wanted", FakeHttpServer::ok(std::string(600, 'h')), 512, true, 0, 200,
       std::string(512, 'h')},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", 0, false, 0, 404, ""},
      {"broken status", "HTTP/1.1 2x0 OK\r\n\r\n", 0, false, ERR_MESSAGE_FORMAT, 0, ""},
      {"not http", "SSH-2.0-x\r\n\r\n", 0, false, ERR_MESSAGE_FORMAT, 0, ""},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n", 0,
       false, ERR_MESSAGE_FORMAT, 200, ""},
      {"chunk cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nhello", 0, false,
       ERR_END_OF_STREAM, 200, ""},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", 0, false, ERR_MESSAGE_FORMAT,
       200, ""},
  };
  FakeHttpServer server;
  for (const Case &c : cases) {
    server.set("/f", c.reply);
    HttpGet request = get_of(server, "/f");
    request.body_path = path("body");
    request.max_body = c.cap;
    request.stop_at_max = c.prefix_only;
    HttpReply reply;
    EXPECT_EQ(http_get(request, &reply), c.rc) << c.name;
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(get("body"), c.body) << c.name;
    (void)Sys_x_DeleteFile(path("body").c_str());
  }
}

TEST_F(HttpGetTest, RequestSentAsGivenAndTextBody) {
  FakeHttpServer server;
  server.set("/t", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Thing:  v \r\n\r\nok");
  HttpGet get = get_of(server, "/t");
  std::string body;
  get.body = &body;
  HttpReply reply;
  ASSERT_EQ(http_get(get, &reply), 0);
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(http_header_value(reply.headers, "x-thing"), "v");
  EXPECT_EQ(http_header_value(reply.headers, "X-Missing"), "");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], get.request);
}

TEST_F(HttpGetTest, RefusedConnection) {
  int port = 0;
  SysSocket s = loopback_socket(&port, false);  // bound, never listening: refuses
  HttpGet get;
  get.host = "127.0.0.1";
  get.port = port;
  get.request = "GET / HTTP/1.1\r\n\r\n";
  get.timeout = 2;
  HttpReply reply;
  EXPECT_EQ(http_get(get, &reply), ERR_CONNECT);
  Sys_x_CloseSocket(s);
}

TEST(HttpText, HostsAndDates) {
  struct {
    const char *text;
    bool ok;
    const char *host;
    int port;
  } hosts[] = {
      {"db.example", true, "db.example", 80},
      {"db.example:8080", true, "db.example", 8080},
      {"127.0.0.1:1", true, "127.0.0.1", 1},
      {"", false, "", 0},
      {":80", false, "", 0},
      {"db.example:0", false, "", 0},
      {"db.example:70000", false, "", 0},
  };
  for (const auto &h : hosts) {
    std::string host;
    int port = 0;
    EXPECT_EQ(http_parse_host(h.text, &host, &port), h.ok) << h.text;
    if (h.ok) {
      EXPECT_EQ(host, h.host);
      EXPECT_EQ(port, h.port);
    }
  }
  EXPECT_EQ(http_format_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_format_date(1798761599), "Thu, 31 Dec 2026 23:59:59 GMT");
}

}  // namespace
