// The distribute client: the pusher of the local user list (thread 0) and
// the forwarder of waiting mail (thread 1), and the connection both use.
//
// A file that a node does not take is retried with a growing pause (5 s,
// doubling up to 5 minutes); once it has failed SMAIL_MAX_RETRY times it is
// reported to its sender like any failed delivery and removed.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "admin/distribute/distribute.h"
#include "admin/distribute/distribute_private.h"
#include "core/server.h"
#include "core/server_config.h"
#include "core/user.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/pairlist.h"
#include "foundation/text/str.h"
#include "transport/bounce/bounce.h"

namespace {

inline constexpr int kChannelSize = 4096;
inline constexpr int kPushSeconds = 5;
inline constexpr int64_t kFirstPauseMs = 5000;
inline constexpr int64_t kLongestPauseMs = 300000;

std::mutex g_module_mutex;
std::atomic<bool> g_stop{false};
SysHandle g_threads[2] = {nullptr, nullptr};

void log_client(int level, int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
void log_client(int level, int code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  log_vmodule(LOG_MOD_DISTRIBUTECLIENT, 0, level, code, format, args);
  va_end(args);
}

bool stopping() { return g_stop.load() || server_stop_requested(); }

struct Connection {
  Channel *channel = nullptr;
  ~Connection() {
    if (channel) chan_close(channel, 1);
  }
};

// The first character of the node's reply line; 0 when none came.
char read_reply(Channel *channel, int t) {
  char line[1024];
  if (!chan_read_line(channel, line, sizeof line, t, nullptr, nullptr, 0)) return 0;
  return line[0] ? line[0] : ' ';
}

// Connects from DISTRIBUTE_LOCAL_IP, the address the node knows this one by
// and accepts commands from; when this host cannot take that address (it is
// translated on the way), from any. 0, or the error.
int connect_node(const DNode &node, const std::string &local_ip, int t, SysSocket *socket) {
  int rc = net_connect_from(node.ip.c_str(), node.port, SYS_SOCK_STREAM, local_ip.c_str(), socket,
                            nullptr, nullptr, t);
  if (rc != ERR_SOCKET_BIND) return rc;
  log_client(LOG_DEBUG, 90003, "can not connect from DISTRIBUTE_LOCAL_IP(%s), connecting from any",
             local_ip.c_str());
  return net_connect(node.ip.c_str(), node.port, SYS_SOCK_STREAM, socket, nullptr, nullptr, t);
}

// Connects and logs in. 0, or the error (logged).
int open_session(const DNode &node, const std::string &local_ip, int t, Connection *connection) {
  SysSocket socket = SYS_INVALID_SOCKET;
  int rc = connect_node(node, local_ip, t, &socket);
  if (rc != 0) {
    log_client(LOG_ERROR, 90003, "fail to connect remote distribute server(%s) reason(%s)",
               node.ip.c_str(), err_text(rc));
    return rc;
  }
  connection->channel = chan_create(socket, kChannelSize);
  if (!connection->channel) {
    Sys_x_CloseSocket(socket);
    return err_fail(ERR_MEMORY);
  }
  chan_set_peer(connection->channel, node.ip.c_str());
  log_client(LOG_MESSAGE, 90004, "success to connect remote distribute server(%s)", node.ip.c_str());
  if (read_reply(connection->channel, t) != '0') return err_fail(ERR_BAD_SERVER_RESPONSE, node.ip.c_str());
  std::string login = node.username + "\t" + node.password;
  rc = chan_write_line(connection->channel, login.c_str(), t);
  explicit_bzero(login.data(), login.size());
  if (rc < 0) {
    log_client(LOG_ERROR, 90005, "can not send login command to distribute server(%s) ,reason(%s)",
               node.ip.c_str(), err_text(rc));
    return rc;
  }
  char answer = read_reply(connection->channel, t);
  if (answer == '0') return 0;
  if (answer == '1')
    log_client(LOG_ERROR, 90007, "can not login to distribute server(%s) because of password error",
               node.ip.c_str());
  else if (answer == '2')
    log_client(LOG_ERROR, 90007, "can not login to distribute server(%s) because of other error",
               node.ip.c_str());
  return err_fail(ERR_DISTRIBUTE_LOGIN, node.ip.c_str());
}

// One command with its data; what == "nodeusers" or "message" for the log.
int run_command(const DNode &node, const char *word, const char *what, const std::string *text,
                const char *path) {
  auto config = server_config();
  int t = config->distribute.std_timeout;
  Connection connection;
  int rc = open_session(node, config->distribute.local_ip, t, &connection);
  if (rc != 0) return rc;
  std::string command = std::string(word) + "\t" + config->distribute.local_ip;
  rc = chan_write_line(connection.channel, command.c_str(), t) < 0 ? err_get() : 0;
  if (rc == 0)
    rc = text ? distribute_send_text(connection.channel, t, *text)
              : distribute_send_data(connection.channel, t, path);
  if (rc != 0) {
    log_client(LOG_ERROR, 90010, "can not send %s to distribute server(%s) ,reason(%s)", what,
               node.ip.c_str(), err_text(rc));
    return rc < 0 ? rc : ERR_NETWORK;
  }
  char answer = read_reply(connection.channel, t);
  if (answer == '0') {
    log_client(LOG_MESSAGE, 90013, "success to send %s to distribute server(%s) ", what,
               node.ip.c_str());
    return 0;
  }
  if (answer == 0)
    log_client(LOG_ERROR, 90013, "can not get server end command from distribute server(%s) ",
               node.ip.c_str());
  else
    log_client(LOG_ERROR, 90013, "fail to send %s to distribute server(%s) ", what, node.ip.c_str());
  return err_fail(ERR_BAD_SERVER_RESPONSE, node.ip.c_str());
}

void push_round() {
  std::string xml = nodeusers_changed_xml();
  if (xml.empty()) return;
  std::vector<DNode> nodes = dnode_list_nodes();
  bool failed = nodes.empty();
  for (const DNode &node : nodes) {
    if (!node.enable) continue;
    if (distribute_push_nodeusers(node, xml) != 0) failed = true;
  }
  // A node that missed the list gets it in a later round.
  if (failed) nodeusers_mark_changed();
}

void forward_failed(DistributeItem item) {
  int limit = server_config()->sendmail.max_retry;
  item.attempts++;
  if (limit > 0 && item.attempts >= limit) {
    char reason[256];
    Sys_x_Snprintf(reason, sizeof reason, "can not send the mail to the distribute node(%s)",
                   item.node_ip.c_str());
    if (bounce_notify_file(item.path.c_str(), reason, nullptr) == 0) {
      log_client(LOG_ERROR, 90014, "mail(%s) for distribute node(%s) reported after %d attempts",
                 item.path.c_str(), item.node_ip.c_str(), item.attempts);
      (void)Sys_x_DeleteFile(item.path.c_str());
      return;
    }
  }
  int64_t pause = kFirstPauseMs;
  for (int i = 1; i < item.attempts && pause < kLongestPauseMs; ++i) pause *= 2;
  item.not_before_ms = Sys_x_NowMs() + std::min(pause, kLongestPauseMs);
  distribute_queue_push(item);
}

void forward_round() {
  DistributeItem item;
  if (!distribute_queue_pop(&item, 1)) return;
  if (!Sys_x_FileExists(item.path.c_str())) return;  // taken care of already
  DNode node;
  int rc = dnode_list_find_text(item.node_ip.c_str(), &node) && node.enable
               ? distribute_send_mail(node, item.path.c_str())
               : err_fail(ERR_INVALID_SERVER_ADDRESS, item.node_ip.c_str());
  if (rc == 0) {
    (void)Sys_x_DeleteFile(item.path.c_str());
    return;
  }
  forward_failed(item);
}

int client_thread(void *argument) {
  long index = long(reinterpret_cast<intptr_t>(argument));
  log_client(LOG_MESSAGE, 90000, "Distribute Client thread [%02ld] started", index);
  int64_t next_push = 0;
  while (!stopping()) {
    if (!server_config()->distribute.client_enable) {
      Sys_x_SleepMs(200);
      continue;
    }
    if (index == 1) {
      forward_round();
      continue;
    }
    if (Sys_x_NowMs() >= next_push) {
      push_round();
      next_push = Sys_x_NowMs() + kPushSeconds * 1000;
    }
    Sys_x_SleepMs(200);
  }
  log_client(LOG_MESSAGE, 90001, "Distribute Client thread [%02ld] exiting", index);
  log_client(LOG_MESSAGE, 90002, "Distribute Client thread [%02ld] stopped", index);
  return 0;
}

}  // namespace

int distribute_push_nodeusers(const DNode &node, const std::string &xml) {
  return run_command(node, "sendnodeusers", "nodeusers", &xml, nullptr);
}

int distribute_send_mail(const DNode &node, const char *path) {
  return run_command(node, "sendmail", "message", nullptr, path);
}

int distribute_client_start() {
  std::lock_guard<std::mutex> guard(g_module_mutex);
  if (!server_config()->distribute.client_enable || g_threads[0]) return 0;
  g_stop.store(false);
  for (intptr_t i = 0; i < 2; ++i) {
    g_threads[i] = Sys_x_CreateThread(client_thread, reinterpret_cast<void *>(i));
    if (!g_threads[i]) {
      g_stop.store(true);
      for (SysHandle &thread : g_threads) {
        if (!thread) continue;
        Sys_x_WaitThread(thread, 10);
        Sys_x_CloseThread(thread, 0);
        thread = nullptr;
      }
      return err_fail(ERR_BEGIN_THREAD, "distribute client");
    }
  }
  return 0;
}

void distribute_client_stop() {
  std::lock_guard<std::mutex> guard(g_module_mutex);
  g_stop.store(true);
  distribute_queue_wake();
  for (SysHandle &thread : g_threads) {
    if (!thread) continue;
    Sys_x_WaitThread(thread, 10);
    Sys_x_CloseThread(thread, 0);
    thread = nullptr;
  }
}

bool distribute_node_user_find(const char *domain, const char *user, UserNodeHit *out) {
  if (str_is_empty(domain) || str_is_empty(user)) return false;
  std::string ip = nodeusers_node_ip((std::string(user) + "@" + domain).c_str());
  if (ip.empty()) return false;
  out->domain = domain;
  out->user = user;
  out->node_name = ip;
  return true;
}

PairList *distribute_node_users_list(const char *domain, const char *pattern) {
  PairList *head = nullptr, *tail = nullptr;
  for (const std::string &name : nodeusers_remote_names(domain, pattern)) {
    if (!pairlist_append(&head, &tail, name.c_str(), domain)) {
      log_client(LOG_ERROR, 50015, "can't alloc memory");
      break;
    }
  }
  return head;
}

int distribute_setup() {
  std::string root = server_root_dir();
  (void)dnode_list_load((root + "nodes/nodes.xml").c_str());
  nodeusers_load_saved();
  (void)nodeusers_rebuild_local();
  std::string spool = distribute_spool_dir();
  if (!Sys_x_IsDir(spool.c_str())) (void)Sys_x_MakeDir(spool.c_str());
  distribute_spool_scan();
  return 0;
}
