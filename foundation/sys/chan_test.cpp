#include "foundation/sys/chan.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

namespace {

// A connected loopback pair: `peer` is the test's end, `chan` the channel
// over the other end.
struct ChanPair {
  SysSocket listener = SYS_INVALID_SOCKET;
  SysSocket peer = SYS_INVALID_SOCKET;
  SysSocket local = SYS_INVALID_SOCKET;
  Channel *chan = nullptr;

  explicit ChanPair(int capacity = 4096) {
    listener = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
    SysSockAddr any{}, bound{};
    Sys_x_MakeSockAddr(&any, SYS_AF_INET, Sys_x_InetAddr("127.0.0.1"), 0);
    if (Sys_x_Bind(listener, &any) != 0 || Sys_x_Listen(listener, 4) != 0 ||
        Sys_x_GetLocalAddr(listener, &bound) != 0)
      return;
    peer = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
    if (Sys_x_ConnectTimeout(peer, &bound, 2) != 0) return;
    local = Sys_x_AcceptTimeout(listener, nullptr, 2);
    chan = chan_create(local, capacity);
  }
  ~ChanPair() {
    if (chan) chan_close(chan, 1);
    Sys_x_CloseSocket(peer);
    Sys_x_CloseSocket(listener);
  }
  void send(const std::string &bytes) const {
    ASSERT_EQ(Sys_x_SendAll(peer, bytes.data(), int(bytes.size()), 2), int(bytes.size()));
  }
  // Closes the channel with its socket, so the peer sees the end.
  void close_chan() {
    chan_close(chan, 1);
    chan = nullptr;
  }
  // Everything the peer receives until the channel's side closes.
  std::string drain() const {
    std::string all;
    char buffer[4096];
    int n;
    while ((n = Sys_x_RecvTimeout(peer, buffer, sizeof buffer, 2)) > 0) all.append(buffer, size_t(n));
    return all;
  }
};

// Writes bytes one at a time with a pause, so each read sees one byte.
std::thread trickle(SysSocket socket, std::string bytes, int pause_ms = 1) {
  return std::thread([socket, bytes, pause_ms] {
    for (char c : bytes) {
      if (Sys_x_SendAll(socket, &c, 1, 2) != 1) return;
      Sys_x_SleepMs(pause_ms);
    }
  });
}

struct Piece {
  std::string text;
  int complete;  // -1: the call fails with ERR_LINE_TOO_LONG
};

struct LineCase {
  const char *name;
  std::string wire;
  int size;
  bool want_complete;
  std::vector<Piece> pieces;
};

std::vector<LineCase> line_cases() {
  std::string long_line(300, 'x');
  return {
      {"fits", "abcde\r\n", 8, true, {{"abcde", 1}}},
      {"crs_and_bare_lf", "a\r\r\nb\nc\r\n", 8, true, {{"a", 1}, {"b", 1}, {"c", 1}}},
      {"empty_lines", "\r\n\n", 8, true, {{"", 1}, {"", 1}}},
      {"one_over_with_flag", "abcdef\r\nz\r\n", 8, true, {{"abcdef\r", 0}, {"", 1}, {"z", 1}}},
      {"one_over_without_flag", "abcdef\r\nz\r\n", 8, false, {{"", -1}, {"z", 1}}},
      {"pieces_of_a_long_line", "0123456789abcdefghi\r\nnext\r\n", 8, true,
       {{"0123456", 0}, {"789abcd", 0}, {"efghi", 1}, {"next", 1}}},
      // The tail of a long line is never taken for a command of its own.
      {"long_line_tail_skipped", "01234567QUIT\r\nNOOP\r\n", 8, false, {{"", -1}, {"NOOP", 1}}},
      {"very_long_line_fails_per_call", "0123456789abcdefghijklmnopQUIT\r\nNOOP\r\n", 8, false,
       {{"", -1}, {"", -1}, {"", -1}, {"", -1}, {"NOOP", 1}}},
      {"longer_than_ring", long_line + "\r\nok\r\n", 400, true, {{long_line, 1}, {"ok", 1}}},
  };
}

void check_lines(Channel *chan, const LineCase &c) {
  char buffer[512];
  for (const Piece &want : c.pieces) {
    int length = -1, complete = -1;
    char *got = chan_read_line(chan, buffer, c.size, 2, &length,
                               c.want_complete ? &complete : nullptr, 0);
    if (want.complete < 0) {
      EXPECT_EQ(got, nullptr) << c.name;
      EXPECT_EQ(err_get(), ERR_LINE_TOO_LONG) << c.name;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.name << " wanted " << want.text;
    EXPECT_EQ(std::string(got), want.text) << c.name;
    EXPECT_EQ(length, int(want.text.size())) << c.name;
    if (c.want_complete) {
      EXPECT_EQ(complete, want.complete) << c.name << " " << want.text;
    }
  }
}

// Each case arrives in one write, one byte at a time, over a ring of
// 4096 bytes and over a ring of 5 bytes that wraps all the time.
TEST(Chan, ReadLineCases) {
  for (const LineCase &c : line_cases()) {
    for (int capacity : {4096, 5}) {
      {
        ChanPair p(capacity);
        ASSERT_NE(p.chan, nullptr);
        p.send(c.wire);
        check_lines(p.chan, c);
      }
      {
        ChanPair p(capacity);
        std::thread writer = trickle(p.peer, c.wire);
        check_lines(p.chan, c);
        writer.join();
      }
    }
  }
}

TEST(Chan, PeerClosingMidLineEndsTheRead) {
  ChanPair p;
  p.send("half a li");
  Sys_x_CloseSocket(p.peer);
  p.peer = SYS_INVALID_SOCKET;
  char buffer[64];
  EXPECT_EQ(chan_read_line(p.chan, buffer, sizeof buffer, 2, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(err_get(), ERR_END_OF_STREAM);
}

TEST(Chan, TimeOuts) {
  char buffer[64];
  {
    // Nothing comes: the per-read time-out.
    ChanPair p;
    int64_t start = Sys_x_NowMs();
    EXPECT_EQ(chan_read_line(p.chan, buffer, sizeof buffer, 1, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(err_get(), ERR_TIMEOUT);
    int64_t took = Sys_x_NowMs() - start;
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 3000);
  }
  {
    // A byte every 200 ms never trips the per-read time-out, but the line
    // must be complete within 1 s.
    ChanPair p;
    chan_set_peer(p.chan, "127.0.0.1");
    std::thread writer = trickle(p.peer, std::string(7, 'y') + "\r\n", 200);
    int64_t start = Sys_x_NowMs();
    EXPECT_EQ(chan_read_line(p.chan, buffer, sizeof buffer, 2, nullptr, nullptr, 1), nullptr);
    int64_t took = Sys_x_NowMs() - start;
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 1700);
    writer.join();
  }
}

// The read deadline holds over many reads: a byte every 200 ms keeps each
// read alive, but 1 s plus one second per 10 bytes received runs out.
TEST(Chan, ReadDeadlineSpansReadsAndGrowsWithBytes) {
  const struct {
    int slack, rate;
    size_t bytes;           // the trickle, with no line end
    int64_t min_ms, max_ms; // when the reads fail
  } cases[] = {
      {1, 0, 15, 900, 1900},    // no growth: the slack alone
      {1, 10, 15, 1800, 3000},  // 5 bytes a second earn 0.5 s each second: ~2 s
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rate);
    ChanPair p;
    char buffer[64];
    chan_set_read_deadline(p.chan, c.slack, c.rate);
    std::thread writer = trickle(p.peer, std::string(c.bytes, 'z'), 200);
    int64_t start = Sys_x_NowMs();
    char *got = nullptr;
    int complete = 0;
    while ((got = chan_read_line(p.chan, buffer, 4, 30, nullptr, &complete, 0))) {
    }
    int64_t took = Sys_x_NowMs() - start;
    EXPECT_EQ(err_get(), ERR_TIMEOUT);
    EXPECT_TRUE(chan_read_deadline_passed(p.chan));
    EXPECT_GE(took, c.min_ms);
    EXPECT_LT(took, c.max_ms);
    // Cleared, the channel reads again.
    chan_set_read_deadline(p.chan, 0, 0);
    EXPECT_FALSE(chan_read_deadline_passed(p.chan));
    p.send("\r\n");
    writer.join();
    while (chan_read_line(p.chan, buffer, 4, 2, nullptr, &complete, 0) && !complete) {
    }
    EXPECT_EQ(complete, 1);
  }
}

TEST(Chan, ReadTakesTheRingThenOneRead) {
  ChanPair p;
  p.send("L\r\nabcd");
  char line[16];
  ASSERT_NE(chan_read_line(p.chan, line, sizeof line, 2, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(chan_pending(p.chan), 4);
  std::thread later([&] {
    Sys_x_SleepMs(100);
    p.send("efg");
  });
  char buffer[10] = {};
  EXPECT_EQ(chan_read(p.chan, buffer, 10, 2), 7);
  EXPECT_EQ(std::string(buffer, 7), "abcdefg");
  later.join();
  // Ring bytes are delivered even when the read after them finds nothing.
  p.send("h\r\nij");
  ASSERT_NE(chan_read_line(p.chan, line, sizeof line, 2, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(chan_read(p.chan, buffer, 10, 1), 2);
}

TEST(Chan, WritesAddCrlfAndFailOnNull) {
  ChanPair p;
  EXPECT_EQ(chan_write_line(p.chan, "250 ok", 2), 8);
  EXPECT_EQ(chan_printf_line(p.chan, 2, "%d %s", 354, "go"), 0);
  EXPECT_EQ(chan_write(p.chan, "raw", 3, 2), 3);
  EXPECT_EQ(chan_write_line(p.chan, nullptr, 2), 0);
  EXPECT_EQ(chan_write_line(nullptr, "x", 2), -1);
  EXPECT_EQ(chan_close(nullptr, 1), -1);
  p.close_chan();
  EXPECT_EQ(p.drain(), "250 ok\r\n354 go\r\nraw");
}

TEST(Chan, CloseKeepsTheSocketWhenAsked) {
  ChanPair p;
  SysSocket s = chan_close(p.chan, 0);
  p.chan = nullptr;
  EXPECT_EQ(s, p.local);
  EXPECT_EQ(Sys_x_SendAll(s, "x", 1, 1), 1);
  Sys_x_CloseSocket(s);
}

// ---- Dot-stuffed senders ----

struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/chan_test_XXXXXX";
    if (mkdtemp(name)) path = name;
  }
  ~TempDir() {
    if (!path.empty()) {
      std::string command = "rm -rf '" + path + "'";
      if (system(command.c_str()) != 0) {
      }
    }
  }
  std::string write(const char *name, const std::string &content) const {
    std::string file = path + "/" + name;
    FILE *f = fopen(file.c_str(), "wb");
    if (f) {
      fwrite(content.data(), 1, content.size(), f);
      fclose(f);
    }
    return file;
  }
};

// What a receiver does at the end of DATA: a "." at a line start is dropped.
std::string unstuff(const std::string &wire) {
  std::string out;
  bool line_start = true;
  for (size_t i = 0; i < wire.size(); i++) {
    if (line_start && wire[i] == '.') {
      line_start = false;
      continue;
    }
    out += wire[i];
    line_start = wire[i] == '\n';
  }
  return out;
}

std::string send_mapped(const std::string &path, int64_t start, int64_t end, int dotstuff,
                        int skip_qz, int *crlf) {
  ChanPair p;
  std::string wire;
  std::thread reader([&] { wire = p.drain(); });
  EXPECT_EQ(chan_send_file_dotstuffed(p.chan, path.c_str(), start, end, 2, nullptr, nullptr, crlf,
                                      dotstuff, skip_qz),
            0);
  p.close_chan();
  reader.join();
  return wire;
}

std::string send_lines(const std::string &path, int64_t start, int skip_qz, int *crlf) {
  ChanPair p;
  std::string wire;
  std::thread reader([&] { wire = p.drain(); });
  EXPECT_EQ(chan_file_send_dotstuffed(path.c_str(), p.chan, start, 2, nullptr, nullptr, skip_qz,
                                      crlf),
            0);
  p.close_chan();
  reader.join();
  return wire;
}

TEST(ChanSend, DotStuffingRoundTrips) {
  // A dot in the middle of a long line, at the start of the second piece
  // of a line longer than the line sender's buffer, and right after a
  // chunk border of the mapped sender.
  std::string at_piece = std::string(2044, 'p') + ".not a line start\r\n";
  std::string at_chunk = std::string(8190, 'c') + "\r\n.chunk border\r\n";
  struct Case {
    const char *name;
    std::string body;
    std::string stuffed;  // the wire form
  } cases[] = {
      {"dot_lines", "Subject: x\r\n\r\n.\r\n..\r\n.hidden\r\nend\r\n",
       "Subject: x\r\n\r\n..\r\n...\r\n..hidden\r\nend\r\n"},
      {"first_line_dot", ".first\r\n", "..first\r\n"},
      {"bare_lf_line_start", "a\n.b\r\n", "a\n..b\r\n"},
      {"dot_mid_line", "a.b .c\r\n", "a.b .c\r\n"},
      {"long_line_piece", at_piece, at_piece},
      {"chunk_border", at_chunk, std::string(8190, 'c') + "\r\n..chunk border\r\n"},
      {"no_final_crlf", "x\r\n.y", "x\r\n..y"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    std::string path = dir.write(c.name, c.body);
    int crlf = -1;
    std::string wire = send_mapped(path, 0, -1, 1, 0, &crlf);
    EXPECT_EQ(wire, c.stuffed) << c.name << " (mapped)";
    EXPECT_EQ(unstuff(wire), c.body) << c.name;
    EXPECT_EQ(crlf, c.body.size() >= 2 && c.body.substr(c.body.size() - 2) == "\r\n") << c.name;
    crlf = -1;
    wire = send_lines(path, 0, 0, &crlf);
    EXPECT_EQ(wire, c.stuffed) << c.name << " (lines)";
    EXPECT_EQ(crlf, c.body.size() >= 2 && c.body.substr(c.body.size() - 2) == "\r\n") << c.name;
  }
  // Without dotstuff the mapped sender sends the bytes as they are.
  std::string path = dir.write("plain", ".a\r\n.\r\n");
  EXPECT_EQ(send_mapped(path, 0, -1, 0, 1, nullptr), ".a\r\n.\r\n");
}

TEST(ChanSend, RangesAndInternalHeaders) {
  TempDir dir;
  std::string message =
      "X-QZ-Spam-Score: 1.0\r\n"
      "From: a@b\r\n"
      " folded from\r\n"  // another field's continuation stays
      "X-QZ\r\n"  // 6 bytes with its CRLF: still an internal header
      "X-QZ-Filter: f\r\n"
      " continued\r\n"  // an internal field's continuations go with it
      "\tand more\r\n"
      "Subject: s\r\n"
      "\r\n"
      "X-QZ-Spam-Score: 1.0\r\n"
      " body line\r\n"
      ".body\r\n";
  std::string path = dir.write("m", message);
  std::string kept =
      "From: a@b\r\n folded from\r\nSubject: s\r\n\r\nX-QZ-Spam-Score: 1.0\r\n body "
      "line\r\n..body\r\n";
  EXPECT_EQ(send_mapped(path, 0, -1, 1, 1, nullptr), kept);
  EXPECT_EQ(send_lines(path, 0, 1, nullptr), kept);

  // A range from a line start: only those bytes, stuffed from their start.
  std::string file = "skip\r\n.one\r\ntwo\r\n";
  path = dir.write("r", file);
  int crlf = -1;
  EXPECT_EQ(send_mapped(path, 6, 12, 1, 0, &crlf), "..one\r\n");
  EXPECT_EQ(crlf, 1);
  EXPECT_EQ(send_mapped(path, 6, 11, 1, 0, &crlf), "..one\r");
  EXPECT_EQ(crlf, 0);
  EXPECT_EQ(send_lines(path, 6, 0, nullptr), "..one\r\ntwo\r\n");
}

TEST(ChanSend, FailuresAndCallbacks) {
  ChanPair p;
  EXPECT_EQ(chan_send_file_dotstuffed(p.chan, "/nonexistent/x", 0, -1, 1, nullptr, nullptr,
                                      nullptr, 1, 0),
            ERR_FILE_OPEN);
  EXPECT_EQ(chan_file_send_dotstuffed("/nonexistent/x", p.chan, 0, 1, nullptr, nullptr, 0, nullptr),
            ERR_FILE_OPEN);
  TempDir dir;
  std::string path = dir.write("big", std::string(30000, 'z'));
  int calls = 0;
  auto stop = [](void *argument) -> int { return ++*static_cast<int *>(argument) >= 2 ? -1 : 0; };
  EXPECT_EQ(chan_send_file_dotstuffed(p.chan, path.c_str(), 0, -1, 1, stop, &calls, nullptr, 1, 0),
            ERR_INTERRUPTED);
  EXPECT_EQ(calls, 2);
  path = dir.write("lines", "a\r\nb\r\nc\r\n");
  calls = 0;
  auto stop_lines = [](void *argument) -> int { return ++*static_cast<int *>(argument) >= 2; };
  EXPECT_EQ(chan_file_send_dotstuffed(path.c_str(), p.chan, 0, 1, stop_lines, &calls, 0, nullptr),
            ERR_INTERRUPTED);
  EXPECT_EQ(calls, 2);
}

}  // namespace
