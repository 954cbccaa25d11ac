// Sending stored message files over a channel with dot-stuffing: a mapped
// byte range in socket-sized chunks, or a file line by line.
//
// A "." goes before every line that begins with "." so that the peer never
// sees the end-of-data line inside the message (RFC 5321 section 4.5.2).
// Lines begin at the start of the transfer and after every LF, bare LFs
// included, so a lenient peer that ends lines at LF sees no bare "." line
// either. Pieces of a long line are never stuffed or filtered as lines.
// Header fields named "X-QZ..." are left out with their folded
// continuation lines, so no piece of them reaches another server.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"

namespace {

constexpr int kMaxChunk = 8192;
constexpr int kDefaultChunk = 1024;
// Read buffer of the line sender: lines of at most 2044 bytes come whole.
constexpr int kLineBuffer = 2045;

int chunk_size(SysSocket socket) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &value, &length) != 0 || value <= 0)
    return kDefaultChunk;
  return value < kMaxChunk ? value : kMaxChunk;
}

bool is_empty_line(const char *line, size_t n) {
  return (n == 2 && line[0] == '\r' && line[1] == '\n') || (n == 1 && line[0] == '\n');
}

bool is_qz_header(const char *line, size_t n) {
  return n >= 5 && memcmp(line, "X-QZ", 4) == 0;
}

// A folded header line: the field above goes on.
bool is_continuation(const char *line) { return line[0] == ' ' || line[0] == '\t'; }

// Collects the output stream and sends it in chunks of at most `chunk`
// bytes, calling the progress callback after each.
class ChunkSender {
 public:
  ChunkSender(Channel *channel, int chunk, int t, ChanProgressFunc progress, void *argument)
      : channel_(channel), chunk_(size_t(chunk)), t_(t), progress_(progress),
        argument_(argument) {
    pending_.reserve(chunk_ + 1);
  }

  // 0, or the error code that ends the transfer.
  int add(const char *data, size_t n) {
    while (n > 0) {
      size_t take = std::min(n, chunk_ - pending_.size());
      pending_.append(data, take);
      data += take;
      n -= take;
      if (pending_.size() == chunk_) {
        int rc = flush();
        if (rc != 0) return rc;
      }
    }
    return 0;
  }

  int flush() {
    if (pending_.empty()) return 0;
    int n = int(pending_.size());
    int rc = chan_write(channel_, pending_.data(), n, std::max(t_, n / 64));
    pending_.clear();
    if (rc != n) return rc < 0 ? rc : ERR_NETWORK;
    if (progress_ && progress_(argument_) < 0) {
      err_set(ERR_INTERRUPTED);
      return ERR_INTERRUPTED;
    }
    return 0;
  }

 private:
  Channel *channel_;
  size_t chunk_;
  int t_;
  ChanProgressFunc progress_;
  void *argument_;
  std::string pending_;
};

// Walks the range line by line with the stuffing and header rules.
int send_range(ChunkSender &sender, const char *data, size_t n, bool dotstuff, bool skip_qz) {
  bool in_header = skip_qz;
  bool skipping = false;  // inside an X-QZ field: its continuation lines go too
  size_t pos = 0;
  while (pos < n) {
    const char *line = data + pos;
    const char *lf = static_cast<const char *>(memchr(line, '\n', n - pos));
    size_t length = lf ? size_t(lf - line) + 1 : n - pos;
    pos += length;
    if (in_header) {
      if (is_empty_line(line, length)) {
        in_header = false;
        skipping = false;
      } else {
        skipping = is_qz_header(line, length) || (skipping && is_continuation(line));
        if (skipping) continue;
      }
    }
    if (dotstuff && line[0] == '.') {
      int rc = sender.add(".", 1);
      if (rc != 0) return rc;
    }
    int rc = sender.add(line, length);
    if (rc != 0) return rc;
  }
  return sender.flush();
}

struct Mapping {
  int fd = -1;
  void *base = MAP_FAILED;
  size_t length = 0;
  ~Mapping() {
    if (base != MAP_FAILED) munmap(base, length);
    if (fd >= 0) close(fd);
  }
};

}  // namespace

int chan_send_file_dotstuffed(Channel *channel, const char *path, int64_t start, int64_t end,
                              int t, ChanProgressFunc progress, void *progress_arg,
                              int *ends_with_crlf, int dotstuff, int skip_qz_headers) {
  if (ends_with_crlf) *ends_with_crlf = 0;
  if (!channel) return -1;
  Mapping map;
  map.fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (map.fd < 0) {
    err_set(ERR_FILE_OPEN, path);
    return ERR_FILE_OPEN;
  }
  struct stat info {};
  if (fstat(map.fd, &info) != 0) {
    err_set(ERR_CREATE_FILE_MAPPING, path);
    return ERR_CREATE_FILE_MAPPING;
  }
  int64_t size = info.st_size;
  if (end < 0 || end > size) end = size;
  if (start < 0) start = 0;
  if (start >= end) return 0;
  map.length = size_t(end);
  map.base = mmap(nullptr, map.length, PROT_READ, MAP_PRIVATE, map.fd, 0);
  if (map.base == MAP_FAILED) {
    err_set(ERR_MAP_VIEW, path);
    return ERR_MAP_VIEW;
  }
  const char *data = static_cast<const char *>(map.base) + start;
  size_t n = size_t(end - start);
  ChunkSender sender(channel, chunk_size(chan_socket(channel)), t, progress, progress_arg);
  int rc = send_range(sender, data, n, dotstuff != 0, dotstuff && skip_qz_headers);
  if (rc != 0) return rc;
  if (ends_with_crlf) *ends_with_crlf = n >= 2 && data[n - 2] == '\r' && data[n - 1] == '\n';
  return 0;
}

int chan_file_send_dotstuffed(const char *path, Channel *channel, int64_t start, int t,
                              ChanProgressFunc abort, void *abort_arg, int skip_qz_headers,
                              int *ends_with_crlf) {
  if (ends_with_crlf) *ends_with_crlf = 0;
  if (!channel) return -1;
  BufFile *file = path ? Sys_x_OpenRead(path) : nullptr;
  if (!file) {
    err_set(ERR_FILE_OPEN, path);
    return ERR_FILE_OPEN;
  }
  if (start > 0 && Sys_x_Seek(file, start, 0) != 0) {
    Sys_x_Close(file);
    return err_get() < 0 ? err_get() : ERR_FILE_OPEN;
  }
  char buffer[kLineBuffer + 1];
  bool in_header = skip_qz_headers != 0;
  bool at_line_start = true;
  bool skipping = false;  // the current line is an X-QZ header being left out
  int rc = 0;
  while (Sys_x_ReadLine(file, buffer + 1, kLineBuffer)) {
    size_t n = strlen(buffer + 1);
    if (n == 0) break;
    bool line_start = at_line_start;
    at_line_start = buffer[n] == '\n';
    if (line_start) {
      if (!in_header) skipping = false;
      if (in_header && is_empty_line(buffer + 1, n))
        in_header = false;
      else if (in_header)
        skipping = (n >= 4 && memcmp(buffer + 1, "X-QZ", 4) == 0) ||
                   (skipping && is_continuation(buffer + 1));
    }
    if (skipping) continue;
    if (ends_with_crlf) *ends_with_crlf = n >= 2 && buffer[n - 1] == '\r' && buffer[n] == '\n';
    // The stuffing dot goes in the spare byte before the line: one write.
    const char *out = buffer + 1;
    if (line_start && buffer[1] == '.') {
      buffer[0] = '.';
      out = buffer;
      n++;
    }
    int sent = chan_write(channel, out, int(n), t);
    if (sent != int(n)) {
      rc = sent < 0 ? sent : ERR_NETWORK;
      break;
    }
    if (abort && abort(abort_arg) != 0) {
      err_set(ERR_INTERRUPTED);
      rc = ERR_INTERRUPTED;
      break;
    }
  }
  Sys_x_Close(file);
  return rc;
}
