// The user lookup, the UserInfo record, the password check and the home
// paths.
#include "core/user.h"

#include "core/authcenter.h"

#include "core/account.h"
#include "core/alias.h"
#include "core/dir_text.h"
#include "core/safe_name.h"
#include "core/server_config.h"
#include "core/store.h"
#include "core/vdomain.h"
#include "foundation/sys/err.h"
#include "foundation/sys/ipnet.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/md5.h"
#include "foundation/text/password.h"

#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <string>

namespace {

// Functions supplied by other modules; a null member means the function is not installed. Callers
// take a copy through user_directory_ops, so the mutex is not held while one of the functions
// runs.
UserDirectoryOps g_ops{};
std::mutex g_ops_mutex;

// This is 2^32 - 1 and needs the 64-bit limit fields: cut to a signed 32-bit value it would read
// as -1, which means no limit.
constexpr int64_t kDefaultLimit = 4294967295LL;

// Writing through a volatile pointer keeps the compiler from dropping the writes as useless just
// before the memory is freed or goes out of scope. It stops at the first null, so the text must be
// terminated.
void wipe(char *text) {
  if (!text) return;
  volatile char *p = text;
  while (*p) *p++ = 0;
}

// The account source chosen by USER_AUTH_TYPE.
UserInfo *ask_account_source(const char *domain, const char *user) {
  int type = server_config()->general.user_auth_type;
  if (type == CONFIG_AUTH_AUTHCENTER) {
    UserDirectoryOps ops = user_directory_ops();
    char *text = ops.authcenter_get_user ? ops.authcenter_get_user(domain, user)
                                         : authcenter_get_user(domain, user);
    if (!text) return nullptr;
    UserInfo *found = account_parse_xml(text, domain, user);
    Sys_x_Free(text);
    // The catch-all record does not get the flag, and user_check_password refuses a record without
    // it.
    if (found && found->kind == USER_KIND_ACCOUNT) found->has_account_file = 1;
    return found;
  }
  return account_load(domain, user);
}

UserInfo *ask_nodes(const char *domain, const char *user) {
  UserDirectoryOps ops = user_directory_ops();
  UserNodeHit hit;
  if (!ops.node_user_find || !ops.node_user_find(domain, user, &hit)) return nullptr;
  UserInfo *found = user_info_new();
  if (!found) return nullptr;
  // Fields the node list left empty fall back to the names that were asked for.
  const char *name = hit.user.empty() ? user : hit.user.c_str();
  if (!user_info_set(&found->domain, hit.domain.empty() ? domain : hit.domain.c_str()) ||
      !user_info_set(&found->username, name) || !user_info_set(&found->login_name, name) ||
      !user_info_set(&found->realname, name) || !user_info_set(&found->usertype, "U")) {
    user_info_free(found);
    return nullptr;
  }
  // The node that hosts the account decides what it may do; here it only
  // receives mail for it.
  found->enable = 1;
  found->enable_smtp = 1;
  found->max_mailbox_size = -1;
  found->max_mailbox_msgs = -1;
  // node_name holds 40 bytes, so a longer name is cut to 39 characters.
  snprintf(found->node_name, sizeof found->node_name, "%s", hit.node_name.c_str());
  found->on_other_node = 1;
  return found;
}

// A user that has no account here (nothing found, or only the catch-all
// record) may be hosted on another node: that record then takes its place.
UserInfo *or_node_user(UserInfo *found, const char *domain, const char *user) {
  // Takes over found and returns the record the caller owns from then on. A real account wins
  // without the nodes being asked; the catch-all record is freed only once a node's record is
  // there to replace it.
  if (found && found->kind != USER_KIND_NOBODY) return found;
  UserInfo *node = ask_nodes(domain, user);
  if (!node) return found;
  user_info_free(found);
  return node;
}

// Splits "user@domain" at its last "@".
bool split_address(const char *address, std::string *user, std::string *domain) {
  // "a@b@c" splits into "a@b" and "c"; "@c" and "a@" are refused because one half would be empty.
  const char *at = address ? strrchr(address, '@') : nullptr;
  if (!at || at == address || !at[1]) return false;
  user->assign(address, size_t(at - address));
  domain->assign(at + 1);
  return true;
}

}  // namespace

void user_set_directory_ops(const UserDirectoryOps *ops) {
  std::lock_guard<std::mutex> guard(g_ops_mutex);
  g_ops = ops ? *ops : UserDirectoryOps{};
}

UserDirectoryOps user_directory_ops() {
  std::lock_guard<std::mutex> guard(g_ops_mutex);
  return g_ops;
}

namespace {

// Every text of a record, the one list that making, copying and freeing
// a record go through (read-only fields for a const record).
template <typename Record>
auto text_fields(Record *user) {
  // A text field added to UserInfo must be listed here too: otherwise user_info_copy would leave
  // both records pointing at the same text, and user_info_free would not release it.
  return std::array{&user->domain,     &user->realname, &user->username, &user->password,
                    &user->login_name, &user->usertype, &user->bindnetwork};
}

}  // namespace

UserInfo *user_info_new() {
  auto *user = static_cast<UserInfo *>(Sys_x_Alloc(sizeof(UserInfo)));
  if (!user) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 5000, "can't alloc UserInfo");
    return nullptr;
  }
  for (char **field : text_fields(user)) {
    if (!user_info_set(field, "")) {
      log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 5001, "can't alloc UserInfo");
      user_info_free(user);
      return nullptr;
    }
  }
  // Negative is no limit, so a record whose limits are not set later is unlimited.
  user->max_mailbox_size = -1;
  user->max_mailbox_msgs = -1;
  return user;
}

bool user_info_set(char **field, const char *text) {
  // The copy is made before the old text is freed, so text may point into *field itself and a
  // failed allocation loses nothing.
  char *copy = str_dup(text ? text : "");
  if (!copy) return false;
  Sys_x_Free(*field);
  *field = copy;
  return true;
}

void user_info_free(UserInfo *user) {
  if (!user) return;
  // The password is cleared before its memory goes back to the allocator, where it could otherwise
  // be read later.
  wipe(user->password);
  for (char **field : text_fields(user)) Sys_x_Free(*field);
  Sys_x_Free(user);
}

UserInfo *user_info_new_default(const char *domain, const char *user) {
  UserInfo *record = user_info_new();
  if (!record) return nullptr;
  if (!user_info_set(&record->domain, domain) || !user_info_set(&record->realname, user) ||
      !user_info_set(&record->username, user) || !user_info_set(&record->login_name, user) ||
      !user_info_set(&record->usertype, "U")) {
    user_info_free(record);
    return nullptr;
  }
  record->enable = 1;
  record->enable_smtp = 1;
  record->max_mailbox_size = kDefaultLimit;
  record->max_mailbox_msgs = kDefaultLimit;
  record->alias_resolved = 1;
  return record;
}

UserInfo *user_lookup_by_backend(const char *domain, int mode, const char *user) {
  // Repeated here although lookup_fresh checks its own names: the halves of an alias target arrive
  // without a check.
  if (!safe_name_ok(domain) || !safe_name_ok(user)) return nullptr;
  UserInfo *found = nullptr;
  if (mode != USER_LOOKUP_NODES) found = ask_account_source(domain, user);
  if (mode == USER_LOOKUP_NODES || mode == USER_LOOKUP_ALL) found = or_node_user(found, domain, user);
  // A catch-all record counts as found, so it ends the lookup before the virtual domain map is
  // asked.
  if (found) return found;

  char *real = vdomain_map_lookup(vdomain_map(), domain);
  if (!real) return nullptr;
  // A map entry that leads back to the same domain, in any case, would only repeat the pass above.
  // The mapped name is checked as well, since it becomes part of a lookup of its own.
  if (safe_name_ok(real) && dir_text_lower(real) != dir_text_lower(domain)) {
    // Second pass under the real domain: the account source whatever the mode.
    found = ask_account_source(real, user);
    if (mode == USER_LOOKUP_NODES || mode == USER_LOOKUP_ALL) found = or_node_user(found, real, user);
  }
  Sys_x_Free(real);
  return found;
}

namespace {

// The alias list comes last, so an existing account hides an alias of the same address.
UserInfo *lookup_fresh(const char *domain, const char *user, int mode) {
  if (!safe_name_ok(domain) || !safe_name_ok(user)) return nullptr;
  if (UserInfo *found = user_lookup_by_backend(domain, mode, user)) return found;

  AliasRecord alias;
  if (!alias_list_find_address(alias_list(), user, domain, &alias)) return nullptr;
  if (alias.type == ALIAS_TYPE_ALIAS && !alias.useraccount.empty()) {
    std::string target_user, target_domain;
    if (split_address(alias.useraccount.c_str(), &target_user, &target_domain)) {
      // The target goes to the backend lookup and not back through the alias list. An alias that
      // points to another alias is therefore not followed, and two aliases naming each other
      // cannot loop.
      UserInfo *found = user_lookup_by_backend(target_domain.c_str(), mode, target_user.c_str());
      if (!found) return nullptr;
      found->alias_resolved = 1;
      found->alias_type = ALIAS_TYPE_ALIAS;
      return found;
    }
  }
  if (alias.type == ALIAS_TYPE_SUBSCRIBE || alias.type == ALIAS_TYPE_UNSUBSCRIBE ||
      alias.type == ALIAS_TYPE_DEPARTMENT) {
    // These addresses have no account behind them; the record is made up under the name asked for,
    // and alias_type tells the caller which sort of entry it was.
    UserInfo *record = user_info_new_default(domain, user);
    if (record) record->alias_type = uint32_t(alias.type);
    return record;
  }
  return nullptr;
}

// The answers of the outermost UserLookupScope of this thread (null: not
// found), by mode, domain and user as given.
struct LookupMemo {
  // The map owns its records; callers are handed other copies.
  std::map<std::string, UserInfo *> answers;
};
// One pointer per thread, so the memo needs no lock. It is null outside a scope, and user_lookup
// then asks afresh every time.
thread_local LookupMemo *t_lookup_memo = nullptr;

}  // namespace

// An inner scope finds the pointer set and leaves it alone, so the answers last until the
// outermost scope ends.
UserLookupScope::UserLookupScope() : outermost_(t_lookup_memo == nullptr) {
  if (outermost_) t_lookup_memo = new LookupMemo;
}

UserLookupScope::~UserLookupScope() {
  if (!outermost_) return;
  for (auto &answer : t_lookup_memo->answers) user_info_free(answer.second);
  delete t_lookup_memo;
  t_lookup_memo = nullptr;
}

UserInfo *user_info_copy(const UserInfo *user) {
  if (!user) return nullptr;
  auto *copy = static_cast<UserInfo *>(Sys_x_Alloc(sizeof(UserInfo)));
  if (!copy) return nullptr;
  *copy = *user;
  auto fields = text_fields(copy);
  auto texts = text_fields(user);
  // The struct assignment copied the source's pointers. They must be cleared before the first
  // user_info_set, which frees the old value of the field, and before user_info_free on failure;
  // either would free texts that the source still owns.
  for (char **field : fields) *field = nullptr;
  for (size_t i = 0; i < fields.size(); ++i) {
    // A text that is null in the source stays null in the copy.
    if (*texts[i] && !user_info_set(fields[i], *texts[i])) {
      user_info_free(copy);
      return nullptr;
    }
  }
  return copy;
}

UserInfo *user_lookup(const char *domain, const char *user, int mode) {
  LookupMemo *memo = t_lookup_memo;
  if (!memo || !domain || !user) return lookup_fresh(domain, user, mode);
  // Looking up Bob at demo.test in mode 2 gives "2\ndemo.test\nBob"; "bob" is a separate key, as
  // case is kept. The line break cannot mix up two valid names, since safe_name_ok refuses control
  // characters.
  std::string key = std::to_string(mode) + "\n" + domain + "\n" + user;
  auto known = memo->answers.find(key);
  // An entry holding null is a remembered "not found", which differs from having no entry.
  if (known != memo->answers.end()) return known->second ? user_info_copy(known->second) : nullptr;
  UserInfo *found = lookup_fresh(domain, user, mode);
  // The caller will free found, so the memo needs its own record. Storing null after a failed copy
  // would turn an existing user into "not found" for the rest of the scope.
  UserInfo *kept = user_info_copy(found);
  // A copy that could not be made is simply not kept.
  if (!found || kept) memo->answers.emplace(std::move(key), kept);
  return found;
}

UserInfo *user_lookup_by_address(const char *address, int mode) {
  std::string user, domain;
  if (!split_address(address, &user, &domain)) return nullptr;
  return user_lookup(domain.c_str(), user.c_str(), mode);
}

bool user_check_password(const UserInfo *user, const char *stored, const char *given) {
  // Records made without an account file route mail but never log in, and
  // an empty stored password matches nothing.
  if (!user || !user->has_account_file) return false;
  if (!stored || !*stored || !given) return false;
  // Tested before the account source type, so a "{md5}" password is compared here even with
  // LDAP_SIMPLE or AD. stored + 5 below skips the five characters of the prefix.
  if (str_ncompare_nocase(stored, "{md5}", 5) == 0) {
    char digest[MD5_HEX_SIZE];
    md5_hex(given, strlen(given), digest);
    bool ok = password_equal(digest, stored + 5);
    wipe(digest);
    return ok;
  }
  int type = server_config()->general.user_auth_type;
  if (type == CONFIG_AUTH_LDAP_SIMPLE || type == CONFIG_AUTH_AD)
    return auth_remote_check_password(user, given);
  char *decoded = password_decode(stored);
  if (!decoded) return false;
  // A stored text that decodes to nothing is refused, or an empty given password would match it.
  bool ok = *decoded && password_equal(decoded, given);
  wipe(decoded);
  Sys_x_Free(decoded);
  return ok;
}

bool user_check_cram_md5(const UserInfo *user, const char *challenge, const char *digest) {
  if (!user || !user->has_account_file || !challenge || !digest) return false;
  const char *stored = user->password;
  // The HMAC is keyed with the clear password, which cannot be got back from an MD5 hash.
  if (!stored || !*stored || str_ncompare_nocase(stored, "{md5}", 5) == 0) return false;
  int type = server_config()->general.user_auth_type;
  if (type == CONFIG_AUTH_LDAP_SIMPLE || type == CONFIG_AUTH_AD) return false;
  char given[MD5_HEX_SIZE] = "";
  size_t n = strlen(digest);
  // MD5_HEX_SIZE counts the final null. This check must come before the loop, which writes n
  // characters into given; the last byte stays 0 from the initialiser.
  if (n != MD5_HEX_SIZE - 1) return false;
  for (size_t i = 0; i < n; ++i)
    given[i] = char(tolower(static_cast<unsigned char>(digest[i])));
  char *clear = password_decode(stored);
  if (!clear) return false;
  char expected[MD5_HEX_SIZE] = "";
  bool ok = *clear && hmac_md5_hex(clear, challenge, expected) == 0 &&
            password_equal(expected, given);
  // Reached on a match and on a mismatch alike, so neither the clear password nor the expected
  // digest is left in memory.
  wipe(clear);
  Sys_x_Free(clear);
  wipe(expected);
  return ok;
}

bool auth_remote_check_password(const UserInfo *user, const char *given) {
  UserDirectoryOps ops = user_directory_ops();
  if (!user || !given) return false;
  // An installed function takes precedence over the built-in call.
  if (!ops.authcenter_check_password)
    return authcenter_check_password(user->domain, user->username, given);
  return ops.authcenter_check_password(user->domain, user->username, given);
}

bool user_account_expired(const UserInfo *user) {
  // The clock is cut to whole seconds and the compare is strict: with expiredtime 1000 the account
  // still works at 1000999 ms and has expired at 1001000 ms. Zero and negative values never
  // expire.
  return user && user->expiredtime > 0 && user->expiredtime < Sys_x_NowMs() / 1000;
}

bool user_bindnetwork_allows(const UserInfo *user, uint32_t ip) {
  if (!user || !user->bindnetwork || !*user->bindnetwork) return true;
  std::vector<std::string> parts = dir_text_split(user->bindnetwork, '/');
  if (parts.size() > 2) return false;
  const char *texts[2] = {parts[0].c_str(), parts.size() > 1 ? parts[1].c_str() : nullptr};
  IpNet net{};
  // A setting that cannot be read closes the account to all addresses, where an empty one leaves
  // it open.
  if (ipnet_parse(texts, int(parts.size()), &net) != 0) return false;
  return ipnet_contains(&net, ip);
}

int user_type_code(const UserInfo *user) {
  if (!user || !user->usertype || !*user->usertype) return -1;
  // Only the first letter counts, and its case matters: "Group" gives 1, "g" gives -1.
  switch (user->usertype[0]) {
    case 'U':
    case 'S':
      return 0;
    case 'G':
      return 1;
    case 'L':
      return 2;
    case 'D':
      return 3;
    default:
      return -1;
  }
}

int64_t user_max_mailbox_size(const UserInfo *user) { return user ? user->max_mailbox_size : 0; }

int user_home_path_by_name(const char *domain, const char *user, std::string *out,
                           bool trailing) {
  if (!out || !safe_name_ok(domain) || !safe_name_ok(user))
    return err_fail(ERR_USER_NOT_FOUND, "unsafe name");
  std::vector<StoreRoot> roots = store_roots();
  // Must come before the loop, which would otherwise leave path empty and report success.
  if (roots.empty()) return err_fail(ERR_MAIL_ROOT_NOT_FOUND);
  std::string tail = dir_text_lower(domain) + "/" + dir_text_lower(user);
  std::string path;
  // The first root that holds the home, else the last; with one root
  // there is nothing to choose and nothing to look at.
  for (const StoreRoot &root : roots) {
    path = root.dir + tail;
    if (roots.size() == 1 || Sys_x_IsDir(path.c_str())) break;
  }
  // Added after the directory test but before the length check, so the slash counts towards the
  // limit.
  if (trailing) path += '/';
  if (path.size() >= size_t(SYS_MAX_PATH))
    return err_fail(ERR_USER_NOT_FOUND, "path too long");
  *out = std::move(path);
  return 0;
}

int user_home_path(const UserInfo *user, std::string *out, bool trailing) {
  if (!user) return err_fail(ERR_USER_NOT_FOUND);
  return user_home_path_by_name(user->domain, user->username, out, trailing);
}

bool user_home_exists(const char *domain, const char *user) {
  std::string path;
  // A return of 0 only says that a path could be built, since a missing home still yields the one
  // under the last root; the directory test gives the answer.
  return user_home_path_by_name(domain, user, &path, false) == 0 && Sys_x_IsDir(path.c_str());
}

bool user_exists_by_address(const char *address) {
  std::string user, domain;
  // Looks at directories alone: an alias or a user hosted on another node has no home here and
  // counts as missing.
  return split_address(address, &user, &domain) && user_home_exists(domain.c_str(), user.c_str());
}

char *user_format_address(const UserInfo *user, char *buffer, size_t size) {
  if (!buffer || size == 0) return buffer;
  // A null record gives "@", and snprintf ends the text within size.
  snprintf(buffer, size, "%s@%s", user && user->username ? user->username : "",
           user && user->domain ? user->domain : "");
  return buffer;
}

char *user_address_dup(const UserInfo *user) {
  // Unlike user_format_address, a null record gives null here and not "@".
  if (!user) return nullptr;
  return str_format("%s@%s", user->username ? user->username : "",
                    user->domain ? user->domain : "");
}
