// Directory helpers over the platform listing: whole-tree clear and size,
// listings written to a file, iteration over a listing held in a temporary
// list file, and listed deletion.
#pragma once

#include <cstddef>
#include <cstdint>

struct MscFile;

// Deletes every file below directory and removes every subdirectory after
// emptying it (depth first); the directory stays. Single failures are
// ignored. 0, or ERR_FILE_OPEN (recorded) when the directory cannot be listed.
int dir_clear_tree(const char *directory);
// Totals of the files' sizes (low 32 bits each) and their count; descends
// only with recurse. Both set to 0 first; ERR_FILE_OPEN when the directory
// cannot be listed.
int dir_size_tree(const char *directory, int recurse, uint64_t *bytes, uint64_t *count);
// Appends one line "<name>\r\n" per entry to list_path: every entry ("." and
// ".." included) with with_directories, else only files. ERR_FILE_CREATE
// recorded when the list cannot be made; 0 also for a missing directory.
int dir_write_listing(const char *directory, const char *list_path, int with_directories);
// Lists directory into a temporary file and returns its first name in
// name_out (size bytes). Null for an empty listing or on failure (logged).
// Free with MscCloseFile.
MscFile *MscFirstFile(const char *directory, int with_directories, char *name_out, size_t size);
// 1 with the next name, 0 at the end.
int MscNextFile(MscFile *iteration, char *name_out, size_t size);
// Closes and deletes the list file, frees the record. Null-safe.
void MscCloseFile(MscFile *iteration);
// Deletes the files of directory and, with recurse, its subdirectories after
// their contents; the directory stays. The first failure ends the work with
// its code. 0 also for a missing directory; ERR_FILE_CREATE when the list file
// cannot be made.
int dir_delete_contents(const char *directory, int recurse);
