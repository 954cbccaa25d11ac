// Directory helpers: whole-tree clear and size, listings written to a file,
// iteration over a listing held in a temporary list file, listed deletion.
//
// Working from a list file instead of a live listing lets a caller delete or
// add entries while it walks the names.
#include "foundation/sys/dir.h"

#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/temp_file.h"

#include <cstring>
#include <string>

// State of one listing walk: the open list file and its path. The path is kept because
// MscCloseFile must delete the file after closing it.
struct MscFile {
  char path[SYS_MAX_PATH];
  BufFile *file;
};

namespace {

// Adds a slash only where one is missing: "tree" and "tree/" both give "tree/a" for the name "a".
std::string join(const char *directory, const char *name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

// Every recursive walk here depends on this filter: descending into "." would not end, and ".."
// would leave the tree.
bool is_dot(const char *name) { return !strcmp(name, ".") || !strcmp(name, ".."); }

// Calls visit(name, is_dir, size) for each entry but "." and ".."; false
// when the directory cannot be listed.
template <class Visit> bool for_each_entry(const char *directory, Visit visit) {
  // One buffer serves all entries, so visit must copy a name it wants to keep. Its result is not
  // looked at: a visitor cannot stop the walk, only ignore the remaining entries.
  char name[SYS_MAX_PATH];
  FindRecord *record = Sys_x_FindFirst(directory, name, sizeof name);
  if (!record) return false;
  do {
    if (!is_dot(name)) visit(name, Sys_x_FindIsDir(record), Sys_x_FindSize(record));
  } while (Sys_x_FindNext(record, name, sizeof name));
  Sys_x_FindClose(record);
  return true;
}

// Refuses a text that does not fit instead of cutting it, since a cut name would denote another
// file. With size 5, four characters plus the terminator fit and five characters fail.
bool copy_out(const char *text, char *out, size_t size) {
  size_t n = strlen(text);
  if (!out || n >= size) return false;
  memcpy(out, text, n + 1);
  return true;
}

}  // namespace

int dir_clear_tree(const char *directory) {
  bool listed = for_each_entry(directory, [&](const char *name, bool is_dir, uint32_t) {
    std::string path = join(directory, name);
    // The subdirectory is emptied before its removal. Neither result is checked, so one entry that
    // stays does not keep its siblings from being deleted.
    if (is_dir) {
      dir_clear_tree(path.c_str());
      Sys_x_RemoveDir(path.c_str());
    } else {
      Sys_x_DeleteFile(path.c_str());
    }
  });
  if (!listed) return err_fail(ERR_FILE_OPEN, directory);
  return 0;
}

int dir_size_tree(const char *directory, int recurse, uint64_t *bytes, uint64_t *count) {
  uint64_t total = 0, files = 0;
  bool listed = for_each_entry(directory, [&](const char *name, bool is_dir, uint32_t size) {
    if (!is_dir) {
      total += size;
      ++files;
    } else if (recurse) {
      // Each level counts into its own variables, which are added only if the subtree could be
      // listed; one that could not adds nothing and the call still succeeds. With files of 3 and 5
      // bytes here, 7 in sub and 11 in sub/deep, sub reports 18 in 2 files and the top 26 in 4.
      uint64_t b = 0, c = 0;
      if (dir_size_tree(join(directory, name).c_str(), 1, &b, &c) == 0) {
        total += b;
        files += c;
      }
    }
  });
  if (!listed) return err_fail(ERR_FILE_OPEN, directory);
  // Reached only after a successful listing, so on failure the caller's values stay as they were.
  // Either pointer may be null.
  if (bytes) *bytes = total;
  if (count) *count = files;
  return 0;
}

int dir_write_listing(const char *directory, const char *list_path, int with_directories) {
  BufFile *list = Sys_x_OpenWrite(list_path, 0, 0);
  if (!list) return err_fail(ERR_FILE_CREATE, list_path);
  char name[SYS_MAX_PATH];
  FindRecord *record = Sys_x_FindFirst(directory, name, sizeof name);
  bool ok = true;
  // No record means nothing to list: the list file stays as opened and the call succeeds. The loop
  // bypasses for_each_entry, so the dot entries are written too when directories are wanted.
  if (record) {
    do {
      if (with_directories || !Sys_x_FindIsDir(record))
        ok = Sys_x_Printf(list, "%s\r\n", name) > 0 && ok;
    } while (Sys_x_FindNext(record, name, sizeof name));
    Sys_x_FindClose(record);
  }
  // Flushed before the close so that a failed write of buffered lines still shows in the result.
  // The flush stands left of && and so runs even after a failed line.
  ok = Sys_x_FlushWriteBuffer(list) && ok;
  Sys_x_Close(list);
  // A list cut short would hide entries from its reader.
  if (!ok) return err_fail(ERR_FILE_CREATE, list_path);
  return 0;
}

MscFile *MscFirstFile(const char *directory, int with_directories, char *name_out, size_t size) {
  char list_path[SYS_MAX_PATH];
  if (!temp_file_path(list_path, sizeof list_path) ||
      dir_write_listing(directory, list_path, with_directories) != 0) {
    Sys_x_DeleteFile(list_path);
    log_module(LOG_MOD_SYSTEM, 0, LOG_MESSAGE, 96001, "(MscFirstFile)can't get file list");
    return nullptr;
  }
  BufFile *list = Sys_x_OpenRead(list_path);
  if (!list) {
    Sys_x_DeleteFile(list_path);
    log_module(LOG_MOD_SYSTEM, 0, LOG_MESSAGE, 96001,
               "(MscFirstFile)can't open temp file for file list");
    return nullptr;
  }
  char line[SYS_MAX_PATH];
  // An empty listing ends here, on the first read, and returns null without a log entry. From this
  // point until the record takes them over, each failing exit has to close and delete the list
  // itself.
  if (!file_read_line(list, line, sizeof line) || !copy_out(line, name_out, size)) {
    Sys_x_Close(list);
    Sys_x_DeleteFile(list_path);
    return nullptr;
  }
  auto *iteration = static_cast<MscFile *>(Sys_x_Alloc(sizeof(MscFile)));
  if (!iteration) {
    Sys_x_Close(list);
    Sys_x_DeleteFile(list_path);
    return nullptr;
  }
  // Both arrays have SYS_MAX_PATH bytes, so the whole buffer is copied. The record now owns the
  // open file and the path, and MscCloseFile gives up both.
  memcpy(iteration->path, list_path, sizeof list_path);
  iteration->file = list;
  return iteration;
}

int MscNextFile(MscFile *iteration, char *name_out, size_t size) {
  if (!iteration) return 0;
  char line[SYS_MAX_PATH];
  // The line is consumed before its length is checked. A name too long for name_out therefore also
  // returns 0, which a caller cannot tell from the end of the list.
  if (!file_read_line(iteration->file, line, sizeof line)) return 0;
  return copy_out(line, name_out, size) ? 1 : 0;
}

void MscCloseFile(MscFile *iteration) {
  if (!iteration) return;
  Sys_x_Close(iteration->file);
  Sys_x_DeleteFile(iteration->path);
  Sys_x_Free(iteration);
}

// Works in two passes: the listing is written to a temporary file first, and the entries of this
// level are deleted from that file afterwards. Each recursion level has a list of its own, and the
// lists of its parents stay open meanwhile.
int dir_delete_contents(const char *directory, int recurse) {
  char list_path[SYS_MAX_PATH];
  if (!temp_file_path(list_path, sizeof list_path))
    return err_fail(ERR_FILE_CREATE, directory);
  BufFile *list = Sys_x_OpenWrite(list_path, 0, 1);
  if (!list) return err_fail(ERR_FILE_CREATE, list_path);
  int rc = 0;
  for_each_entry(directory, [&](const char *name, bool is_dir, uint32_t) {
    if (rc != 0) return;
    if (!is_dir) {
      // The first character tells the second pass how to delete: file "a" becomes "fa", directory
      // "sub" becomes "dsub".
      Sys_x_Printf(list, "f%s\n", name);
    } else if (recurse) {
      // The contents go during the first pass, so the directory is already empty when its "d" line
      // is read. After a failure no line is written and the entries that follow are skipped.
      rc = dir_delete_contents(join(directory, name).c_str(), 1);
      if (rc == 0) Sys_x_Printf(list, "d%s\n", name);
    }
  });
  Sys_x_Close(list);
  // A failure in a subdirectory skips this pass, so the files listed at this level stay.
  if (rc == 0) {
    list = Sys_x_OpenRead(list_path);
    // Room for the tag, a name of SYS_MAX_PATH - 1 characters, a line end and the terminator.
    char line[SYS_MAX_PATH + 2];
    while (rc == 0 && list && file_read_line(list, line, sizeof line)) {
      std::string path = join(directory, line + 1);
      if (line[0] == 'f') rc = Sys_x_DeleteFile(path.c_str());
      else if (line[0] == 'd') rc = Sys_x_RemoveDir(path.c_str());
    }
    Sys_x_Close(list);
  }
  Sys_x_DeleteFile(list_path);
  return rc;
}
