// The mail-store roots and the paths under them.
//
// The roots come from SYS_MAILDIR: "dir|number;dir;..." (an item without
// "|" has the number -1); when the setting is empty the single root is
// "<root>accounts" with the number -1. Every root text ends in '/'.
// Names from outside pass safe_name_ok before they reach a path here.
#pragma once

#include <string>
#include <vector>

struct StoreRoot {
  std::string dir;  // ends in '/'
  int number;
};

// Builds the roots from a SYS_MAILDIR text and the server root
// (`config_build_store_roots`). Items that split into nothing are skipped;
// no roots when both are empty.
std::vector<StoreRoot> store_build_roots(const char *sys_maildir, const std::string &root_dir);
// The roots of the current configuration and server root.
std::vector<StoreRoot> store_roots();
// The first root (`store_first_root`); empty when there is none.
std::string store_first_root();
// *out = first root + the lower-cased relative name ("domain" or
// "domain/user"), with a trailing '/' when trailing is set. 0;
// ERR_MAIL_ROOT_NOT_FOUND when there is no root; ERR_USER_NOT_FOUND when a
// '/'-separated part of the name fails safe_name_ok or the path would be
// longer than SYS_MAX_PATH (both recorded).
[[nodiscard]] int store_make_path(const char *name, std::string *out, bool trailing);
