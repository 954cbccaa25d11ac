// File helpers over BufFile: copies, range appends, line readers, whole-file
// reads, data sizes and unique names.
#include "foundation/sys/file.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/unique_id.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

// Also the end test of file_copy: a read shorter than this counts as the last one.
constexpr int kCopyBlock = 2048;

// Ends a failed copy: the partial destination must not pass for a copy.
int copy_failed(BufFile *in, BufFile *out, const char *destination, int code) {
  // Both files are closed before the delete. The delete also takes what the destination held
  // before the copy, since file_copy appends.
  Sys_x_Close(in);
  Sys_x_Close(out);
  Sys_x_DeleteFile(destination);
  // Recorded after the cleanup, so that the failed step is the newest code whatever the calls
  // above may have recorded.
  err_set(code, destination);
  return code;
}

}  // namespace

int file_copy(const char *destination, const char *source) {
  BufFile *in = Sys_x_OpenRead(source);
  if (!in) return err_fail(ERR_FILE_OPEN, source);
  // With 0 as the last argument the existing content stays and the copy lands behind it.
  BufFile *out = Sys_x_OpenWrite(destination, 0, 0);
  if (!out) {
    Sys_x_Close(in);
    return err_fail(ERR_FILE_CREATE, destination);
  }
  char block[kCopyBlock];
  for (;;) {
    int r = Sys_x_Read(in, block, kCopyBlock);
    if (r < 0) return copy_failed(in, out, destination, ERR_FILE_READ);
    if (r > 0 && Sys_x_Write(out, block, r) != r)
      return copy_failed(in, out, destination, ERR_FILE_WRITE);
    // A source of 5000 bytes is read as 2048, 2048 and 904, and the short read ends the loop. One
    // of 4096 bytes needs a third read that returns 0 and writes nothing.
    if (r < kCopyBlock) break;
  }
  // The copy is durable before anyone may delete the source.
  if (Sys_x_Flush(out) != 0) return copy_failed(in, out, destination, ERR_FILE_WRITE);
  Sys_x_Close(in);
  Sys_x_Close(out);
  return 0;
}

// The parameters are in the opposite order to file_copy. The source is deleted only after a
// complete, flushed copy; if that delete fails, its code is returned and the copy stays.
int file_move_by_copy(const char *source, const char *destination, int delete_source) {
  int rc = file_copy(destination, source);
  if (rc != 0) return rc;
  if (delete_source) return Sys_x_DeleteFile(source);
  return 0;
}

int file_append_range(BufFile *destination, BufFile *source, int64_t offset, int64_t length) {
  if (!destination || !source) return err_fail(ERR_FILE_READ);
  if (offset != -1 && Sys_x_Seek(source, offset, 0) != 0) return ERR_FILE_SEEK;
  int64_t size = Sys_x_FileSize(source);
  if (size < 0) return err_fail(ERR_FILE_READ);
  // A position beyond the end would make the difference negative; it counts as nothing left. With
  // size 5000, offset 4990 and length 100, left becomes 10.
  int64_t left = std::max<int64_t>(0, size - Sys_x_Tell(source));
  if (length >= 0 && length < left) left = length;
  char block[kCopyBlock];
  while (left > 0) {
    int chunk = int(std::min<int64_t>(left, kCopyBlock));
    int r = Sys_x_Read(source, block, chunk);
    // left was cut to the file's size, so a short read here is an error and not the end. Blocks
    // already appended stay in destination, and both files remain the caller's to close.
    if (r != chunk) return err_fail(ERR_FILE_READ);
    if (Sys_x_Write(destination, block, r) != r) return err_fail(ERR_FILE_WRITE);
    left -= r;
  }
  return 0;
}

char *file_read_line(BufFile *file, char *buffer, int size) {
  if (!Sys_x_ReadLine(file, buffer, size)) return nullptr;
  size_t n = strlen(buffer);
  while (n > 0 && (buffer[n - 1] == '\r' || buffer[n - 1] == '\n')) buffer[--n] = '\0';
  return buffer;
}

char *file_read_line_cut(char *buffer, int size, BufFile *file) {
  if (!Sys_x_ReadLine(file, buffer, size)) return nullptr;
  size_t n = strlen(buffer);
  // Only the last character goes, in contrast to file_read_line, which strips "x\r\n" down to "x".
  if (n > 0 && (buffer[n - 1] == '\r' || buffer[n - 1] == '\n')) buffer[n - 1] = '\0';
  return buffer;
}

char *file_read_next_line(char *buffer, int size, BufFile *file, int skip_comments) {
  // Any null from the line reader counts as the end. A comment is recognised by '#' in the first
  // column only, so " # x" is returned as a line.
  while (file_read_line_cut(buffer, size, file)) {
    if (buffer[0] == '\0') continue;
    if (skip_comments && buffer[0] == '#') continue;
    return buffer;
  }
  err_set(ERR_EOF);
  return nullptr;
}

char *file_read_all(const char *path) {
  BufFile *file = Sys_x_OpenRead(path);
  if (!file) return nullptr;
  int64_t size = Sys_x_FileSize(file);
  // The upper limit keeps the size within the int that Sys_x_Read takes and returns.
  if (size <= 0 || size >= INT32_MAX) {
    Sys_x_Close(file);
    return nullptr;
  }
  auto *text = static_cast<char *>(Sys_x_Alloc(size_t(size) + 1));
  // A failed allocation gives -1, which never equals the size, so it leaves by the same branch as
  // a short read. The extra byte of the block is the terminator and is not written here, so it
  // must come zeroed.
  int got = text ? Sys_x_Read(file, text, int(size)) : -1;
  Sys_x_Close(file);
  if (got != int(size)) {
    Sys_x_Free(text);
    return nullptr;
  }
  return text;
}

int file_data_size(const FileDataRange *range, int64_t *size) {
  if (!range || !size) return err_fail(ERR_STAT);
  int64_t total = range->size;
  // Any negative size asks the file system; a known size is used without looking at the file at
  // all.
  if (total < 0) {
    FileStat st;
    if (Sys_x_Stat(range->path, &st) != 0) return ERR_STAT;
    total = st.size;
  }
  *size = std::max<int64_t>(0, total - range->start);
  return 0;
}

int file_unique_name(const char *directory, char *buffer, size_t size, int joined) {
  return file_unique_name_label(directory, "local", buffer, size, joined);
}

int file_unique_name_label(const char *directory, const char *label, char *buffer, size_t size,
                           int joined) {
  if (!directory || !buffer || !label) return err_fail(ERR_FILE_CREATE);
  // The thread id keeps names of different threads apart even if their numbers were equal.
  uint64_t thread = uint64_t(uint32_t(gettid()));
  for (;;) {
    uint64_t number = unique_id_next();
    int n = snprintf(buffer, size, "%s%s%" PRIu64 "_%" PRIu64 "_%s", directory,
                     joined ? "" : "/", number, thread, label);
    // snprintf returns the length the full name needs, so a cut name is caught here and never
    // handed out.
    if (n < 0 || size_t(n) >= size) return err_fail(ERR_FILE_CREATE, directory);
    // The name is only checked and no file is created, so it stays free only until someone creates
    // it. A taken name leads to a new number after a short pause.
    if (!Sys_x_FileExists(buffer)) return 0;
    Sys_x_SleepMs(2);
  }
}
