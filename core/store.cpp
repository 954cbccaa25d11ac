// Mail-store roots from SYS_MAILDIR and the paths under the first one.
#include "core/store.h"

#include "core/dir_text.h"
#include "core/safe_name.h"
#include "core/server.h"
#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x_file.h"

#include <cctype>
#include <cstdlib>

namespace {

// Cuts only spaces and tabs; a text made of nothing else becomes "", which the caller drops as an
// empty item.
std::string trimmed(const std::string &text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::vector<StoreRoot> store_build_roots(const char *sys_maildir, const std::string &root_dir) {
  std::vector<StoreRoot> roots;
  for (const std::string &item : dir_text_split(sys_maildir ? sys_maildir : "", ';')) {
    size_t bar = item.find('|');
    // Without a bar, bar is npos and substr takes the whole item.
    std::string dir = trimmed(item.substr(0, bar));
    if (dir.empty()) continue;
    // -1 means there was no bar at all; a bar with no digits after it, as in "/a|", gives 0 from
    // atoi.
    int number = bar == std::string::npos ? -1 : atoi(item.c_str() + bar + 1);
    if (dir.back() != '/') dir += '/';
    roots.push_back({dir, number});
  }
  // Tested after the loop, so a setting like "|12", whose items are all dropped, also falls back.
  // root_dir must bring its own final '/'.
  if (roots.empty() && !root_dir.empty()) roots.push_back({root_dir + "accounts/", -1});
  return roots;
}

std::vector<StoreRoot> store_roots() {
  return store_build_roots(server_config()->general.maildir.c_str(), server_root_dir());
}

std::string store_first_root() {
  std::vector<StoreRoot> roots = store_roots();
  return roots.empty() ? std::string() : roots.front().dir;
}

int store_make_path(const char *name, std::string *out, bool trailing) {
  if (!out) return err_fail(ERR_USER_NOT_FOUND);
  std::string root = store_first_root();
  if (root.empty())
    return err_fail(ERR_MAIL_ROOT_NOT_FOUND);
  std::string relative = name ? name : "";
  // Every part of the name must be a safe name on its own.
  for (const std::string &part : dir_text_split(relative, '/')) {
    if (!safe_name_ok(part.c_str()))
      return err_fail(ERR_USER_NOT_FOUND, "unsafe name");
  }
  // tolower needs the cast, since a negative char is outside its range.
  for (char &c : relative) c = char(tolower(static_cast<unsigned char>(c)));
  std::string path = root + relative;
  if (trailing) path += '/';
  // Using >= keeps one byte for the final null. *out is assigned only past this check, so a
  // failure leaves it unchanged.
  if (path.size() >= size_t(SYS_MAX_PATH))
    return err_fail(ERR_USER_NOT_FOUND, "path too long");
  *out = std::move(path);
  return 0;
}
