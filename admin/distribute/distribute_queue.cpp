// The queue of mail waiting for other nodes (`g_distribute_queue`) and its
// files in <root>spool/distribute.
//
// A waiting file is the spool file of one recipient: the envelope of the
// delivered message with that recipient alone, then the message. It is
// written in the temp directory, synced, and renamed into spool/distribute,
// whose entry is synced too; only then does delivery count the recipient
// done, so the mail survives a crash of either step.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "admin/distribute/distribute.h"
#include "admin/distribute/distribute_private.h"
#include "core/server.h"
#include "core/server_config.h"
#include "core/user.h"
#include "foundation/sys/err.h"
#include "foundation/sys/ipnet.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/sys/temp_file.h"
#include "foundation/sys/unique_id.h"
#include "foundation/text/str.h"
#include "transport/deliver/sendmail.h"
#include "transport/spool/spool_msg.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_wake;
std::deque<DistributeItem> g_items;

bool due(const DistributeItem &item, int64_t now) { return item.not_before_ms <= now; }

// The base name of a path.
std::string base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Writes the one-recipient copy of message into path and syncs it; with a
// mark, the SENDMAIL_NODE_HEADER field naming it leads the message.
int write_copy(SpoolMessage *message, const char *rcpt, const char *path, const char *mark) {
  const char *sender = message->senders && message->senders[0] ? message->senders[0] : "";
  if (strpbrk(rcpt, "\r\n<>") || strpbrk(sender, "\r\n<>"))
    return err_fail(ERR_BAD_ADDRESS, rcpt);
  BufFile *out = Sys_x_OpenWrite(path, 0, 1);
  if (!out) return err_fail(ERR_FILE_CREATE, path);
  int rc = Sys_x_Printf(out, "%s\r\n%s\r\n%s\r\nMAIL FROM:<%s>\r\nRCPT TO:<%s>\r\n<<MAIL-DATA>>\r\n",
                        message->line1, message->line2, message->line3, sender, rcpt) < 0
               ? ERR_FILE_WRITE
               : 0;
  if (rc == 0 && mark && Sys_x_Printf(out, "%s: %s\r\n", SENDMAIL_NODE_HEADER, mark) < 0)
    rc = ERR_FILE_WRITE;
  if (rc == 0) rc = spoolmsg_write_content(message, out);
  if (rc == 0) rc = Sys_x_Flush(out);
  Sys_x_Close(out);
  if (rc != 0) {
    (void)Sys_x_DeleteFile(path);
    return err_fail(rc < 0 ? rc : ERR_FILE_WRITE, path);
  }
  return 0;
}

}  // namespace

std::string distribute_spool_dir() { return std::string(server_root_dir()) + "spool/distribute/"; }

void distribute_queue_push(const DistributeItem &item) {
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_items.push_back(item);
  }
  g_wake.notify_all();
}

bool distribute_queue_pop(DistributeItem *out, int seconds) {
  std::unique_lock<std::mutex> guard(g_mutex);
  int64_t deadline = Sys_x_NowMs() + int64_t(seconds) * 1000;
  for (;;) {
    int64_t now = Sys_x_NowMs();
    int64_t next = deadline;
    for (auto it = g_items.begin(); it != g_items.end(); ++it) {
      if (due(*it, now)) {
        *out = *it;
        g_items.erase(it);
        return true;
      }
      next = std::min(next, it->not_before_ms);
    }
    if (now >= deadline) return false;
    g_wake.wait_for(guard, std::chrono::milliseconds(std::max<int64_t>(1, next - now)));
  }
}

void distribute_queue_wake() { g_wake.notify_all(); }

size_t distribute_queue_size() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_items.size();
}

void distribute_spool_scan() {
  std::string dir = distribute_spool_dir();
  char name[SYS_MAX_PATH];
  FindRecord *find = Sys_x_FindFirst(dir.c_str(), name, sizeof name);
  for (bool more = find != nullptr; more; more = Sys_x_FindNext(find, name, sizeof name) == 1) {
    if (Sys_x_FindIsDir(find)) continue;
    DistributeItem item;
    item.path = dir + name;
    const char *last = strrchr(name, '_');
    DNode first;
    if (last && last[1]) item.node_ip = last + 1;
    else if (dnode_list_first(&first)) item.node_ip = first.ip;
    else continue;
    distribute_queue_push(item);
  }
  if (find) Sys_x_FindClose(find);
}

namespace {

// Writes the copy of message for rcpt alone into spool/distribute as
// "<name>-<n>_<ip>" and queues it for the node ip. The copy is synced in
// the temp directory and renamed into place, and the directory is synced,
// before the caller counts the recipient done. 0 or the error (logged).
int queue_copy(SpoolMessage *message, const char *rcpt, const std::string &ip,
               const char *mark = nullptr) {
  char temp[SYS_MAX_PATH];
  if (!temp_file_path(temp, sizeof temp)) return err_fail(ERR_FILE_CREATE);
  std::string dir = distribute_spool_dir();
  char unique[32];
  Sys_x_Snprintf(unique, sizeof unique, "%u", unique_counter_next());
  std::string target = dir + base_name(message->path) + "-" + unique + "_" + ip;
  int rc = write_copy(message, rcpt, temp, mark);
  if (rc == 0 && Sys_x_MoveFile(temp, target.c_str()) != 0) {
    rc = err_get() < 0 ? err_get() : ERR_FILE_WRITE;
    (void)Sys_x_DeleteFile(temp);
  }
  if (rc == 0) rc = Sys_x_SyncDir(dir.c_str());
  if (rc != 0) {
    log_module(LOG_MOD_DISTRIBUTECLIENT, 0, LOG_ERROR, 90020,
               "can not queue mail(messageid:%s) for distribute node(%s): %s", message->line3,
               ip.c_str(), err_text(rc));
    return rc;
  }
  DistributeItem item;
  item.path = target;
  item.node_ip = ip;
  distribute_queue_push(item);
  return 0;
}

}  // namespace

int distribute_enqueue_for_recipient(SpoolMessage *message, const char *rcpt) {
  if (!message || str_is_empty(rcpt)) return 0;
  std::string ip = nodeusers_node_ip(rcpt);
  if (ip.empty()) return 0;
  // An account of this node stays here whatever another node announced.
  if (UserInfo *local = user_lookup_by_address(rcpt, USER_LOOKUP_LOCAL)) {
    bool account = local->has_account_file != 0;
    user_info_free(local);
    if (account) return 0;
  }
  int rc = queue_copy(message, rcpt, ip);
  if (rc != 0) return rc;
  log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 10723,
             "process mail(messageid:%s) for remote distribute(to:%s)", message->line3, rcpt);
  return 1;
}

int distribute_enqueue_first_node(SpoolMessage *message, const char *rcpt) {
  if (!message || str_is_empty(rcpt)) return 0;
  DNode first;
  // A disabled first node would never be sent to: the mail stays here.
  if (!dnode_list_first(&first) || !first.enable || !ip_is_dotted_quad(first.ip.c_str())) return 0;
  std::string self = server_config()->distribute.local_ip;
  if (!ip_is_dotted_quad(self.c_str())) self = "yes";
  int rc = queue_copy(message, rcpt, first.ip, self.c_str());
  return rc == 0 ? 1 : rc;
}
