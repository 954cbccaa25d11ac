// The data of the "sendnodeusers" and "sendmail" commands: dot-stuffed lines
// ended by ".".
//
// A line longer than the read buffer comes in pieces; only the first piece
// of a line is a line start, so only there is a leading "." removed or the
// end mark recognised, and the pieces are written as the one line they are.
#include <cstring>
#include <string>

#include "admin/distribute/distribute_private.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"

namespace {

inline constexpr int kPieceSize = 2050;  // 2049 bytes a read

struct File {
  BufFile *p = nullptr;
  ~File() {
    if (p) Sys_x_Close(p);
  }
};

}  // namespace

int distribute_receive_data(Channel *channel, int t, const char *path) {
  File out;
  out.p = Sys_x_OpenWrite(path, 0, 1);
  int write_error = out.p ? 0 : ERR_FILE_CREATE;
  char piece[kPieceSize];
  bool line_start = true;
  for (;;) {
    int length = 0, complete = 1;
    if (!chan_read_line(channel, piece, sizeof piece, t, &length, &complete, 0)) {
      int rc = err_get() < 0 ? err_get() : ERR_END_OF_STREAM;
      if (out.p) {
        Sys_x_Close(out.p);
        out.p = nullptr;
      }
      (void)Sys_x_DeleteFile(path);
      return rc;
    }
    const char *text = piece;
    if (line_start && complete && strcmp(piece, ".") == 0) break;
    if (line_start && piece[0] == '.') {
      ++text;
      --length;
    }
    // A failed write is remembered and the rest still read, so the peer
    // gets its answer at the end of the data.
    if (write_error == 0 && length > 0 && Sys_x_Write(out.p, text, length) < 0)
      write_error = ERR_FILE_WRITE;
    if (write_error == 0 && complete && Sys_x_Write(out.p, "\r\n", 2) < 0)
      write_error = ERR_FILE_WRITE;
    line_start = complete != 0;
  }
  if (write_error == 0) write_error = Sys_x_Flush(out.p);
  if (out.p) {
    Sys_x_Close(out.p);
    out.p = nullptr;
  }
  if (write_error != 0) {
    (void)Sys_x_DeleteFile(path);
    return err_fail(write_error, path);
  }
  return 0;
}

int distribute_send_data(Channel *channel, int t, const char *path) {
  int ends_with_crlf = 0;
  int rc = chan_send_file_dotstuffed(channel, path, 0, -1, t, nullptr, nullptr, &ends_with_crlf,
                                     1, 0);
  if (rc != 0) return rc;
  if (!ends_with_crlf && chan_write(channel, "\r\n", 2, t) != 2) return err_get();
  return chan_write_line(channel, ".", t) < 0 ? err_get() : 0;
}

int distribute_send_text(Channel *channel, int t, const std::string &text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text[start] == '.') out += '.';
    out.append(text, start, end - start);
    start = end;
  }
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  out += ".\r\n";
  return chan_write(channel, out.data(), int(out.size()), t) == int(out.size()) ? 0 : err_get();
}
