// The archive's files and writer.
//
// Every write happens under the archive mutex: the message is appended
// and flushed (made durable) before its index line, so an index line
// never points at data that a crash could lose.
#include "transport/archive/archive.h"

#include "core/server.h"
#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/unique_id.h"
#include "foundation/text/str.h"
#include "transport/spool/spool_msg.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

constexpr int kDefaultLimitMb = 100;

struct ArchiveState {
  std::mutex mutex;
  bool ready = false;
  bool first_open = true;
  std::string data_dir;  // ends with '/'
  BufFile *data = nullptr;
  BufFile *index = nullptr;
  int64_t data_size = 0;
  std::string separator;
};

ArchiveState &state() {
  static ArchiveState *s = new ArchiveState;  // lives until the process ends
  return *s;
}

void log_archive(int code, const char *format, const char *text) {
  log_module(LOG_MOD_ARCHIVE, 0, LOG_ERROR, code, format, text);
}

std::string stamp_now() {
  time_t now = time(nullptr);
  struct tm local{};
  localtime_r(&now, &local);
  char text[32];
  Sys_x_Snprintf(text, sizeof text, "%d%02d%02d%02d%02d%02d", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// The newest data file's stem: the greatest name ending in ".arcdata"
// (any case) that neither begins with "." nor holds "old"; "" when none.
std::string newest_data_file(const std::string &dir) {
  std::string best;
  char name[SYS_MAX_PATH];
  FindRecord *find = Sys_x_FindFirst(dir.c_str(), name, sizeof name);
  if (!find) return best;
  do {
    if (Sys_x_FindIsDir(find) || name[0] == '.' || strstr(name, "old") ||
        !str_ends_with_nocase(name, ".arcdata"))
      continue;
    if (best.empty() || strcmp(name, best.c_str()) > 0) best = name;
  } while (Sys_x_FindNext(find, name, sizeof name));
  Sys_x_FindClose(find);
  return best.empty() ? best : best.substr(0, best.size() - strlen(".arcdata"));
}

// The separator of a reopened file: its second line.
std::string separator_of(const std::string &path) {
  BufFile *in = Sys_x_OpenRead(path.c_str());
  if (!in) return "";
  char line[512];
  std::string out;
  if (Sys_x_ReadLine(in, line, sizeof line) && Sys_x_ReadLine(in, line, sizeof line)) {
    out = line;
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
  }
  (void)Sys_x_Close(in);
  return out;
}

void close_files(ArchiveState &s) {
  (void)Sys_x_Close(s.data);
  (void)Sys_x_Close(s.index);
  s.data = s.index = nullptr;
}

// Opens (or creates) the current data and index files, for appending.
void open_files(ArchiveState &s) {
  close_files(s);
  std::string stem;
  if (s.first_open) {
    stem = newest_data_file(s.data_dir);
    s.first_open = false;
  }
  bool reopened = !stem.empty();
  std::string stamp = stamp_now();
  if (!reopened) stem = stamp;
  std::string data_path = s.data_dir + stem + ".arcdata";
  // Read before the file is held open for writing (which bars readers).
  s.separator = reopened ? separator_of(data_path) : "";
  s.data = Sys_x_OpenWrite(data_path.c_str(), 1, 0);
  if (!s.data) {
    log_archive(8205, "fail to open archive file[%s]", data_path.c_str());
    return;
  }
  s.data_size = Sys_x_FileSize(s.data);
  std::string index_path = s.data_dir + stem + ".arcdig";
  s.index = Sys_x_OpenWrite(index_path.c_str(), 1, 0);
  if (!s.index) {
    log_archive(8205, "fail to open archive dig file[%s]", index_path.c_str());
    close_files(s);
    return;
  }
  if (s.separator.empty()) {
    char number[32];
    Sys_x_Snprintf(number, sizeof number, "%llX",
                   static_cast<unsigned long long>(unique_id_next()));
    s.separator = "=-=" + stamp + "_" + number;
  }
  log_archive(8205, "success to open arrchive file dig file[%s]", index_path.c_str());
}

bool make_dir(const std::string &path, int code, const char *format) {
  if (Sys_x_IsDir(path.c_str()) || Sys_x_MakeDir(path.c_str()) == 0) return true;
  log_archive(code, format, path.c_str());
  return false;
}

int64_t limit_bytes() {
  int mb = std::max(server_config()->archive.file_size, kDefaultLimitMb);
  return int64_t(mb) * 1024 * 1024;
}

}  // namespace

int archive_init() {
  ArchiveState &s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  std::string path = server_config()->archive.path;
  std::string base;
  if (path.empty()) {
    base = std::string(server_root_dir()) + "archive/";
    if (!make_dir(base, 8202, "fail to make archive path[%s]")) return err_fail(ERR_DIR_CREATE, base.c_str());
    if (!make_dir(base + "data", 8203, "fail to make archive data path[%s]"))
      return err_fail(ERR_DIR_CREATE, base.c_str());
  } else {
    base = path.back() == '/' ? path : path + "/";
    if (!Sys_x_IsDir(base.c_str())) log_archive(8200, "archive path[%s] don't exist", base.c_str());
    if (!make_dir(base + "data", 8201, "fail to make archive data path[%s]"))
      return err_fail(ERR_DIR_CREATE, base.c_str());
  }
  s.data_dir = base + "data/";
  s.ready = true;
  s.first_open = true;
  open_files(s);
  return 0;
}

int archive_setup() {
  if (server_config()->archive.enable) (void)archive_init();
  return 0;
}

void archive_shutdown() {
  ArchiveState &s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  close_files(s);
  s.ready = false;
}

bool archive_rotate(int64_t message_size) {
  ArchiveState &s = state();
  int64_t future = s.data_size + message_size + 256;
  if (future < limit_bytes()) return false;
  log_module(LOG_MOD_ARCHIVE, 0, LOG_ERROR, 8206, "success to change arrchive file , future size: %lu",
             static_cast<unsigned long>(future));
  return true;
}

int archive_write_mail(const char *rcpts, const char *sender, const char *spool_path,
                       const char *local_id, int archive_type, int64_t offset) {
  ArchiveState &s = state();
  if (!s.ready) return 0;
  FileStat st{};
  if (Sys_x_Stat(spool_path, &st) != 0) return 1;
  std::unique_lock<std::mutex> guard(s.mutex);
  if (!s.data || !s.index) return 21;
  int64_t size = std::max<int64_t>(0, st.full_size - offset);
  if (archive_rotate(size)) {
    open_files(s);
    if (!s.data || !s.index) return 21;
  }
  BufFile *in = Sys_x_OpenRead(spool_path);
  if (!in) return 3;
  std::string head = "\r\n" + s.separator + "\r\n";
  int64_t start = s.data_size + int64_t(head.size());
  bool ok = Sys_x_Write(s.data, head.data(), int(head.size())) == int(head.size()) &&
            file_append_range(s.data, in, offset, -1) == 0 && Sys_x_Flush(s.data) == 0;
  (void)Sys_x_Close(in);
  // The size is taken from the file, so a short write leaves no offset of
  // a later index line wrong.
  s.data_size = std::max<int64_t>(0, Sys_x_FileSize(s.data));
  if (!ok) {
    log_archive(8205, "fail to write mail(%s) to archive", spool_path);
    return 4;
  }
  int64_t end = s.data_size;
  char *line = str_format("%d:%s:%s:%lld:%s:%lld:%lld\r\n", archive_type, rcpts ? rcpts : "",
                          sender && *sender ? sender : "@", static_cast<long long>(time(nullptr)),
                          local_id ? local_id : "", static_cast<long long>(start),
                          static_cast<long long>(end));
  bool indexed = line && Sys_x_Write(s.index, line, int(strlen(line))) == int(strlen(line)) &&
                 Sys_x_Flush(s.index) == 0;
  Sys_x_Free(line);
  if (!indexed) {
    log_archive(8205, "fail to write mail(%s) to archive", spool_path);
    return 4;
  }
  guard.unlock();
  log_module(LOG_MOD_ARCHIVE, 0, LOG_ERROR, 8206,
             "success to arrchive mail(archivetype:%d to:%s from:%s messageid:%s size:%lu)",
             archive_type, rcpts ? rcpts : "", sender ? sender : "", local_id ? local_id : "",
             static_cast<unsigned long>(size));
  return 0;
}

int archive_mail_for_recipients(char **rcpts, int count, const char *sender,
                                const char *spool_path, const char *local_id, int archive_type,
                                int64_t offset) {
  if (!rcpts || count <= 0) return 0;
  std::string joined;
  for (int i = 0; i < count; i++) joined += std::string(rcpts[i]) + ";";
  return archive_write_mail(joined.c_str(), sender, spool_path, local_id, archive_type, offset);
}

namespace {

void archive_delivery(SpoolMessage *m, int archive_type) {
  const char *sender = m->null_sender || strarr_count(m->senders) == 0 ? "" : m->senders[0];
  int rc = archive_mail_for_recipients(m->rcpts, m->rcpt_count, sender, m->path, m->line3,
                                       archive_type, m->header_offset);
  if (rc != 0)
    log_module(LOG_MOD_ARCHIVE, 0, LOG_ERROR, 8205, "archive of mail(%s) failed with %d", m->line3, rc);
}

}  // namespace

void archive_local_delivery(SpoolMessage *m) { archive_delivery(m, 0); }

void archive_outgoing_delivery(SpoolMessage *m) { archive_delivery(m, 1); }
