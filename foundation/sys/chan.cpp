// Buffered line channel: the ring buffer, line reading with time-outs, line
// and raw writes, and the switch to TLS.
//
// The ring holds bytes read from the connection and not yet handed out. It
// is filled by one read at a time, only as far as the caller needs, so a
// pipelined peer's next command stays in the ring for the next call.
#include "foundation/sys/chan.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/tls.h"

struct Channel {
  SysSocket socket;
  int capacity;
  char *ring;
  int count;      // unread bytes in the ring
  int read_pos;   // next byte to hand out
  int write_pos;  // where the next read goes
  char peer[CHAN_PEER_SIZE];
  TlsConn *tls;
  // Set after a line that was too long for a caller without the complete
  // flag: the next read first drops the rest of that line.
  bool skip_rest;
  // The read deadline (chan_set_read_deadline): from its start, slack plus
  // one second per min_rate bytes received; passed is set once it ran out.
  int64_t deadline_start_ms;
  int64_t deadline_slack_ms;
  int64_t deadline_received;
  int deadline_rate;
  bool deadline_passed;
};

namespace {

// Spare bytes after the ring, as the channel always had.
constexpr int kRingSpare = 20;

void consume(Channel *channel, int n) {
  channel->read_pos = (channel->read_pos + n) % channel->capacity;
  channel->count -= n;
  if (channel->count == 0) channel->read_pos = channel->write_pos = 0;
}

// Length of the next contiguous run of unread ring bytes.
int run_length(const Channel *channel) {
  int to_end = channel->capacity - channel->read_pos;
  return channel->count < to_end ? channel->count : to_end;
}

// One read from the connection into the ring's free contiguous room, within
// t. The count; 0 with ERR_END_OF_STREAM when the peer closed; a negative
// code on failure.
// The wait that the read deadline leaves for one read of at most t seconds:
// t, a shorter wait of whole seconds, or 0 when the deadline has passed.
int deadline_wait(Channel *channel, int t) {
  if (channel->deadline_slack_ms <= 0) return t;
  int64_t allowed = channel->deadline_slack_ms;
  if (channel->deadline_rate > 0) allowed += channel->deadline_received * 1000 / channel->deadline_rate;
  int64_t left = channel->deadline_start_ms + allowed - Sys_x_NowMs();
  if (left <= 0) {
    channel->deadline_passed = true;
    return 0;
  }
  int64_t seconds = (left + 999) / 1000;
  return seconds < t ? int(seconds) : t;
}

int fill(Channel *channel, int t) {
  if (channel->count == 0) channel->read_pos = channel->write_pos = 0;
  int wait = deadline_wait(channel, t);
  if (wait <= 0 && channel->deadline_passed) {
    err_set(ERR_TIMEOUT, "read deadline");
    return ERR_TIMEOUT;
  }
  // A wait cut short by the deadline that brings nothing is its end.
  bool cut = wait < t;
  t = wait;
  int room = channel->write_pos >= channel->read_pos ? channel->capacity - channel->write_pos
                                                     : channel->read_pos - channel->write_pos;
  if (channel->count == channel->capacity || room <= 0) return channel->count;
  char *target = channel->ring + channel->write_pos;
  int n;
  if (channel->tls) {
    n = tls_read(channel->tls, target, room, t);
    if (n < 0) {
      if (cut) channel->deadline_passed = deadline_wait(channel, 1) == 0;
      err_set(channel->deadline_passed ? ERR_TIMEOUT : ERR_NETWORK, "tls read");
      return channel->deadline_passed ? ERR_TIMEOUT : ERR_NETWORK;
    }
  } else {
    n = Sys_x_RecvTimeout(channel->socket, target, room, t);
    if (n < 0) {
      if (cut && n == ERR_TIMEOUT) channel->deadline_passed = deadline_wait(channel, 1) == 0;
      return n;
    }
  }
  channel->deadline_received += n;
  if (n == 0) {
    err_set(ERR_END_OF_STREAM);
    return 0;
  }
  channel->write_pos = (channel->write_pos + n) % channel->capacity;
  channel->count += n;
  return n;
}

bool line_timed_out(const Channel *channel, int64_t start_ms, int total_t) {
  if (total_t <= 0 || Sys_x_NowMs() - start_ms < int64_t(total_t) * 1000) return false;
  log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 97001, "IP(%s) read timeout", channel->peer);
  return true;
}

// Drops bytes through the next LF (the rest of a line too long to read),
// at most limit bytes per call so that a peer sending without end still
// meets the caller's error count: past the limit the line is still too long.
bool skip_rest_of_line(Channel *channel, int limit, int t, int64_t start_ms, int total_t) {
  int dropped = 0;
  while (channel->skip_rest) {
    if (dropped >= limit) {
      err_set(ERR_LINE_TOO_LONG);
      return false;
    }
    if (channel->count == 0 && fill(channel, t) <= 0) return false;
    int run = run_length(channel);
    if (run > limit - dropped) run = limit - dropped;
    const char *begin = channel->ring + channel->read_pos;
    const char *lf = static_cast<const char *>(memchr(begin, '\n', size_t(run)));
    if (lf) {
      consume(channel, int(lf - begin) + 1);
      channel->skip_rest = false;
      break;
    }
    consume(channel, run);
    dropped += run;
    if (line_timed_out(channel, start_ms, total_t)) return false;
  }
  return true;
}

}  // namespace

Channel *chan_create(SysSocket socket, int capacity) {
  if (capacity < 1) capacity = 1;
  auto *channel = static_cast<Channel *>(Sys_x_Alloc(sizeof(Channel)));
  if (!channel) return nullptr;
  channel->ring = static_cast<char *>(Sys_x_Alloc(size_t(capacity) + kRingSpare));
  if (!channel->ring) {
    Sys_x_Free(channel);
    return nullptr;
  }
  channel->socket = socket;
  channel->capacity = capacity;
  return channel;
}

int chan_close(Channel *channel, int close_socket) {
  if (!channel) return -1;
  SysSocket socket = channel->socket;
  tls_conn_free(&channel->tls);
  Sys_x_Free(channel->ring);
  Sys_x_Free(channel);
  if (close_socket) {
    Sys_x_CloseSocket(socket);
    return -1;
  }
  return socket;
}

SysSocket chan_socket(const Channel *channel) {
  return channel ? channel->socket : SYS_INVALID_SOCKET;
}

void chan_set_peer(Channel *channel, const char *text) {
  if (!channel) return;
  Sys_x_Snprintf(channel->peer, sizeof channel->peer, "%s", text ? text : "");
}

const char *chan_peer(const Channel *channel) { return channel ? channel->peer : ""; }

int chan_set_peer_from_socket(Channel *channel) {
  if (!channel) return -1;
  SysSockAddr address{};
  int rc = Sys_x_GetPeerAddr(channel->socket, &address);
  if (rc != 0) return rc;
  char text[SYS_ADDR_TEXT_SIZE];
  chan_set_peer(channel, Sys_x_SockAddrToText(&address, text));
  return 0;
}

int chan_pending(const Channel *channel) { return channel ? channel->count : 0; }

char *chan_read_line(Channel *channel, char *buffer, int size, int t, int *length,
                     int *complete, int total_t) {
  if (!channel || !buffer || size < 2) return nullptr;
  int64_t start_ms = Sys_x_NowMs();
  const int limit = size - 1;
  if (!skip_rest_of_line(channel, limit, t, start_ms, total_t)) return nullptr;
  int copied = 0;
  while (copied < limit) {
    if (channel->count == 0 && fill(channel, t) <= 0) return nullptr;
    int run = run_length(channel);
    if (run > limit - copied) run = limit - copied;
    const char *begin = channel->ring + channel->read_pos;
    const char *lf = static_cast<const char *>(memchr(begin, '\n', size_t(run)));
    if (lf) {
      int k = int(lf - begin);
      memcpy(buffer + copied, begin, size_t(k));
      consume(channel, k + 1);
      copied += k;
      while (copied > 0 && buffer[copied - 1] == '\r') copied--;
      buffer[copied] = '\0';
      if (length) *length = copied;
      if (complete) *complete = 1;
      return buffer;
    }
    memcpy(buffer + copied, begin, size_t(run));
    consume(channel, run);
    copied += run;
    if (line_timed_out(channel, start_ms, total_t)) return nullptr;
  }
  buffer[copied] = '\0';
  if (length) *length = copied;
  if (complete) {
    *complete = 0;
    return buffer;
  }
  err_set(ERR_LINE_TOO_LONG);
  channel->skip_rest = true;
  return nullptr;
}

int chan_read_line_raw(Channel *channel, char *buffer, int size, int t) {
  if (!channel || !buffer || size < 2) return -1;
  if (!skip_rest_of_line(channel, size - 1, t, Sys_x_NowMs(), 0)) {
    int code = err_get();
    return code < 0 ? code : ERR_NETWORK;
  }
  const int limit = size - 1;
  int copied = 0;
  while (copied < limit) {
    if (channel->count == 0) {
      int n = fill(channel, t);
      if (n <= 0) {
        if (copied > 0) break;
        int code = err_get();
        return code < 0 ? code : ERR_END_OF_STREAM;
      }
    }
    int run = run_length(channel);
    if (run > limit - copied) run = limit - copied;
    const char *begin = channel->ring + channel->read_pos;
    const char *lf = static_cast<const char *>(memchr(begin, '\n', size_t(run)));
    int take = lf ? int(lf - begin) + 1 : run;
    memcpy(buffer + copied, begin, size_t(take));
    consume(channel, take);
    copied += take;
    if (lf) break;
  }
  buffer[copied] = '\0';
  return copied;
}

int chan_read(Channel *channel, void *buffer, int n, int t) {
  if (!channel || !buffer || n <= 0) return 0;
  char *out = static_cast<char *>(buffer);
  int taken = 0;
  while (taken < n && channel->count > 0) {
    int run = run_length(channel);
    if (run > n - taken) run = n - taken;
    memcpy(out + taken, channel->ring + channel->read_pos, size_t(run));
    consume(channel, run);
    taken += run;
  }
  if (taken == n) return taken;
  int rc;
  if (channel->tls) {
    rc = tls_read(channel->tls, out + taken, n - taken, t);
    if (rc < 0) {
      err_set(ERR_NETWORK, "tls read");
      rc = ERR_NETWORK;
    }
  } else {
    rc = Sys_x_RecvTimeout(channel->socket, out + taken, n - taken, t);
  }
  if (rc > 0) return taken + rc;
  // Bytes already taken from the ring are delivered, not lost.
  if (taken > 0) return taken;
  if (rc == 0) {
    err_set(ERR_END_OF_STREAM);
    return ERR_END_OF_STREAM;
  }
  return rc;
}

int chan_write(Channel *channel, const void *data, int n, int t) {
  if (!channel) return -1;
  if (!data || n <= 0) return 0;
  int sent;
  if (channel->tls) {
    sent = tls_write_all(channel->tls, data, n, t);
    if (sent != n) err_set(ERR_NETWORK, "tls write");
  } else {
    sent = Sys_x_SendAll(channel->socket, data, n, t);
  }
  if (sent == n) return n;
  int code = err_get();
  return code < 0 ? code : ERR_NETWORK;
}

int chan_write_line(Channel *channel, const char *text, int t) {
  if (!channel) return -1;
  if (!text) return 0;
  std::string line(text);
  line += "\r\n";
  return chan_write(channel, line.data(), int(line.size()), t);
}

int chan_printf_line(Channel *channel, int t, const char *format, ...) {
  if (!format) return 0;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.resize(size_t(n) + 1);
    vsnprintf(text.data(), text.size(), format, args);
    text.resize(size_t(n));
  }
  va_end(args);
  if (n < 0) {
    err_set(ERR_NETWORK, "format");
    return ERR_NETWORK;
  }
  int rc = chan_write_line(channel, text.c_str(), t);
  return rc < 0 ? rc : 0;
}

int chan_start_tls_with(TlsManager *manager, const char *domain, Channel *channel, int t,
                        int server_side) {
  if (!channel) return -1;
  if (channel->tls) return 0;
  // Whatever came in plaintext after the command (or its reply) must not
  // be read as if it had come over TLS (RFC 3207 section 4.2).
  channel->count = channel->read_pos = channel->write_pos = 0;
  channel->skip_rest = false;
  channel->tls = tls_open(manager, domain, channel->socket, t, server_side);
  return channel->tls ? 0 : -1;
}

int chan_start_tls(const char *domain, Channel *channel, int t, int server_side) {
  return chan_start_tls_with(tls_manager(), domain, channel, t, server_side);
}

int chan_start_tls_client(Channel *channel, const char *server_name, int verify, int t) {
  if (!channel) return -1;
  if (channel->tls) return 0;
  channel->count = channel->read_pos = channel->write_pos = 0;
  channel->skip_rest = false;
  channel->tls = tls_open_client(channel->socket, server_name, verify, t);
  return channel->tls ? 0 : -1;
}

void chan_free_tls(Channel *channel) {
  if (channel) tls_conn_free(&channel->tls);
}

bool chan_is_tls(const Channel *channel) { return channel && channel->tls; }

char *chan_tls_describe(Channel *channel, char *buffer, size_t size) {
  if (!buffer || !size) return buffer;
  buffer[0] = '\0';
  if (channel && channel->tls) tls_describe(channel->tls, buffer, size);
  return buffer;
}

void chan_set_read_deadline(Channel *channel, int slack_t, int min_rate) {
  if (!channel) return;
  channel->deadline_start_ms = Sys_x_NowMs();
  channel->deadline_slack_ms = slack_t > 0 ? int64_t(slack_t) * 1000 : 0;
  channel->deadline_received = 0;
  channel->deadline_rate = min_rate > 0 ? min_rate : 0;
  channel->deadline_passed = false;
}

bool chan_read_deadline_passed(const Channel *channel) {
  return channel && channel->deadline_passed;
}
