// Maildir delivery through the tmp directory.
#include "core/maildir.h"

#include "core/safe_name.h"
#include "foundation/sys/dirsync.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/sys_x_file.h"

#include <cstring>

namespace {

constexpr const char *kTmpPart = "Maildir/tmp/";

std::string without_slash(const char *path) {
  std::string text = path ? path : "";
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The path of name in "new" or in folder (when given, safe and existing) of
// the Maildir path maildir (ending in '/'); *out_folder (optional) gets
// "new" or the folder, *target_dir the directory.
std::string target_path(const std::string &maildir, const char *folder, const char *name,
                        std::string *out_folder, std::string *target_dir) {
  std::string target_name = "new";
  if (folder && *folder && safe_name_ok(folder) && Sys_x_IsDir((maildir + folder).c_str()))
    target_name = folder;
  if (out_folder) *out_folder = target_name;
  *target_dir = maildir + target_name;
  return *target_dir + "/" + name;
}

}  // namespace

int maildir_tmp_name(const char *maildir, std::string *out) {
  std::string tmp = without_slash(maildir) + "/tmp";
  char buffer[SYS_MAX_PATH];
  if (int rc = file_unique_name(tmp.c_str(), buffer, sizeof buffer, 0)) return rc;
  *out = buffer;
  return 0;
}

int maildir_rename_from_tmp(const char *path, const char *folder, std::string *out_folder,
                            std::string *target_dir) {
  const char *found = path ? strstr(path, kTmpPart) : nullptr;
  // The file itself must sit directly in tmp.
  if (!found || !found[strlen(kTmpPart)] || strchr(found + strlen(kTmpPart), '/')) {
    err_set(ERR_MAILDIR_SUBPATH, path ? path : "");
    return ERR_MAILDIR_SUBPATH;
  }
  std::string maildir(path, size_t(found - path) + strlen("Maildir/"));
  const char *name = found + strlen(kTmpPart);
  std::string target = target_path(maildir, folder, name, out_folder, target_dir);
  return Sys_x_MoveFile(path, target.c_str());
}

int maildir_link_unnamed(BufFile *file, const char *maildir, const char *name, const char *folder,
                         std::string *out_folder, std::string *target_dir) {
  if (!file || !name || !safe_name_ok(name)) {
    err_set(ERR_MAILDIR_SUBPATH, name ? name : "");
    return ERR_MAILDIR_SUBPATH;
  }
  std::string target = target_path(without_slash(maildir) + "/", folder, name, out_folder, target_dir);
  return Sys_x_LinkUnnamed(file, target.c_str());
}

int maildir_move_from_tmp(const char *path, const char *folder, std::string *out_folder) {
  std::string target_dir;
  if (int rc = maildir_rename_from_tmp(path, folder, out_folder, &target_dir)) return rc;
  // The rename is the commit: make it durable before anyone is told.
  return dirsync_shared(target_dir.c_str());
}

int maildir_deliver_tmp(const char *source, const char *maildir, const char *name, bool move,
                        const char *folder, std::string *out_folder) {
  std::string tmp_path;
  if (name && *name) {
    if (!safe_name_ok(name)) {
      err_set(ERR_MAILDIR_SUBPATH, name);
      return ERR_MAILDIR_SUBPATH;
    }
    tmp_path = without_slash(maildir) + "/tmp/" + name;
  } else if (int rc = maildir_tmp_name(maildir, &tmp_path)) {
    return rc;
  }
  // file_copy appends: a stale file of that name must not be kept.
  if (Sys_x_FileExists(tmp_path.c_str())) (void)Sys_x_DeleteFile(tmp_path.c_str());
  if (int rc = file_move_by_copy(source, tmp_path.c_str(), move ? 1 : 0)) {
    if (Sys_x_FileExists(tmp_path.c_str())) (void)Sys_x_DeleteFile(tmp_path.c_str());
    return rc;
  }
  if (int rc = maildir_move_from_tmp(tmp_path.c_str(), folder, out_folder)) {
    // With move the source is gone: the tmp copy is the only one left, so
    // it goes back to the source's place instead of being deleted.
    bool kept = move && Sys_x_MoveFile(tmp_path.c_str(), source) == 0;
    if (!kept && !move && Sys_x_FileExists(tmp_path.c_str()))
      (void)Sys_x_DeleteFile(tmp_path.c_str());
    err_set(rc);
    return rc;
  }
  return 0;
}
