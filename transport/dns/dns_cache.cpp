// The DNS cache files: set-up of the tree, entry paths, reading, writing and
// the freshness check.
//
// Writes go to a temporary file in the entry's bucket (a name with "#",
// which no host name holds) that is renamed over the entry, under the
// entry's exclusive named lock; readers take the shared lock. The cache is
// only a shortcut, so nothing is fsynced: a lost or damaged entry makes the
// next look-up ask the servers again.
#include "transport/dns/dns_cache.h"

#include "core/path_root.h"
#include "foundation/sys/err.h"
#include "foundation/sys/namedlock.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "transport/dns/dns.h"
#include "transport/dns/dns_cache_private.h"
#include "transport/dns/dns_private.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr int kLockWait = 30;
// A larger file is not read at all and ends up as a format error.
constexpr int64_t kMaxEntry = 64 * 1024;

// Guards g_root and g_buckets, which dns_cache_init_at sets together. It is not recursive, so a
// function holding it must not call the accessors below.
std::mutex g_lock;
std::string g_root;  // server root, ending in '/'
int g_buckets = 0;

// Every type other than A shares the "mx" tree.
const char *type_word(int type) { return type == DNS_TYPE_A ? "a" : "mx"; }

bool make_dir(const std::string &path) {
  return Sys_x_IsDir(path.c_str()) || Sys_x_MakeDir(path.c_str()) == 0;
}

// A held named lock, ended when the owner goes.
struct Hold {
  char *handle = nullptr;
  bool shared = false;
  // The release must match the way the lock was taken, hence the shared flag. A null handle means
  // the lock was never obtained and nothing is released.
  ~Hold() {
    if (!handle) return;
    if (shared) (void)namedlock_unlock_shared(handle, kLockWait);
    else (void)namedlock_unlock(handle, kLockWait);
  }
};

int take(Hold *hold, const char *path, bool shared) {
  std::string name = dns_cache_lock_name(path);
  hold->shared = shared;
  hold->handle = shared ? namedlock_lock_shared(name.c_str(), kLockWait)
                        : namedlock_lock(name.c_str(), kLockWait);
  if (hold->handle) return 0;
  // Passes on the error that the lock call recorded, or reports a timeout if it recorded none, so
  // a failure never comes back as 0.
  int rc = err_get();
  return rc ? rc : err_fail(ERR_TIMEOUT, "dns cache lock");
}

// Reads an entry: TTL line and answer line. 0, ERR_FILE_OPEN or
// ERR_DNS_CACHE_FORMAT.
int read_entry(const char *path, uint32_t *ttl_out, std::string *text_out) {
  BufFile *file = Sys_x_OpenRead(path);
  if (!file) return err_fail(ERR_FILE_OPEN, path);
  int64_t size = Sys_x_FileSize(file);
  std::string body;
  if (size > 0 && size <= kMaxEntry) {
    body.resize(size_t(size));
    // A short read empties the body, which then fails the newline test below and is reported as a
    // damaged entry.
    if (Sys_x_Read(file, body.data(), int(size)) != int(size)) body.clear();
  }
  (void)Sys_x_Close(file);
  size_t first = body.find('\n');
  // The TTL line must have 1 to 10 digits, which also keeps the sum in 64 bits from overflowing.
  if (first == std::string::npos || first == 0 || first > 10) return err_fail(ERR_DNS_CACHE_FORMAT, path);
  uint64_t ttl = 0;
  for (size_t i = 0; i < first; ++i) {
    if (!isdigit(static_cast<unsigned char>(body[i]))) return err_fail(ERR_DNS_CACHE_FORMAT, path);
    ttl = ttl * 10 + uint64_t(body[i] - '0');
  }
  size_t second = body.find('\n', first + 1);
  if (second == std::string::npos || second == first + 1) return err_fail(ERR_DNS_CACHE_FORMAT, path);
  *ttl_out = ttl > DNS_TTL_MAX ? DNS_TTL_MAX : uint32_t(ttl);
  if (text_out) *text_out = body.substr(first + 1, second - first - 1);
  return 0;
}

// Freshness of the entry at path (the lock held): 0, ERR_DNS_CACHE_EXPIRED,
// ERR_DNS_CACHE_FORMAT, ERR_FILE_OPEN or the stat error.
int check_locked(const char *path, std::string *text_out) {
  FileStat st;
  if (int rc = Sys_x_Stat(path, &st)) return rc;
  uint32_t ttl = 0;
  if (int rc = read_entry(path, &ttl, text_out)) return rc;
  // The age counts from the file's write time: written at 1000 with a TTL of 300, an entry is good
  // up to 1300 and expired at 1301. The text is already filled in by then, so callers must go by
  // the return code.
  if (dns_now() > st.write_time + int64_t(ttl)) return err_fail(ERR_DNS_CACHE_EXPIRED, path);
  return 0;
}

}  // namespace

// Lock names are relative to the server root: with root "/srv/", "/srv/dnscache/a/7/x.test" locks
// "dnscache/a/7/x.test". A path outside the root is used whole.
std::string dns_cache_lock_name(const char *path) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_root.empty() && strncmp(path, g_root.c_str(), g_root.size()) == 0)
    return path + g_root.size();
  return path;
}

// An empty result means that the cache has not been set up.
std::string dns_cache_dir() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_root.empty() ? std::string() : g_root + "dnscache/";
}

// Gives the smallest prime not below size, with sizes up to 3 returned as they are. For 8, the
// even 8 is skipped, 9 is divisible by 3, 10 is even and 11 is returned.
int dns_cache_bucket_count(int size) {
  if (size <= 3) return size;
  for (int n = size;; ++n) {
    if (n % 2 == 0) continue;
    bool prime = true;
    for (int d = 3; d * d <= n; d += 2)
      if (n % d == 0) {
        prime = false;
        break;
      }
    if (prime) return n;
  }
}

int dns_cache_buckets() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_buckets;
}

int dns_cache_init_at(const char *root, int size) {
  std::string base = root ? root : "";
  if (base.empty()) return err_fail(ERR_DIR_CREATE, "no server root");
  if (base.back() != '/') base += '/';
  int count = dns_cache_bucket_count(size < 1 ? 1 : size);
  std::string dir = base + "dnscache/";
  if (!make_dir(dir)) return err_get();
  for (const char *word : {"a", "mx"})
    if (!make_dir(dir + word)) return err_get();
  for (const char *word : {"mx", "a"}) {
    for (int i = 0; i < count; ++i)
      if (!make_dir(dir + word + "/" + std::to_string(i))) return err_get();
  }
  // The root and the count are published only once every directory exists, so a failed set-up
  // leaves the previous values in force.
  std::lock_guard<std::mutex> hold(g_lock);
  g_root = base;
  g_buckets = count;
  return 0;
}

int dns_cache_init(int size) { return dns_cache_init_at(path_root_get().c_str(), size); }

int dns_cache_setup() { return dns_cache_init(DNS_CACHE_SIZE); }

// The name is validated before it becomes part of a path, which keeps "/" and "#" out of it. Case
// and a final dot are removed, so "X.Test." and "x.test" share one entry.
int dns_cache_entry_path(const char *name, const char *word, char *buffer, size_t size) {
  if (!dns_name_valid(name)) return err_fail(ERR_DNS_NAME_RECORD, name);
  std::string lower(name);
  if (lower.back() == '.') lower.pop_back();
  for (char &c : lower) c = char(tolower(static_cast<unsigned char>(c)));
  std::string dir = dns_cache_dir();
  int buckets = dns_cache_buckets();
  if (dir.empty() || buckets < 1) return err_fail(ERR_FILE_CREATE, "dns cache not set up");
  // The bucket depends on the bucket count, so after a set-up with a different count, entries are
  // looked for elsewhere and older files may no longer be found.
  uint32_t bucket = hash_djb2(lower.data(), lower.size(), 5381) % uint32_t(buckets);
  int n = snprintf(buffer, size, "%s%s/%u/%s", dir.c_str(), word, bucket, lower.c_str());
  // snprintf returns the length it needed, so a value of size or more means the path was cut off.
  if (n < 0 || size_t(n) >= size) return err_fail(ERR_FILE_CREATE, name);
  return 0;
}

int dns_cache_get(int type, const char *name, char **text_out) {
  *text_out = nullptr;
  char path[SYS_MAX_PATH];
  if (int rc = dns_cache_entry_path(name, type_word(type), path, sizeof path)) return rc;
  Hold hold;
  if (int rc = take(&hold, path, true)) return rc;
  std::string text;
  if (int rc = check_locked(path, &text)) return rc;
  *text_out = static_cast<char *>(Sys_x_Alloc(text.size() + 1));
  if (!*text_out) return err_fail(ERR_MEMORY, path);
  memcpy(*text_out, text.data(), text.size());
  return 0;
}

int dns_cache_put(int type, const char *name, const char *text, uint32_t ttl) {
  char path[SYS_MAX_PATH];
  if (int rc = dns_cache_entry_path(name, type_word(type), path, sizeof path)) return rc;
  // The text becomes one line of the file.
  if (!text || !*text || strpbrk(text, "\r\n")) return err_fail(ERR_FILE_CREATE, name);
  if (ttl > DNS_TTL_MAX) ttl = DNS_TTL_MAX;
  // One fixed temporary name per entry is enough, because the exclusive lock taken next admits a
  // single writer at a time.
  std::string temp = std::string(path) + "#tmp";
  Hold hold;
  if (int rc = take(&hold, path, false)) return rc;
  BufFile *file = Sys_x_OpenWrite(temp.c_str(), 0, 1);
  if (!file) return err_fail(ERR_FILE_CREATE, temp.c_str());
  bool ok = Sys_x_Printf(file, "%lu\n%s\n", static_cast<unsigned long>(ttl), text) > 0;
  // The call stands to the left of "&& ok" so that flush and close run even after an earlier
  // failure; otherwise the file would stay open. Flush reports success as non-zero, close as 0.
  ok = Sys_x_FlushWriteBuffer(file) != 0 && ok;
  ok = Sys_x_Close(file) == 0 && ok;
  // After a failed write the move is not attempted, so an existing entry is kept and only the
  // temporary file is removed.
  if (!ok || Sys_x_MoveFile(temp.c_str(), path) != 0) {
    (void)Sys_x_DeleteFile(temp.c_str());
    return err_fail(ERR_FILE_CREATE, path);
  }
  return 0;
}

int dns_cache_check_entry(const char *path, bool delete_stale) {
  Hold hold;
  if (int rc = take(&hold, path, true)) return rc;
  int rc = check_locked(path, nullptr);
  // Only expired or malformed entries are removed; after a failed stat or open the path is left
  // alone. The result is that of the check, whether or not the deletion worked.
  if ((rc == ERR_DNS_CACHE_EXPIRED || rc == ERR_DNS_CACHE_FORMAT) && delete_stale)
    (void)Sys_x_DeleteFile(path);
  return rc;
}
