// Delivery of a message file into a Maildir ("<home>Maildir/" with "tmp",
// "new" and one directory per folder) through its tmp directory.
//
// The file is written and synced in tmp, then renamed into "new" or the
// folder and the target directory synced, so a message is either wholly in
// place or still in tmp after a crash. The directory sync is shared with
// other deliveries into the same directory at the same moment
// (dirsync_shared).
#pragma once

#include <string>

struct BufFile;

// A new unique file path in the tmp directory of maildir (the Maildir path,
// with or without a trailing '/'). 0 or ERR_FILE_CREATE (recorded).
[[nodiscard]] int maildir_tmp_name(const char *maildir, std::string *out);

// Moves the file at path, which must lie in a ".../Maildir/tmp/" directory,
// into the folder directory of that Maildir when folder is given, safe and
// existing, else into "new". *out_folder (when given) receives "new" or the
// folder. 0; ERR_MAILDIR_SUBPATH (recorded) for a path outside a Maildir's
// tmp, nothing moved; ERR_FILE_MOVE (recorded).
[[nodiscard]] int maildir_move_from_tmp(const char *path, const char *folder,
                                        std::string *out_folder);

// The rename of maildir_move_from_tmp without the sync: *target_dir gets
// the directory the file now lies in, which the caller must sync
// (dirsync_shared) before anyone is told the message is stored. Same codes.
[[nodiscard]] int maildir_rename_from_tmp(const char *path, const char *folder,
                                          std::string *out_folder, std::string *target_dir);

// maildir_rename_from_tmp for an unnamed file (Sys_x_OpenUnnamed in the
// Maildir's tmp) that is written and synced: it is linked as name (a plain
// file name) into the folder directory of maildir when folder is given,
// safe and existing, else into "new". The caller syncs *target_dir. 0;
// ERR_MAILDIR_SUBPATH for a name that is not a plain file name; ERR_FILE_MOVE
// (recorded), also when name exists there, the file still unnamed.
[[nodiscard]] int maildir_link_unnamed(BufFile *file, const char *maildir, const char *name,
                                       const char *folder, std::string *out_folder,
                                       std::string *target_dir);

// Copies source into maildir's tmp directory (under name when given and
// safe, else a unique name), deleting the source afterwards when move is
// set, then maildir_move_from_tmp into folder or "new". On failure the tmp
// copy is removed (with move: put back in the source's place, so the
// message is never lost) and the code returned (ERR_FILE_* or
// ERR_MAILDIR_SUBPATH).
[[nodiscard]] int maildir_deliver_tmp(const char *source, const char *maildir, const char *name,
                                      bool move, const char *folder, std::string *out_folder);
