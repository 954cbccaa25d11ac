// BufFile and the file, directory and temporary-name functions of the
// platform layer, over POSIX descriptors.
//
// A BufFile keeps its own OS position (raw) and does all I/O with pread and
// pwrite at it, so the look-ahead read buffer costs no seek per byte taken:
// the position that RawTell reports is always the logical position plus the
// origin, as if the OS position had been moved along.
#include "foundation/sys/sys_x_file.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// ---- In-process share rules between handles of one file. ----

struct ShareCounts {
  int read_access = 0;   // opens with read access
  int write_access = 0;  // opens with write access
  int deny_read = 0;     // opens that do not let others read
  int deny_write = 0;    // opens that do not let others write
};

struct ShareMode {
  bool read, write, share_read, share_write;
};

using FileKey = std::pair<dev_t, ino_t>;

// Never destroyed: the log writer threads open files until the process ends.
std::mutex g_share_mutex;
std::map<FileKey, ShareCounts> &share_table() {
  static auto *table = new std::map<FileKey, ShareCounts>;
  return *table;
}

bool share_allows(const ShareCounts &c, const ShareMode &m) {
  if (m.read && c.deny_read) return false;
  if (m.write && c.deny_write) return false;
  if (!m.share_read && c.read_access) return false;
  if (!m.share_write && c.write_access) return false;
  return true;
}

void share_add(ShareCounts &c, const ShareMode &m, int delta) {
  c.read_access += m.read ? delta : 0;
  c.write_access += m.write ? delta : 0;
  c.deny_read += m.share_read ? 0 : delta;
  c.deny_write += m.share_write ? 0 : delta;
}

}  // namespace

struct BufFile {
  std::string path;
  int fd = -1;
  int error = BUFFILE_OK;
  int lock = 0;  // 0 none, 1 exclusive, 2 shared
  bool write_buffered = false;
  bool read_buffered = false;
  int64_t raw = 0;  // the OS position
  int32_t origin = 0;
  FileKey key{};
  ShareMode mode{};
  int write_count = 0;
  int read_pos = 0;
  int read_count = 0;
  char write_buffer[BUFFILE_BUFFER_SIZE];
  char read_buffer[BUFFILE_BUFFER_SIZE];
};

namespace {

int64_t origin_of(const BufFile *f) { return f->origin >= 1 ? f->origin : 0; }

void share_release(BufFile *f) {
  std::lock_guard<std::mutex> guard(g_share_mutex);
  auto it = share_table().find(f->key);
  if (it == share_table().end()) return;
  share_add(it->second, f->mode, -1);
  if (it->second.read_access <= 0 && it->second.write_access <= 0) share_table().erase(it);
}

// Opens path with flags and enters the handle in the share table; truncates
// only once the share rules allowed the open. Null on any failure.
//
// The open itself (a create may wait on the directory while other threads
// create, rename or sync in it) runs without the table's mutex, which only
// guards the counts: opens of different files never wait for each other.
BufFile *open_shared(const char *path, int flags, bool truncate, const ShareMode &mode) {
  if (!path || !*path) return nullptr;
  int fd = open(path, flags | O_CLOEXEC, 0640);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  FileKey key{st.st_dev, st.st_ino};
  {
    std::lock_guard<std::mutex> guard(g_share_mutex);
    ShareCounts &counts = share_table()[key];
    if (!share_allows(counts, mode)) {
      if (counts.read_access == 0 && counts.write_access == 0) share_table().erase(key);
      close(fd);
      return nullptr;
    }
    share_add(counts, mode, 1);
  }
  auto *f = new BufFile;
  f->path = path;
  f->fd = fd;
  f->key = key;
  f->mode = mode;
  if (truncate && ftruncate(fd, 0) != 0) {
    close(fd);
    share_release(f);
    delete f;
    return nullptr;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  return f;
}

// Writes all of data at the file's raw position; false on an OS failure.
bool write_all(BufFile *f, const char *data, size_t n) {
  while (n > 0) {
    ssize_t w = pwrite(f->fd, data, n, f->raw);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    f->raw += w;
    data += w;
    n -= size_t(w);
  }
  return true;
}

// Reads up to n bytes at the raw position without moving it; count or -1.
ssize_t read_at(BufFile *f, char *buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(f->fd, buffer + got, n - got, f->raw + int64_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return got ? ssize_t(got) : -1;
    if (r == 0) break;
    got += size_t(r);
  }
  return ssize_t(got);
}

void drop_read(BufFile *f) { f->read_pos = f->read_count = 0; }

// Every failure records its code, so that no caller can read it as success.
int write_failed(BufFile *f) {
  err_set(ERR_FILE_WRITE, f->path.c_str());
  return ERR_FILE_WRITE;
}

int read_failed(BufFile *f) {
  f->error = BUFFILE_READ_FAILED;
  err_set(ERR_FILE_READ, f->path.c_str());
  return ERR_FILE_READ;
}

int seek_failed(BufFile *f) {
  f->error = BUFFILE_SEEK_FAILED;
  err_set(ERR_FILE_SEEK, f->path.c_str());
  return ERR_FILE_SEEK;
}

// Target position: whence 0 from zero, 1 from the position, 2 from the end;
// false when it would be negative or the size cannot be read.
bool position_from(BufFile *f, int64_t zero, int64_t offset, int whence, int64_t *out) {
  int64_t from = zero;
  if (whence == 1) {
    from = f->raw;
  } else if (whence == 2) {
    struct stat st;
    if (fstat(f->fd, &st) != 0) return false;
    from = st.st_size;
  } else if (whence != 0) {
    return false;
  }
  int64_t target = from + offset;
  if (target < 0) return false;
  *out = target;
  return true;
}

}  // namespace

BufFile *Sys_x_OpenRead(const char *path) {
  BufFile *f = open_shared(path, O_RDONLY, false, {true, false, true, false});
  if (f) f->read_buffered = true;
  return f;
}

BufFile *Sys_x_OpenWrite(const char *path, int share_read, int truncate) {
  ShareMode mode{true, true, share_read != 0, false};
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt) Sys_x_SleepMs(100);
    BufFile *f = open_shared(path, O_RDWR | O_CREAT, truncate != 0, mode);
    if (!f) continue;
    f->write_buffered = true;
    if (!truncate) {
      struct stat st;
      if (fstat(f->fd, &st) == 0) f->raw = st.st_size;
    }
    return f;
  }
  return nullptr;
}

BufFile *Sys_x_OpenReadWrite(const char *path) {
  return open_shared(path, O_RDWR, false, {true, true, true, true});
}

int Sys_x_Close(BufFile *file) {
  if (!file) return 0;
  Sys_x_FlushWriteBuffer(file);
  Sys_x_Unlock(file);
  close(file->fd);
  share_release(file);
  delete file;
  return 0;
}

void Sys_x_SetOrigin(BufFile *file, int32_t origin) {
  if (file) file->origin = origin;
}

int32_t Sys_x_GetOrigin(const BufFile *file) { return file ? file->origin : 0; }

const char *Sys_x_FilePath(const BufFile *file) { return file ? file->path.c_str() : ""; }

int Sys_x_Write(BufFile *file, const void *data, int n) {
  if (!file) return 0;
  if (n <= 0) return 0;
  drop_read(file);
  const char *bytes = static_cast<const char *>(data);
  if (file->write_buffered) {
    if (n < BUFFILE_BUFFER_SIZE) {
      if (file->write_count + n >= BUFFILE_BUFFER_SIZE && !Sys_x_FlushWriteBuffer(file))
        return write_failed(file);
      memcpy(file->write_buffer + file->write_count, bytes, size_t(n));
      file->write_count += n;
      return n;
    }
    if (!Sys_x_FlushWriteBuffer(file)) return write_failed(file);
  }
  return write_all(file, bytes, size_t(n)) ? n : write_failed(file);
}

int Sys_x_VPrintf(BufFile *file, const char *format, va_list args) {
  if (!file || !format) return 0;
  va_list copy;
  va_copy(copy, args);
  int len = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (len < 0) return 0;
  std::string text(size_t(len) + 1, '\0');
  vsnprintf(text.data(), text.size(), format, args);
  return Sys_x_Write(file, text.data(), len);
}

int Sys_x_Printf(BufFile *file, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int rc = Sys_x_VPrintf(file, format, args);
  va_end(args);
  return rc;
}

int Sys_x_WriteLine(BufFile *file, const char *text) {
  if (!file) return 0;
  int len = text ? int(strlen(text)) : 0;
  if (len > 0 && Sys_x_Write(file, text, len) != len) {
    err_set(ERR_FILE_WRITE, file->path.c_str());
    return ERR_FILE_WRITE;
  }
  if (Sys_x_Write(file, "\r\n", 2) != 2) {
    err_set(ERR_FILE_WRITE, file->path.c_str());
    return ERR_FILE_WRITE;
  }
  return len + 2;
}

int Sys_x_AppendFile(const char *path, const char *text) {
  BufFile *f = Sys_x_OpenWrite(path, 0, 0);
  if (!f) {
    err_set(ERR_FILE_OPEN, path);
    return ERR_FILE_OPEN;
  }
  int len = text ? int(strlen(text)) : 0;
  int rc = len ? Sys_x_Write(f, text, len) : 0;
  // The buffered tail is written at close; a failed write-out must show.
  bool flushed = Sys_x_FlushWriteBuffer(f);
  Sys_x_Close(f);
  if (rc < 0 || !flushed) {
    err_set(ERR_FILE_WRITE, path);
    return ERR_FILE_WRITE;
  }
  return 0;
}

int Sys_x_FillReadBuffer(BufFile *file) {
  if (!file) return 0;
  Sys_x_FlushWriteBuffer(file);
  ssize_t r = read_at(file, file->read_buffer, BUFFILE_BUFFER_SIZE);
  if (r < 0) {
    drop_read(file);
    return read_failed(file);
  }
  file->read_pos = 0;
  file->read_count = int(r);
  return int(r);
}

void Sys_x_DropReadBuffer(BufFile *file) {
  if (file) drop_read(file);
}

int Sys_x_Read(BufFile *file, void *buffer, int n) {
  if (!file || n <= 0) return 0;
  Sys_x_FlushWriteBuffer(file);
  char *out = static_cast<char *>(buffer);
  if (!file->read_buffered) {
    ssize_t r = read_at(file, out, size_t(n));
    if (r < 0) return read_failed(file);
    file->raw += r;
    return int(r);
  }
  int done = 0;
  auto take = [&](int want) {
    int k = std::min(want, file->read_count - file->read_pos);
    memcpy(out + done, file->read_buffer + file->read_pos, size_t(k));
    file->read_pos += k;
    file->raw += k;
    done += k;
  };
  take(n);
  int rest = n - done;
  if (rest == 0) return done;
  if (rest < BUFFILE_BUFFER_SIZE) {
    int r = Sys_x_FillReadBuffer(file);
    if (r < 0) return done ? done : ERR_FILE_READ;
    take(rest);
    return done;
  }
  drop_read(file);
  ssize_t r = read_at(file, out + done, size_t(rest));
  if (r < 0) return done ? done : read_failed(file);
  file->raw += r;
  return done + int(r);
}

int Sys_x_GetChar(BufFile *file) {
  if (!file) return 0;
  Sys_x_FlushWriteBuffer(file);
  if (file->read_buffered) {
    if (file->read_pos >= file->read_count && Sys_x_FillReadBuffer(file) <= 0) return -1;
    ++file->raw;
    return int(static_cast<signed char>(file->read_buffer[file->read_pos++]));
  }
  char c;
  ssize_t r = read_at(file, &c, 1);
  if (r < 0) file->error = BUFFILE_GETCHAR_FAILED;
  if (r != 1) return -1;
  ++file->raw;
  return int(static_cast<signed char>(c));
}

int Sys_x_Unget(BufFile *file) {
  if (!file) return 0;
  Sys_x_FlushWriteBuffer(file);
  if (file->raw <= 0) return 0;
  if (file->read_buffered && file->read_pos > 0) {
    --file->read_pos;
  } else {
    drop_read(file);
  }
  --file->raw;
  return 0;
}

char *Sys_x_ReadLine(BufFile *file, char *buffer, int size) {
  if (!file || !buffer || size < 1) return nullptr;
  Sys_x_FlushWriteBuffer(file);
  int limit = size - 1;
  int got = 0;
  if (file->read_buffered) {
    while (got < limit) {
      if (file->read_pos >= file->read_count && Sys_x_FillReadBuffer(file) <= 0) break;
      char c = file->read_buffer[file->read_pos++];
      ++file->raw;
      buffer[got++] = c;
      if (c == '\n') break;
    }
  } else {
    ssize_t r = read_at(file, buffer, size_t(limit));
    if (r < 0) {
      file->error = BUFFILE_READ_FAILED;
      r = 0;
    }
    const void *lf = memchr(buffer, '\n', size_t(r));
    got = lf ? int(static_cast<const char *>(lf) - buffer) + 1 : int(r);
    file->raw += got;  // just behind the LF
  }
  buffer[got] = '\0';
  if (got == 0 && limit > 0) return nullptr;
  return buffer;
}

int Sys_x_FlushWriteBuffer(BufFile *file) {
  if (!file) return 0;
  if (file->write_count == 0) return 1;
  bool ok = write_all(file, file->write_buffer, size_t(file->write_count));
  file->write_count = 0;
  return ok ? 1 : 0;
}

int Sys_x_Flush(BufFile *file) {
  if (!file) return 0;
  bool pending = file->write_count > 0;
  bool ok = Sys_x_FlushWriteBuffer(file) != 0;
  if (pending) drop_read(file);
  if (fdatasync(file->fd) != 0 || !ok) {
    file->error = BUFFILE_FLUSH_FAILED;
    err_set(ERR_FILE_SYNC, file->path.c_str());
    return ERR_FILE_SYNC;
  }
  return 0;
}

int Sys_x_SyncDir(const char *directory) {
  int fd = directory ? open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (fd < 0) return err_fail(ERR_FILE_SYNC, directory);
  int rc = fsync(fd);
  close(fd);
  if (rc != 0) return err_fail(ERR_FILE_SYNC, directory);
  return 0;
}

// The mark is the sticky bit: meaningless on a regular file to Linux,
// kept by open, write and rename, and set by nothing else here.
constexpr mode_t kPendingMark = S_ISVTX;

int Sys_x_CreatePending(const char *path) {
  if (!path || !*path) return err_fail(ERR_FILE_CREATE);
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640 | kPendingMark);
  if (fd < 0) return err_fail(ERR_FILE_CREATE, path);
  // A umask or a file system that drops the bit would make the file look
  // committed while it is written: refuse to go on without the mark.
  struct stat st;
  bool marked = fstat(fd, &st) == 0 && (st.st_mode & kPendingMark);
  if (!marked && fchmod(fd, (st.st_mode & 07777) | kPendingMark) == 0)
    marked = fstat(fd, &st) == 0 && (st.st_mode & kPendingMark);
  close(fd);
  if (marked) return 0;
  (void)unlink(path);
  return err_fail(ERR_FILE_CREATE, path);
}

// One journal commit makes the file whole and committed together:
//
// 1. sync_file_range writes the data out and waits for it (no journal
//    commit, no device cache flush). With delayed allocation the blocks are
//    allocated and the on-disk size set only at write-out, so once it
//    returns, every journal transaction that can hold the cleared mark
//    (step 2) also holds the allocation and the size, and ordered data mode
//    has the data on the device before that transaction commits. Without
//    this step, a commit started by another thread between steps 2 and 3
//    could make the cleared mark durable over a file still short, and a
//    power loss would leave a truncated file that reads as committed.
// 2. fchmod clears the mark.
// 3. fsync commits the journal transaction holding the mark and the size
//    and flushes the device cache. On ext4 with its journal (data=ordered,
//    the default) a new file's directory entry was journaled with its inode
//    in the same or an earlier transaction, and transactions commit in
//    order: the fsync makes the name durable too, so no fsync of the
//    directory follows. This holds for ext4 and XFS, not for every file
//    system (ext2, or ext4 without a journal, also need the directory
//    synced).
int Sys_x_CommitPending(const char *path) {
  if (!path || !*path) return err_fail(ERR_FILE_OPEN);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err_fail(ERR_FILE_OPEN, path);
  struct stat st;
  int rc = 0;
  if (fstat(fd, &st) != 0 || !(st.st_mode & kPendingMark) || st.st_size == 0)
    rc = err_fail(ERR_FILE_WRITE, path);
  if (rc == 0 && sync_file_range(fd, 0, 0,
                                 SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                     SYNC_FILE_RANGE_WAIT_AFTER) != 0)
    rc = err_fail(ERR_FILE_SYNC, path);
  if (rc == 0 && fchmod(fd, st.st_mode & 07777 & ~kPendingMark) != 0)
    rc = err_fail(ERR_FILE_WRITE, path);
  if (rc == 0 && fsync(fd) != 0) rc = err_fail(ERR_FILE_SYNC, path);
  close(fd);
  return rc;
}

int Sys_x_IsPending(const char *path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return err_fail(ERR_STAT, path);
  return (st.st_mode & kPendingMark) ? 1 : 0;
}

BufFile *Sys_x_OpenUnnamed(const char *directory) {
  BufFile *f = open_shared(directory, O_TMPFILE | O_RDWR, false, {true, true, true, true});
  if (!f) {
    (void)err_set(ERR_FILE_CREATE, directory ? directory : "");
    return nullptr;
  }
  f->write_buffered = true;
  return f;
}

int Sys_x_LinkUnnamed(BufFile *file, const char *path) {
  if (!file || !path || !*path) return err_fail(ERR_FILE_MOVE);
  if (!Sys_x_FlushWriteBuffer(file)) return err_fail(ERR_FILE_WRITE, path);
  // Linking the descriptor itself needs CAP_DAC_READ_SEARCH; its /proc
  // name is open to its owner.
  int rc = linkat(file->fd, "", AT_FDCWD, path, AT_EMPTY_PATH);
  if (rc != 0 && errno != EEXIST) {
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", file->fd);
    rc = linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
  }
  if (rc != 0) return err_fail(ERR_FILE_MOVE, path);
  file->path = path;
  return 0;
}

int Sys_x_Seek(BufFile *file, int64_t offset, int whence) {
  if (!file) return 0;
  Sys_x_FlushWriteBuffer(file);
  drop_read(file);
  int64_t target;
  if (!position_from(file, origin_of(file), offset, whence, &target))
    return seek_failed(file);
  file->raw = target;
  return 0;
}

int64_t Sys_x_Tell(BufFile *file) {
  if (!file) return 0;
  Sys_x_FlushWriteBuffer(file);
  return std::max<int64_t>(0, file->raw - origin_of(file));
}

int64_t Sys_x_FileSize(BufFile *file) {
  if (!file || file->fd < 0) return -1;
  Sys_x_FlushWriteBuffer(file);
  struct stat st;
  if (fstat(file->fd, &st) != 0) return -1;
  return std::max<int64_t>(0, int64_t(st.st_size) - origin_of(file));
}

bool Sys_x_AtEof(BufFile *file) {
  if (!file) return true;
  Sys_x_FlushWriteBuffer(file);
  struct stat st;
  if (fstat(file->fd, &st) != 0) return true;
  return file->raw >= st.st_size;
}

int64_t Sys_x_RawTell(BufFile *file) {
  if (!file) return 0;
  Sys_x_FlushWriteBuffer(file);
  return file->raw;
}

int Sys_x_RawSeek(BufFile *file, int64_t position, int whence) {
  if (!file) return 0;
  Sys_x_FlushWriteBuffer(file);
  drop_read(file);
  int64_t target;
  if (!position_from(file, 0, position, whence, &target)) return seek_failed(file);
  file->raw = target;
  return 0;
}

int Sys_x_FileError(const BufFile *file) { return file ? file->error : 0; }

// flock locks belong to the open file description: they exclude other
// processes and other handles of this process, and a read-only handle can
// hold an exclusive lock, as the original whole-file locks did.
int Sys_x_Lock(BufFile *file, int mode) {
  if (!file) return -1;
  if (file->lock == 1) return -2;
  if (mode != 1 && mode != 2) return 0;
  Sys_x_FlushWriteBuffer(file);
  int op = (mode == 1 ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (int attempt = 0; attempt <= 6; ++attempt) {
    if (attempt) Sys_x_Sleep(2);
    if (flock(file->fd, op) == 0) {
      file->lock = mode;
      return 0;
    }
  }
  return -1;
}

int Sys_x_Unlock(BufFile *file) {
  if (!file || file->lock == 0) return 0;
  Sys_x_FlushWriteBuffer(file);
  for (int attempt = 0; attempt <= 6; ++attempt) {
    if (attempt) Sys_x_Sleep(2);
    if (flock(file->fd, LOCK_UN) == 0) break;
  }
  file->lock = 0;
  return 0;
}

bool Sys_x_FileExists(const char *path) {
  struct stat st;
  return path && stat(path, &st) == 0;
}

bool Sys_x_SameFile(const BufFile *file, const char *path) {
  struct stat st;
  return file && path && stat(path, &st) == 0 && file->key == FileKey{st.st_dev, st.st_ino};
}

bool Sys_x_IsDir(const char *path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int Sys_x_Stat(const char *path, FileStat *out) {
  struct statx st;
  if (!path || statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
    return err_fail(ERR_STAT, path);
  if (out) {
    out->kind = S_ISDIR(st.stx_mode) ? 2 : 1;
    out->size = uint32_t(st.stx_size);
    // File systems without a birth time give the status-change time.
    out->creation_time =
        int64_t((st.stx_mask & STATX_BTIME) ? st.stx_btime.tv_sec : st.stx_ctime.tv_sec);
    out->write_time = int64_t(st.stx_mtime.tv_sec);
    out->write_time_ns = int64_t(st.stx_mtime.tv_sec) * 1000000000 + int64_t(st.stx_mtime.tv_nsec);
    out->full_size = int64_t(st.stx_size);
  }
  return 0;
}

int Sys_x_SetWriteTime(const char *path, int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = time_t(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (!path || utimensat(AT_FDCWD, path, times, 0) != 0)
    return err_fail(ERR_STAT, path);
  return 0;
}

int Sys_x_DeleteFile(const char *path) {
  if (!path) return err_fail(ERR_FILE_REMOVE);
  for (int attempt = 0; attempt <= 6; ++attempt) {
    if (attempt) Sys_x_Sleep(1);
    if (unlink(path) == 0) return 0;
    // A missing file stays missing: no point in waiting for it.
    if (errno == ENOENT || errno == ENOTDIR || errno == EISDIR) break;
  }
  err_set(ERR_FILE_REMOVE, path);
  return ERR_FILE_REMOVE;
}

int Sys_x_MakeDir(const char *path) {
  if (!path || mkdir(path, 0750) != 0) return err_fail(ERR_DIR_CREATE, path);
  return 0;
}

int Sys_x_RemoveDir(const char *path) {
  if (!path || rmdir(path) != 0) return err_fail(ERR_DIR_REMOVE, path);
  return 0;
}

namespace {
// Copies from to to (replacing it) and makes the copy durable; false on any
// failure, leaving no partial target.
bool copy_durable(const char *from, const char *to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (out < 0) {
    close(in);
    return false;
  }
  char block[65536];
  bool ok = true;
  for (;;) {
    ssize_t r = read(in, block, sizeof block);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    if (r <= 0) break;
    for (ssize_t off = 0; off < r && ok;) {
      ssize_t w = write(out, block + off, size_t(r - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else off += w;
    }
    if (!ok) break;
  }
  if (ok && fsync(out) != 0) ok = false;
  close(in);
  if (close(out) != 0) ok = false;
  if (!ok) unlink(to);
  return ok;
}
}  // namespace

int Sys_x_MoveFile(const char *from, const char *to) {
  if (!from || !to) return err_fail(ERR_FILE_MOVE);
  if (rename(from, to) == 0) return 0;
  // Across file systems: the source goes only once the copy is safe.
  if (errno == EXDEV && copy_durable(from, to) && unlink(from) == 0) return 0;
  err_set(ERR_FILE_MOVE, from);
  return ERR_FILE_MOVE;
}

struct FindRecord {
  std::string directory;  // ends with '/'
  std::vector<std::string> names;
  size_t index = 0;
  bool stat_done = false;
  struct stat st {};
};

namespace {
bool copy_name(const std::string &name, char *out, size_t size) {
  if (!out || size == 0) return true;
  if (name.size() >= size) return false;
  memcpy(out, name.c_str(), name.size() + 1);
  return true;
}

const struct stat *find_stat(const FindRecord *record) {
  auto *r = const_cast<FindRecord *>(record);
  if (!r->stat_done) {
    r->stat_done = true;
    std::string full = r->directory + r->names[r->index];
    if (stat(full.c_str(), &r->st) != 0) memset(&r->st, 0, sizeof r->st);
  }
  return &r->st;
}
}  // namespace

FindRecord *Sys_x_FindFirst(const char *directory, char *name_out, size_t size) {
  if (!directory) return nullptr;
  DIR *d = opendir(directory);
  if (!d) return nullptr;
  auto *record = new FindRecord;
  record->directory = directory;
  if (record->directory.empty() || record->directory.back() != '/') record->directory += '/';
  while (dirent *e = readdir(d)) record->names.emplace_back(e->d_name);
  closedir(d);
  // Listings come in name order, as the numbering of stored messages expects.
  std::sort(record->names.begin(), record->names.end());
  if (record->names.empty() || !copy_name(record->names[0], name_out, size)) {
    delete record;
    return nullptr;
  }
  return record;
}

int Sys_x_FindNext(FindRecord *record, char *name_out, size_t size) {
  if (!record) return 0;
  while (record->index + 1 < record->names.size()) {
    ++record->index;
    record->stat_done = false;
    // A name too long for the caller's buffer is skipped, never cut.
    if (copy_name(record->names[record->index], name_out, size)) return 1;
  }
  return 0;
}

bool Sys_x_FindIsDir(const FindRecord *record) {
  return record && record->index < record->names.size() && S_ISDIR(find_stat(record)->st_mode);
}

uint32_t Sys_x_FindSize(const FindRecord *record) {
  if (!record || record->index >= record->names.size()) return 0;
  return uint32_t(uint64_t(find_stat(record)->st_size));
}

void Sys_x_FindClose(FindRecord *record) { delete record; }

namespace {
std::mutex g_root_mutex;
std::string &root_text() {
  static auto *root = new std::string;  // outlives the writer threads, as above
  return *root;
}
std::atomic<uint32_t> g_temp_counter{0};
}  // namespace

int Sys_x_SetRootDir(const char *root) {
  std::lock_guard<std::mutex> guard(g_root_mutex);
  root_text() = root ? root : "";
  if (!root_text().empty() && root_text().back() != '/') root_text() += '/';
  return 0;
}

int Sys_x_GetRootDir(char *buffer, size_t size) {
  std::lock_guard<std::mutex> guard(g_root_mutex);
  if (!copy_name(root_text(), buffer, size)) return err_fail(ERR_FILE_CREATE);
  return 0;
}

int Sys_x_TempFileName(char *buffer, size_t size) {
  uint32_t old = g_temp_counter.load();
  uint32_t next;
  do {
    next = old >= 0x7FFFFFFFu ? 1 : old + 1;
  } while (!g_temp_counter.compare_exchange_weak(old, next));
  uint64_t number = (uint64_t(uint32_t(gettid())) << 32) | next;
  char root[SYS_MAX_PATH];
  if (Sys_x_GetRootDir(root, sizeof root) != 0) return ERR_FILE_CREATE;
  // Without a root the name would fall into the working directory.
  if (!root[0]) return err_fail(ERR_FILE_CREATE, "no root directory");
  int n = snprintf(buffer, size, "%stemp/qz%" PRIx64 ".tmp", root, number);
  if (n < 0 || size_t(n) >= size) return err_fail(ERR_FILE_CREATE);
  return 0;
}
