// Byte and line access to message files for the MailFile and MIME modules.
//
// A narrow seam over BufFile: whole lines (however long, keeping at most a
// fixed number of their bytes), blocks, positions. Line lengths are taken
// from the stream position, so NUL bytes inside a line do not confuse them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/sys/sys_x_file.h"

namespace mime_stream {

// Existing file for reading (buffered).
inline BufFile *open_read(const char *path) { return Sys_x_OpenRead(path); }
// Existing file for reading and writing.
inline BufFile *open_rw(const char *path) { return Sys_x_OpenReadWrite(path); }
// Created or emptied, for writing (buffered).
inline BufFile *create(const char *path) { return Sys_x_OpenWrite(path, 0, 1); }
inline void close(BufFile *file) { Sys_x_Close(file); }
inline int64_t tell(BufFile *file) { return Sys_x_Tell(file); }
// 0, or -1 when the position cannot be set.
inline int seek(BufFile *file, int64_t offset) {
  return Sys_x_Seek(file, offset, 0) == 0 ? 0 : -1;
}
// Bytes read, 0 at the end, -1 on failure.
inline long read(BufFile *file, void *buffer, size_t n) {
  int got = Sys_x_Read(file, buffer, static_cast<int>(n));
  return got < 0 ? -1 : got;
}
// Bytes written (short on failure).
inline long write(BufFile *file, const void *data, size_t n) {
  if (n == 0) return 0;
  int put = Sys_x_Write(file, data, static_cast<int>(n));
  return put < 0 ? 0 : put;
}
inline int flush(BufFile *file) { return Sys_x_FlushWriteBuffer(file) ? 0 : -1; }
// Writes buffered bytes out and makes them durable.
inline int sync(BufFile *file) { return Sys_x_Flush(file) == 0 ? 0 : -1; }

// Reads one whole line through its LF (or to the end of the file) and keeps
// at most cap bytes of it, line end included when it fits. False at the end
// of the file with nothing read.
inline bool read_line(BufFile *file, std::string *line, size_t cap) {
  line->clear();
  char buffer[1537];
  bool any = false;
  for (;;) {
    int64_t before = Sys_x_Tell(file);
    if (!Sys_x_ReadLine(file, buffer, sizeof buffer)) break;
    size_t n = static_cast<size_t>(Sys_x_Tell(file) - before);
    if (n == 0 || n >= sizeof buffer) break;
    any = true;
    if (line->size() < cap) line->append(buffer, std::min(n, cap - line->size()));
    if (buffer[n - 1] == '\n') break;
  }
  return any;
}

}  // namespace mime_stream
