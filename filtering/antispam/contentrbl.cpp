// Country-code and content white-list sets: line files read whole into a new
// set that replaces the old one under the set's mutex.
#include "filtering/antispam/contentrbl.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "core/path_root.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/str.h"

namespace {

// Keeps two process-wide string sets, each with its own mutex and the write time of the file it
// came from. Setup loads both, and refresh compares write times to decide which to load again. The
// registered-domain split asks the country-code set through contentrbl_has, so its answers depend
// on what is loaded at that moment.
struct NoCase {
  bool operator()(const std::string &a, const std::string &b) const {
    return str_compare_nocase(a.c_str(), b.c_str()) < 0;
  }
};
using Entries = std::set<std::string, NoCase>;

struct Set {
  std::mutex mutex;
  std::shared_ptr<const Entries> entries;
  int64_t file_time = 0;
};

Set g_sets[CONTENTRBL_SETS];

// Indexed by ContentRblSet, so the order must follow the enum.
const char *const kFiles[CONTENTRBL_SETS] = {"conf/countrycode.lst", "conf/crwhitelist.lst"};

constexpr size_t kLineLimit = 255;

bool read_lines(const char *path, Entries *out) {
  FILE *file = fopen(path, "rb");
  if (!file) return false;
  std::string line;
  int c;
  auto flush = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The cut comes after the CR is dropped, so a line of 255 characters plus CRLF is kept whole.
    if (line.size() > kLineLimit) line.resize(kLineLimit);
    out->insert(line);
    line.clear();
  };
  bool pending = false;
  while ((c = fgetc(file)) != EOF) {
    if (c == '\n') {
      flush();
      pending = false;
    } else {
      line.push_back(char(c));
      pending = true;
    }
  }
  // Stores a last line that has no newline; a file that ends in a newline adds no extra empty
  // entry.
  if (pending) flush();
  fclose(file);
  return true;
}

int64_t write_time(const std::string &path) {
  FileStat st{};
  return Sys_x_Stat(path.c_str(), &st) == 0 ? st.write_time_ns : 0;
}

}  // namespace

int contentrbl_load(ContentRblSet set, const char *path) {
  if (set < 0 || set >= CONTENTRBL_SETS || !path) return 1;
  auto entries = std::make_shared<Entries>();
  // Taken before the read, so an edit made during it leaves the older time on record and the next
  // refresh loads again.
  int64_t time = write_time(path);
  if (!read_lines(path, entries.get())) return 1;
  std::shared_ptr<const Entries> old;
  {
    std::lock_guard<std::mutex> guard(g_sets[set].mutex);
    old = std::exchange(g_sets[set].entries, std::move(entries));
    g_sets[set].file_time = time;
  }
  return 0;
}

bool contentrbl_has(ContentRblSet set, const char *text) {
  if (set < 0 || set >= CONTENTRBL_SETS || !text) return false;
  std::lock_guard<std::mutex> guard(g_sets[set].mutex);
  return g_sets[set].entries && g_sets[set].entries->count(text) > 0;
}

int64_t contentrbl_file_time(ContentRblSet set) {
  if (set < 0 || set >= CONTENTRBL_SETS) return 0;
  std::lock_guard<std::mutex> guard(g_sets[set].mutex);
  return g_sets[set].file_time;
}

void contentrbl_clear() {
  for (Set &s : g_sets) {
    std::lock_guard<std::mutex> guard(s.mutex);
    s.entries.reset();
    s.file_time = 0;
  }
}

int contentrbl_setup() {
  for (int i = 0; i < CONTENTRBL_SETS; ++i) {
    std::string path = path_root_get() + kFiles[i];
    (void)contentrbl_load(ContentRblSet(i), path.c_str());
  }
  return 0;
}

void contentrbl_refresh() {
  for (int i = 0; i < CONTENTRBL_SETS; ++i) {
    std::string path = path_root_get() + kFiles[i];
    int64_t now = write_time(path);
    // A time of 0 (no file) keeps the set; any other difference, an older time included, loads
    // again.
    if (now != 0 && now != contentrbl_file_time(ContentRblSet(i)))
      (void)contentrbl_load(ContentRblSet(i), path.c_str());
  }
}

std::string contentrbl_registered_domain(const std::string &host) {
  size_t last = host.rfind('.');
  if (last == std::string::npos) return "";
  if (host.find('.') == last) return host;
  // At least two dots exist here, so last is 1 or more and second is found. For x.y.shop.COM.CN,
  // last is 12, second 8 and third 3, which gives shop.COM.CN.
  size_t second = host.rfind('.', last - 1);
  std::string two = host.substr(second + 1);
  if (!contentrbl_has(CONTENTRBL_COUNTRY_CODES, two.c_str())) return two;
  // A leading dot, as in .com.cn: second - 1 would wrap round to npos and search the whole host
  // again.
  if (second == 0) return host;
  size_t third = host.rfind('.', second - 1);
  if (third == std::string::npos) return host;
  return host.substr(third + 1);
}
