// File helpers over BufFile: copies, range appends, line readers, whole-file
// reads, data sizes and unique names.
#pragma once

#include "foundation/sys/sys_x_file.h"

#include <cstddef>
#include <cstdint>

// Copies source to the end of destination (note the order; created when
// missing). ERR_FILE_OPEN / ERR_FILE_CREATE / ERR_FILE_READ / ERR_FILE_WRITE
// recorded; on a read or write failure the destination is deleted.
int file_copy(const char *destination, const char *source);
// file_copy, then deletes the source when delete_source is set.
int file_move_by_copy(const char *source, const char *destination, int delete_source);
// Appends length bytes from offset of source to destination: offset -1 is
// the current position, length -1 (or beyond the end) up to the end.
// ERR_FILE_READ / ERR_FILE_WRITE recorded.
int file_append_range(BufFile *destination, BufFile *source, int64_t offset, int64_t length);
// Sys_x_ReadLine, then every trailing CR and LF removed; null at the end.
char *file_read_line(BufFile *file, char *buffer, int size);
// Sys_x_ReadLine, then one trailing CR or LF removed ("x\r\n" gives "x\r").
char *file_read_line_cut(char *buffer, int size, BufFile *file);
// Next non-empty line (not starting with '#' when skip_comments); at the end
// records ERR_EOF and returns null.
char *file_read_next_line(char *buffer, int size, BufFile *file, int skip_comments);
// The whole file as a new NUL-terminated text (free with Sys_x_Free); null on
// any failure and for an empty file.
char *file_read_all(const char *path);
// Size of a file's data beyond a start offset.
struct FileDataRange {
  char path[SYS_MAX_PATH];
  int64_t start;
  int64_t size;  // known file size, or -1 to ask Sys_x_Stat
};
int file_data_size(const FileDataRange *range, int64_t *size);
// "<directory>/<number>_<thread id>_local" ("<directory><number>_..." with
// joined; number from unique_id_next), a name no file has yet. 0, or
// ERR_FILE_CREATE when it does not fit into size bytes.
int file_unique_name(const char *directory, char *buffer, size_t size, int joined);
// The same with another word than "local" at the end (the spool's "qz").
int file_unique_name_label(const char *directory, const char *label, char *buffer, size_t size,
                           int joined);
