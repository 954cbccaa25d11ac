// Depth-first deletion below a directory descriptor (openat / unlinkat with
// O_NOFOLLOW), so a link planted in the tree cannot redirect the deletion.
#include "foundation/sys/dir_purge.h"

#include "foundation/sys/err.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Deeper trees than this are not made by the server; past it the rest stays.
constexpr int kMaxDepth = 64;

// Empties the directory open at dfd (the descriptor stays the caller's).
// Returns 0 or the code of the first failure.
int purge_fd(int dfd, const std::string &path, int depth) {
  // closedir also closes the descriptor given to fdopendir. The duplicate is spent on that, while
  // dfd stays open for the calls relative to it below.
  int list_fd = dup(dfd);
  if (list_fd < 0) return err_fail(ERR_OPENDIR, path.c_str());
  DIR *dir = fdopendir(list_fd);
  if (!dir) {
    close(list_fd);
    return err_fail(ERR_OPENDIR, path.c_str());
  }
  // All names are collected before the first deletion, because readdir gives no firm promise about
  // entries changed during the scan. It also lets the stream close before the recursion.
  std::vector<std::string> names;
  while (dirent *e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  closedir(dir);

  int first = 0;
  for (const std::string &name : names) {
    std::string child = path + "/" + name;
    struct stat st;
    // Describes a link itself, not its target. A link to a directory thus fails S_ISDIR and is
    // unlinked like a file.
    if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      int rc = 0;
      // O_NOFOLLOW covers an entry replaced by a link after the fstatat. At depth 64 nothing is
      // opened; the removal below then succeeds only for an empty directory.
      int sub = depth < kMaxDepth
                    ? openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                    : -1;
      if (sub >= 0) {
        rc = purge_fd(sub, child, depth + 1);
        close(sub);
      }
      if (unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0) {
        // A code from inside the subdirectory is kept, as it names the cause; the failed removal
        // is only its consequence.
        if (!rc) rc = (err_set(ERR_DIR_REMOVE, child.c_str()), ERR_DIR_REMOVE);
      }
      if (rc && !first) first = rc;
    } else if (unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      err_set(ERR_FILE_REMOVE, child.c_str());
      if (!first) first = ERR_FILE_REMOVE;
    }
  }
  return first;
}

}  // namespace

int dir_purge_at(const char *base, const char *relative) {
  if (!base || !*base || !relative) return err_fail(ERR_OPENDIR, "");
  std::string path = base;
  // Opened without O_NOFOLLOW, unlike the components below, since base may be a link.
  int dfd = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno == ENOENT ? 0 : (err_set(ERR_OPENDIR, base), ERR_OPENDIR);
  std::string rest = relative;
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t end = rest.find('/', pos);
    if (end == std::string::npos) end = rest.size();
    std::string part = rest.substr(pos, end - pos);
    // Steps past the slash: for "locks/pop3" pos goes 0, 6, 11 and the loop ends. Empty and "."
    // parts are skipped, so an empty relative purges base itself.
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    path += "/" + part;
    int next = part == ".." ? -1 : openat(dfd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close can change errno. For ".." no open took place and the value means
    // nothing, hence the test of part below.
    int e = errno;
    close(dfd);
    if (next < 0) {
      if (part != ".." && e == ENOENT) return 0;
      return err_fail(ERR_OPENDIR, path.c_str());
    }
    dfd = next;
  }
  int rc = purge_fd(dfd, path, 0);
  close(dfd);
  return rc;
}

int dir_purge(const char *directory) {
  if (!directory || !*directory) return err_fail(ERR_OPENDIR, "");
  // With a trailing slash the kernel would resolve a link despite O_NOFOLLOW, so "control/" is
  // reduced to "control" first. A lone "/" is kept.
  std::string path = directory;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  int dfd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT) return 0;
    return err_fail(ERR_OPENDIR, path.c_str());
  }
  int rc = purge_fd(dfd, path, 0);
  close(dfd);
  return rc;
}
