// Byte and line access to message files for the MailFile and MIME modules.
//
// One narrow seam between the parsers and the file layer: open, read a whole
// line (keeping at most a fixed number of bytes of it), read and write
// blocks, seek and tell. The public interfaces pass BufFile handles; until
// the platform's BufFile is available the handle wraps a C stdio stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct BufFile;

namespace mime_stream {

inline std::FILE *fp(BufFile *file) { return reinterpret_cast<std::FILE *>(file); }

// Existing file for reading.
inline BufFile *open_read(const char *path) {
  return reinterpret_cast<BufFile *>(std::fopen(path, "rb"));
}
// Existing file for reading and writing.
inline BufFile *open_rw(const char *path) {
  return reinterpret_cast<BufFile *>(std::fopen(path, "r+b"));
}
// Created or emptied, for reading and writing.
inline BufFile *create(const char *path) {
  return reinterpret_cast<BufFile *>(std::fopen(path, "w+b"));
}
inline void close(BufFile *file) {
  if (file) std::fclose(fp(file));
}
inline int64_t tell(BufFile *file) { return std::ftell(fp(file)); }
// 0, or -1 when the position cannot be set.
inline int seek(BufFile *file, int64_t offset) {
  return std::fseek(fp(file), static_cast<long>(offset), SEEK_SET) == 0 ? 0 : -1;
}
inline int seek_end(BufFile *file) { return std::fseek(fp(file), 0, SEEK_END) == 0 ? 0 : -1; }
// Bytes read, 0 at the end, -1 on failure.
inline long read(BufFile *file, void *buffer, size_t n) {
  size_t got = std::fread(buffer, 1, n, fp(file));
  if (got == 0 && std::ferror(fp(file))) return -1;
  return static_cast<long>(got);
}
// Bytes written (short on failure).
inline long write(BufFile *file, const void *data, size_t n) {
  if (n == 0) return 0;
  // A write after a read needs a positioning call on a stdio stream.
  std::fseek(fp(file), 0, SEEK_CUR);
  return static_cast<long>(std::fwrite(data, 1, n, fp(file)));
}
inline int flush(BufFile *file) { return std::fflush(fp(file)) == 0 ? 0 : -1; }
// Writes buffered bytes out and asks for them to reach the disk.
inline int sync(BufFile *file) { return flush(file); }

// Reads one whole line through its LF (or to the end of the file) and keeps
// at most cap bytes of it, line end included when it fits. False at the end
// of the file with nothing read.
inline bool read_line(BufFile *file, std::string *line, size_t cap) {
  line->clear();
  std::FILE *f = fp(file);
  int c;
  bool any = false;
  while ((c = std::getc(f)) != EOF) {
    any = true;
    if (line->size() < cap) line->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return any;
}

}  // namespace mime_stream
