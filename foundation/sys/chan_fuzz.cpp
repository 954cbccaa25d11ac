// Fuzz target for the line reader: bytes from a peer through a channel with a
// small ring and a small line buffer, read with and without the complete
// flag. Checks against a plain split of the input at LF:
// - with the flag, the pieces of each line joined give the line, short of
//   trailing CRs only, and a piece is marked complete only at a line end;
// - without it, exactly the lines that fit come back, in order, so the
//   tail of a long line is never read as a line.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/sys/chan.h"

namespace {

std::string strip_crs(std::string line) {
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Input lines (without LF); the last one unterminated when the input does
// not end in LF.
std::vector<std::string> split(const std::string &input, std::string *unterminated) {
  std::vector<std::string> lines;
  size_t pos = 0, lf;
  while ((lf = input.find('\n', pos)) != std::string::npos) {
    lines.push_back(input.substr(pos, lf - pos));
    pos = lf + 1;
  }
  *unterminated = input.substr(pos);
  return lines;
}

Channel *feed(const std::string &input, int capacity, int *peer) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = write(fds[1], input.data() + done, input.size() - done);
    if (n <= 0) std::abort();
    done += size_t(n);
  }
  shutdown(fds[1], SHUT_WR);
  *peer = fds[1];
  return chan_create(fds[0], capacity);
}

void with_flag(const std::string &input, int capacity, int size) {
  int peer;
  Channel *chan = feed(input, capacity, &peer);
  std::string tail;
  std::vector<std::string> lines = split(input, &tail);
  std::vector<char> buffer(static_cast<size_t>(size));
  for (const std::string &line : lines) {
    std::string joined;
    for (;;) {
      int length = -1, complete = -1;
      char *got = chan_read_line(chan, buffer.data(), size, 1, &length, &complete, 0);
      if (!got || length < 0 || length > size - 1) std::abort();
      joined.append(got, size_t(length));
      if (complete == 1) break;
      if (complete != 0 || length != size - 1 || joined.size() > line.size()) std::abort();
    }
    if (line.compare(0, joined.size(), joined) != 0 || strip_crs(line) != strip_crs(joined))
      std::abort();
  }
  int complete = -1;
  while (chan_read_line(chan, buffer.data(), size, 1, nullptr, &complete, 0))
    if (complete != 0) std::abort();
  chan_close(chan, 1);
  close(peer);
}

void without_flag(const std::string &input, int capacity, int size) {
  int peer;
  Channel *chan = feed(input, capacity, &peer);
  std::string tail;
  std::vector<std::string> expected;
  for (const std::string &line : split(input, &tail))
    if (line.size() + 1 <= size_t(size - 1)) expected.push_back(strip_crs(line));
  std::vector<char> buffer(static_cast<size_t>(size));
  size_t next = 0;
  // Every call consumes bytes or fails at the end, so this loop is bounded.
  for (size_t calls = 0; calls <= input.size() + 1; calls++) {
    int length = -1;
    char *got = chan_read_line(chan, buffer.data(), size, 1, &length, nullptr, 0);
    if (!got) {
      if (chan_pending(chan) == 0 && next == expected.size()) {
        // Either the stream ended, or a too-long line failed; try once more
        // only while data may remain in the socket.
        char probe;
        if (recv(chan_socket(chan), &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
      }
      continue;
    }
    if (next >= expected.size() || std::string(got, size_t(length)) != expected[next]) std::abort();
    next++;
  }
  if (next != expected.size()) std::abort();
  chan_close(chan, 1);
  close(peer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  int capacity = 1 + data[0] % 64;
  int line_size = 2 + data[1] % 32;
  std::string input(reinterpret_cast<const char *>(data + 2), size - 2);
  with_flag(input, capacity, line_size);
  without_flag(input, capacity, line_size);
  return 0;
}
