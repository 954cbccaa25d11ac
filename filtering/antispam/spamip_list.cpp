// The learned spam IP list: records in insertion order with a set for the
// look-ups, loaded from and saved to conf/spamiplist.xml.
#include "filtering/antispam/spamip_list.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/text/str.h"
#include "foundation/text/xml.h"

struct SpamIpList {
  // Guards records and index; held only for in-memory work.
  std::shared_mutex mutex;
  std::vector<uint32_t> records;
  std::unordered_set<uint32_t> index;
  // One save at a time; also guards path and file_time.
  std::mutex save_mutex;
  std::string path;
  // Nanosecond write time of the file as last read or written; 0 when it
  // could not be read.
  int64_t file_time = 0;
};

namespace {

constexpr uint32_t kInvalid = 0xFFFFFFFFu;

uint32_t parse_ip(const char *text) {
  if (!text || !*text) return kInvalid;
  return Sys_x_InetAddr(text);
}

int64_t file_time_of(const std::string &path) {
  FileStat st{};
  return Sys_x_Stat(path.c_str(), &st) == 0 ? st.write_time_ns : 0;
}

// The addresses of a parsed document, each once, in file order.
std::vector<uint32_t> addresses_of(const XmlElement *root) {
  std::vector<uint32_t> out;
  if (!root || str_ncompare_nocase(xml_element_name(root), "spamiplist", 10) != 0) return out;
  std::unordered_set<uint32_t> seen;
  for (const XmlElement *e = xml_element_first_child(root); e; e = xml_element_next(e)) {
    if (str_ncompare_nocase(xml_element_name(e), "ip", 2) != 0) continue;
    char *text = xml_element_text(e);
    if (!text) continue;
    char *slash = strchr(text, '/');
    if (slash) *slash = '\0';
    uint32_t ip = parse_ip(text);
    Sys_x_Free(text);
    if (ip != kInvalid && seen.insert(ip).second) out.push_back(ip);
  }
  return out;
}

// Replaces the records; the caller holds save_mutex.
int load_locked(SpamIpList *list) {
  int64_t time = file_time_of(list->path);
  char *text = file_read_all(list->path.c_str());
  if (!text) {
    list->file_time = 0;
    return 0;
  }
  char *error = nullptr;
  XmlDoc *doc = xml_doc_parse(text, &error);
  Sys_x_Free(text);
  if (!doc) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 890, "Error in SpamIP List file(%s): %s",
               list->path.c_str(), error ? error : "");
    Sys_x_Free(error);
    return 1;
  }
  std::vector<uint32_t> records = addresses_of(xml_doc_root(doc));
  xml_doc_free(doc);
  {
    std::unique_lock<std::shared_mutex> lock(list->mutex);
    list->records = std::move(records);
    list->index = std::unordered_set<uint32_t>(list->records.begin(), list->records.end());
  }
  list->file_time = time;
  return 0;
}

std::string document_text(SpamIpList *list) {
  std::string text = "<?xml encoding=\"UTF-8\"?>\r\n<spamiplist>\r\n";
  std::shared_lock<std::shared_mutex> lock(list->mutex);
  char dotted[SYS_ADDR_TEXT_SIZE];
  for (uint32_t ip : list->records) {
    text += "<ip>";
    text += Sys_x_IpToText(ip, dotted);
    text += "</ip>\r\n";
  }
  text += "</spamiplist>";
  return text;
}

// Runs change with the number of a dotted address; ERR_PEER_ADDRESS for
// null or invalid text.
int with_text_ip(SpamIpList *list, const char *text, bool save,
                 int (*change)(SpamIpList *, uint32_t, bool)) {
  uint32_t ip = parse_ip(text);
  if (ip == kInvalid) {
    err_set(ERR_PEER_ADDRESS, text ? text : "");
    return ERR_PEER_ADDRESS;
  }
  return change(list, ip, save);
}

std::string directory_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

SpamIpList *spamip_list_new() { return new (std::nothrow) SpamIpList; }

void spamip_list_free(SpamIpList *list) { delete list; }

SpamIpList *spamip_list_global() {
  static SpamIpList *list = new SpamIpList;
  return list;
}

int spamip_list_load(SpamIpList *list, const char *path) {
  if (!path) return 0;
  std::lock_guard<std::mutex> lock(list->save_mutex);
  list->path = path;
  return load_locked(list);
}

int spamip_list_refresh(SpamIpList *list) {
  std::lock_guard<std::mutex> lock(list->save_mutex);
  if (list->path.empty()) return 0;
  if (!Sys_x_FileExists(list->path.c_str())) {
    if (list->file_time == 0) return 0;
    spamip_clear(list);
    list->file_time = 0;
    return 1;
  }
  if (file_time_of(list->path) == list->file_time) return 0;
  int rc = load_locked(list);
  return rc != 0 ? rc : 1;
}

// The new list is written beside the old one, synced, renamed over it and
// the directory synced: a crash leaves the old list or the new one, never
// a part. Saves run one at a time, each writing the list as it is when its
// turn comes, so a later save never loses to an earlier one.
int spamip_list_save(SpamIpList *list) {
  std::lock_guard<std::mutex> lock(list->save_mutex);
  if (list->path.empty()) {
    err_set(ERR_FILE_CREATE, "spam IP list has no path");
    return ERR_FILE_CREATE;
  }
  std::string text = document_text(list);
  std::string temp = list->path + ".tmp";
  BufFile *file = Sys_x_OpenWrite(temp.c_str(), 0, 1);
  if (!file) {
    err_set(ERR_FILE_CREATE, temp.c_str());
    return ERR_FILE_CREATE;
  }
  int rc = Sys_x_Write(file, text.data(), int(text.size())) == int(text.size()) ? 0 : ERR_FILE_WRITE;
  if (rc == 0) rc = Sys_x_Flush(file);
  if (Sys_x_Close(file) != 0 && rc == 0) rc = ERR_FILE_WRITE;
  if (rc == 0) rc = Sys_x_MoveFile(temp.c_str(), list->path.c_str());
  if (rc == 0) rc = Sys_x_SyncDir(directory_of(list->path).c_str());
  if (rc != 0) {
    (void)Sys_x_DeleteFile(temp.c_str());
    err_set(rc, list->path.c_str());
    return rc;
  }
  // Our own write is no change for the refresh.
  list->file_time = file_time_of(list->path);
  return 0;
}

bool spamip_contains(SpamIpList *list, uint32_t ip) {
  std::shared_lock<std::shared_mutex> lock(list->mutex);
  return list->index.count(ip) != 0;
}

bool spamip_contains_text(SpamIpList *list, const char *text) {
  uint32_t ip = parse_ip(text);
  return ip != kInvalid && spamip_contains(list, ip);
}

int spamip_add(SpamIpList *list, uint32_t ip, bool save) {
  {
    std::unique_lock<std::shared_mutex> lock(list->mutex);
    if (!list->index.insert(ip).second) return 0;
    list->records.push_back(ip);
  }
  return save ? spamip_list_save(list) : 0;
}

int spamip_add_text(SpamIpList *list, const char *text, bool save) {
  return with_text_ip(list, text, save, spamip_add);
}

int spamip_remove(SpamIpList *list, uint32_t ip, bool save) {
  {
    std::unique_lock<std::shared_mutex> lock(list->mutex);
    if (list->index.erase(ip) == 0) return 0;
    std::erase(list->records, ip);
  }
  return save ? spamip_list_save(list) : 0;
}

int spamip_remove_text(SpamIpList *list, const char *text, bool save) {
  return with_text_ip(list, text, save, spamip_remove);
}

void spamip_clear(SpamIpList *list) {
  std::unique_lock<std::shared_mutex> lock(list->mutex);
  list->records.clear();
  list->index.clear();
}

int spamip_count(SpamIpList *list) {
  std::shared_lock<std::shared_mutex> lock(list->mutex);
  return int(list->records.size());
}

char *spamip_list_page(SpamIpList *list, int start, int *count, int *total) {
  int wanted = count ? *count : 0;
  std::string text;
  int listed = 0;
  int all = 0;
  {
    std::shared_lock<std::shared_mutex> lock(list->mutex);
    all = int(list->records.size());
    char dotted[SYS_ADDR_TEXT_SIZE];
    for (int number = start + 1; number <= all && listed < wanted; number++) {
      if (number < 1) continue;
      if (listed) text += "\r\n";
      text += Sys_x_IpToText(list->records[size_t(number - 1)], dotted);
      listed++;
    }
  }
  if (count) *count = listed;
  if (total) *total = all;
  return listed ? str_dup(text.c_str()) : nullptr;
}
