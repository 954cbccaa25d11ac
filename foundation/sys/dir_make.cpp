// Making working directories under a root without following links.
#include "foundation/sys/dir_make.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/sys/err.h"

namespace {

// The component's text for the error: "<path> (<why>)".
int refuse(const std::string &path, const char *why) {
  return err_fail(ERR_DIR_CREATE, (path + " (" + why + ")").c_str());
}

const char *why_not_opened(int error) {
  switch (error) {
    case ELOOP: return "a symbolic link";
    case ENOTDIR: return "not a directory";
    case EACCES: return "not accessible";
    default: return "cannot be opened";
  }
}

}  // namespace

int dir_make_at(const char *base, const char *relative) {
  if (!base || !*base || !relative) return err_fail(ERR_DIR_CREATE, "no directory");
  std::string path = base;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  int dfd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return refuse(path, why_not_opened(errno));
  std::string rest = relative;
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t end = rest.find('/', pos);
    if (end == std::string::npos) end = rest.size();
    std::string part = rest.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    path += "/" + part;
    if (part == "..") {
      close(dfd);
      return refuse(path, "leaves its parent");
    }
    if (mkdirat(dfd, part.c_str(), 0750) != 0 && errno != EEXIST) {
      int error = errno;
      close(dfd);
      return refuse(path, error == EACCES || error == EROFS ? "not writable" : "cannot be made");
    }
    struct stat st;
    bool link = fstatat(dfd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    int next = link ? -1 : openat(dfd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = link ? ELOOP : errno;
    close(dfd);
    if (next < 0) return refuse(path, why_not_opened(error));
    dfd = next;
  }
  // Set-up writes into what it made: a directory it may not write into
  // fails here, with its name, not later with a file's.
  bool writable = faccessat(dfd, ".", W_OK | X_OK, AT_EACCESS) == 0;
  close(dfd);
  return writable ? 0 : refuse(path, "not writable");
}
