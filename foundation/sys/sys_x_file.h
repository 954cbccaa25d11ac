// Files of the platform layer: the buffered file handle BufFile, whole-file
// locks, files and directories by path, directory iteration and temporary
// names.
//
// Every file the server reads or writes by lines or blocks goes through a
// BufFile: a descriptor with a 1024-byte write buffer (Sys_x_OpenWrite), a
// 1024-byte look-ahead read buffer (Sys_x_OpenRead) and an origin offset that
// makes the file look as if it began there. The OS position always equals the
// logical position plus the origin. Paths use '/'; a directory text that is
// joined with a name ends with '/'.
//
// Open modes (read, write, share) are kept in an in-process table so that the
// original share rules hold between handles of this process: a file opened by
// Sys_x_OpenWrite(path, 0, ...) cannot be opened again until it is closed; with
// share_read set it can be opened again only for reading. Other processes are
// excluded by the whole-file locks (Sys_x_Lock), not by the share rules.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Room for one path text including its NUL, as used by the server's fixed
// path buffers. Functions that write a path into a caller buffer take its size
// and fail rather than cut.
inline constexpr int SYS_MAX_PATH = 1024;
inline constexpr int BUFFILE_BUFFER_SIZE = 1024;

struct BufFile;
struct FindRecord;

// Result of Sys_x_Stat.
struct FileStat {
  int kind;               // 1 file, 2 directory
  uint32_t size;          // low 32 bits of the size
  int64_t creation_time;  // seconds since 1970 (birth, else status change)
  int64_t write_time;     // seconds since 1970
  int64_t write_time_ns;  // nanoseconds since 1970 (tells apart writes within a second)
  int64_t full_size;      // the whole size in bytes
};

// Error states of a BufFile (Sys_x_FileError).
enum BufFileError : int {
  BUFFILE_OK = 0,
  BUFFILE_GETCHAR_FAILED = 1,
  BUFFILE_READ_FAILED = 2,
  BUFFILE_FLUSH_FAILED = 3,
  BUFFILE_SEEK_FAILED = 4,
};

// ---- Opening and closing: null on failure, no code recorded. ----

// Existing file, read access, others may read; read buffer on.
BufFile *Sys_x_OpenRead(const char *path);
// Read and write access; others may read only when share_read is non-zero.
// truncate: empty an existing file or create it; otherwise open or create and
// position at the end. Up to 4 attempts, 100 ms apart. Write buffer on.
BufFile *Sys_x_OpenWrite(const char *path, int share_read, int truncate);
// Existing file, read and write access, others may read and write; no buffers.
BufFile *Sys_x_OpenReadWrite(const char *path);
// Null-safe: writes out the write buffer, releases a held lock, closes, frees.
// Returns 0.
int Sys_x_Close(BufFile *file);

// Origin offset (counted only when 1 or more): positions and sizes are
// counted from it. Set by the owner right after opening.
void Sys_x_SetOrigin(BufFile *file, int32_t origin);
int32_t Sys_x_GetOrigin(const BufFile *file);
// The path the file was opened with ("" for null).
const char *Sys_x_FilePath(const BufFile *file);

// ---- Reading and writing (a null file makes each return 0). ----

// Returns n, or ERR_FILE_WRITE (recorded) when the OS write fails.
int Sys_x_Write(BufFile *file, const void *data, int n);
int Sys_x_Printf(BufFile *file, const char *format, ...) __attribute__((format(printf, 2, 3)));
int Sys_x_VPrintf(BufFile *file, const char *format, va_list args);
// The text then CRLF; ERR_FILE_WRITE recorded when written short.
int Sys_x_WriteLine(BufFile *file, const char *text);
// Appends text to path (created when missing); ERR_FILE_OPEN recorded.
int Sys_x_AppendFile(const char *path, const char *text);
// Bytes delivered (0 at the end), or ERR_FILE_READ (error state 2) when the
// OS read fails before anything was delivered (recorded).
int Sys_x_Read(BufFile *file, void *buffer, int n);
// Next byte as a signed 8-bit value widened to int; -1 at the end or on
// failure (so a byte 0xFF also reads as -1).
int Sys_x_GetChar(BufFile *file);
// Moves the position back one byte.
int Sys_x_Unget(BufFile *file);
// Reads through the next LF, at most size-1 bytes, NUL-terminated; CR and LF
// stay. Null at the end when nothing was read.
char *Sys_x_ReadLine(BufFile *file, char *buffer, int size);
// Reads up to 1024 bytes at the position into the read buffer; the count,
// 0 at the end, or ERR_FILE_READ.
int Sys_x_FillReadBuffer(BufFile *file);
void Sys_x_DropReadBuffer(BufFile *file);
// Writes out the buffered bytes; the buffer is emptied even on failure.
// Non-zero on success.
int Sys_x_FlushWriteBuffer(BufFile *file);
// Writes the buffer out and makes the data durable (fdatasync); 0, or
// ERR_FILE_SYNC with error state 3. Call it before acknowledging mail.
int Sys_x_Flush(BufFile *file);
// Makes a directory's entries durable (after a create or rename in it);
// 0 or ERR_FILE_SYNC recorded.
int Sys_x_SyncDir(const char *directory);

// ---- Files written in place under a "being written" mark. ----
//
// A file that must never be taken as whole before its writer says so is made
// by Sys_x_CreatePending under its final name, carrying the mark (the sticky
// bit of its mode, which nothing else of the server sets), written through
// Sys_x_OpenWrite (which keeps the mode) and then committed once with
// Sys_x_CommitPending. A reader that finds the mark after a crash knows the
// file was never committed.

// Creates path, which must not exist yet, empty and marked. 0, ERR_FILE_CREATE
// (recorded) when it exists or cannot be made.
int Sys_x_CreatePending(const char *path);
// Clears the mark of a marked, non-empty file and makes the file, its mark
// and (on ext4's journal) its directory entry durable with one fsync. 0, or
// ERR_FILE_OPEN, ERR_FILE_WRITE (empty, or no longer marked: the file is
// not the one Sys_x_CreatePending made) or ERR_FILE_SYNC, recorded; the
// file keeps its mark on every failure before the sync.
int Sys_x_CommitPending(const char *path);
// 1 when path carries the mark, 0 when not, ERR_STAT (recorded) when it
// cannot be read.
int Sys_x_IsPending(const char *path);

// ---- Files named only once they are whole. ----
//
// An unnamed file (Linux's O_TMPFILE) lies in a directory's file system but
// in no directory: no reader can find it, a crash leaves nothing of it, and
// making it costs no entry in a directory that other writers create in.

// Opens a new unnamed file for reading and writing in directory's file
// system (others may open it once it is named). Null, with ERR_FILE_CREATE
// recorded, when the directory is missing or its file system has no unnamed
// files: the caller then writes a named file instead.
BufFile *Sys_x_OpenUnnamed(const char *directory);
// Gives an unnamed file the name path (the pending write buffer first goes
// out), in the same file system. The name must be new: 0, or ERR_FILE_MOVE
// recorded (a name that exists is kept as it is). Sys_x_FilePath names path
// afterwards.
int Sys_x_LinkUnnamed(BufFile *file, const char *path);

// ---- Positions: each first writes out a pending write buffer. ----

// whence 0 from the origin, 1 from the current position, 2 from the end;
// drops the read buffer; 0 or ERR_FILE_SEEK with error state 4.
int Sys_x_Seek(BufFile *file, int64_t offset, int whence);
// Logical position (OS position minus origin, never below 0).
int64_t Sys_x_Tell(BufFile *file);
// Size minus origin, never below 0; -1 for a null file or an unreadable size.
int64_t Sys_x_FileSize(BufFile *file);
bool Sys_x_AtEof(BufFile *file);
// The OS position without the origin.
int64_t Sys_x_RawTell(BufFile *file);
int Sys_x_RawSeek(BufFile *file, int64_t position, int whence);
int Sys_x_FileError(const BufFile *file);

// ---- Whole-file locks, held by handle (open file description locks). ----

// mode 1 exclusive, 2 shared, without blocking; a refused lock is retried up
// to 6 times 2 s apart. 0 when taken (or for another mode value), -2 when
// the handle already holds an exclusive lock, -1 when it could not be taken.
int Sys_x_Lock(BufFile *file, int mode);
// Releases a held lock (retrying up to 6 times 2 s apart); returns 0.
int Sys_x_Unlock(BufFile *file);

// ---- Files and directories by path. ----

bool Sys_x_FileExists(const char *path);
// True when path names the very file open on the handle (same device and
// inode): false once the file was deleted, or replaced by another file.
bool Sys_x_SameFile(const BufFile *file, const char *path);
bool Sys_x_IsDir(const char *path);
// ERR_STAT recorded when the path does not exist.
int Sys_x_Stat(const char *path, FileStat *stat);
// Sets a file's modification (and access) time to seconds since 1970; 0 or
// ERR_STAT recorded.
int Sys_x_SetWriteTime(const char *path, int64_t seconds);
// Deletes a file, retrying up to 6 times 1 s apart; 0 or ERR_FILE_REMOVE
// (recorded).
int Sys_x_DeleteFile(const char *path);
// One directory level; ERR_DIR_CREATE recorded.
int Sys_x_MakeDir(const char *path);
// An empty directory; ERR_DIR_REMOVE recorded.
int Sys_x_RemoveDir(const char *path);
// Replaces an existing target (atomic rename; copied and synced across file
// systems, the source deleted only after that); ERR_FILE_MOVE recorded. A
// rename is durable only after Sys_x_SyncDir of the target's directory.
int Sys_x_MoveFile(const char *from, const char *to);

// Directory listing in name order ("." and ".." included; callers skip them).
// Sys_x_FindFirst copies the first name into name_out (size bytes) and
// returns the record, null when the directory is missing or unreadable.
FindRecord *Sys_x_FindFirst(const char *directory, char *name_out, size_t size);
// 1 with the next name, 0 at the end.
int Sys_x_FindNext(FindRecord *record, char *name_out, size_t size);
bool Sys_x_FindIsDir(const FindRecord *record);
uint32_t Sys_x_FindSize(const FindRecord *record);
void Sys_x_FindClose(FindRecord *record);

// ---- Root directory and temporary names. ----

// The server root text (ends with '/', added when missing), set by the
// configuration at start-up; temporary names and logs are made under it.
int Sys_x_SetRootDir(const char *root);
// Copies the root text into buffer; ERR_FILE_CREATE when it does not fit.
int Sys_x_GetRootDir(char *buffer, size_t size);
// "<root>temp/qz<hex>.tmp": the high 32 bits the calling thread's id, the low
// ones a process-wide counter (1 .. 0x7FFFFFFF). 0, or ERR_FILE_CREATE when
// no root is set or the name does not fit into size bytes.
int Sys_x_TempFileName(char *buffer, size_t size);
