// The distribute server: the session of a peer node (greeting, login, the
// "sendnodeusers" and "sendmail" commands) on the shared line listener.
#include <cstring>
#include <mutex>
#include <string>

#include "admin/distribute/distribute.h"
#include "admin/distribute/distribute_private.h"
#include "admin/line_server/line_reply.h"
#include "admin/line_server/line_server.h"
#include "core/server.h"
#include "core/server_config.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/temp_file.h"
#include "foundation/text/str.h"
#include "foundation/text/strarr.h"
#include "transport/spool/spool_msg.h"
#include "transport/spool/spool_queue.h"

namespace {

inline constexpr int kLoginLineSize = 256;
inline constexpr int kCommandLineSize = 4096;
// The commit kind of mail received from another node.
inline constexpr int kCommitDistribute = 4;

std::mutex g_module_mutex;
LineServer *g_server = nullptr;

struct Session {
  LineConnection *connection;
  std::shared_ptr<const ServerConfig> config;
  int t;
};

struct Fields {
  StrArray array = nullptr;
  ~Fields() { strarr_free(array); }
};

void log_server(int level, int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
void log_server(int level, int code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  log_vmodule(LOG_MOD_DISTRIBUTESERVER, 0, level, code, format, args);
  va_end(args);
}

bool has_controls(const char *line) { return str_check_no_controls(line) != 0; }

int reply(Session &s, int code, int error) {
  return line_reply_status(s.connection->channel, s.t, code, error);
}

bool login(Session &s) {
  char line[kLoginLineSize];
  Channel *channel = s.connection->channel;
  if (!chan_read_line(channel, line, sizeof line, s.t, nullptr, nullptr, 0)) return false;
  if (has_controls(line)) return false;
  Fields fields;
  fields.array = strarr_split_tabbed(line);
  explicit_bzero(line, sizeof line);
  if (!fields.array || strarr_count(fields.array) != 2) {
    log_server(LOG_MESSAGE, 20012, "distribute login from [%s] refused: not two fields",
               s.connection->peer);
    (void)reply(s, DIST_CODE_FIELDS, ERR_DISTRIBUTE_LOGIN);
    return false;
  }
  const DistributeSettings &d = s.config->distribute;
  bool ok = line_server_check_login(fields.array[0], fields.array[1], d.username.c_str(),
                                    d.password.c_str());
  explicit_bzero(fields.array[1], strlen(fields.array[1]));
  if (!ok) {
    log_server(LOG_MESSAGE, 20012, "distribute login from [%s] refused: bad user or password",
               s.connection->peer);
    (void)reply(s, DIST_CODE_LOGIN, ERR_DISTRIBUTE_LOGIN);
    return false;
  }
  return reply(s, DIST_CODE_OK, 0) == 0;
}

// Receives the command's data into a new temporary file; "" on failure.
std::string receive(Session &s) {
  char temp[SYS_MAX_PATH];
  if (!temp_file_path(temp, sizeof temp)) return std::string();
  if (distribute_receive_data(s.connection->channel, s.t, temp) != 0) {
    log_server(LOG_DEBUG, 282, "no normal exit data");
    return std::string();
  }
  return temp;
}

// The received file into the spool queue, committed (synced) before the
// node is told "0 OK".
int commit_mail(const std::string &path) {
  SpoolMessage *check = spoolmsg_load(path.c_str(), SPOOL_LOAD_SPOOL, 0);
  if (!check) return err_fail(ERR_SPOOL_FILE_INVALID, path.c_str());
  spoolmsg_free(check);
  SpoolQueue *queue = spool_queue_global();
  SpoolQueueItem *item = queue ? spool_item_create(queue) : nullptr;
  if (!item) return err_fail(ERR_FILE_CREATE, "spool item");
  char target[SYS_MAX_PATH];
  int rc = spool_item_path(queue, item, target, sizeof target, nullptr);
  if (rc == 0 && Sys_x_MoveFile(path.c_str(), target) != 0) rc = err_get() < 0 ? err_get() : ERR_FILE_WRITE;
  if (rc == 0) rc = spool_queue_commit(queue, item, nullptr, nullptr, kCommitDistribute, 0);
  if (rc != 0) {
    (void)spool_item_remove_files(queue, item, 0);
    spool_item_free(queue, item);
  }
  return rc;
}

// sendnodeusers TAB ip, then the list
int cmd_sendnodeusers(Session &s, const char *ip) {
  std::string path = receive(s);
  if (path.empty()) return DISTRIBUTE_END;
  DNode node;
  // Only a node of the list may say which users it hosts: anyone else with
  // the shared login could divert the mail of users of this installation.
  if (!dnode_list_find_text(ip, &node) || !node.enable) {
    (void)Sys_x_DeleteFile(path.c_str());
    log_server(LOG_ERROR, 20013, "nodeusers from [%s] for %s refused: no enabled node of that address",
               s.connection->peer, ip);
    return reply(s, ERR_DISTRIBUTE_COMMAND, ERR_DISTRIBUTE_COMMAND);
  }
  int rc = nodeusers_load(path.c_str(), node.ip.c_str(), true);
  if (rc != 0) {
    (void)Sys_x_DeleteFile(path.c_str());
    log_server(LOG_ERROR, 20013, "fail to receive nodeusers from distribute client(%s) (Reason:%s)",
               ip, err_text(rc));
    return reply(s, rc, rc);
  }
  log_server(LOG_MESSAGE, 20010, "success to receive nodeusers from distribute client(%s) ", ip);
  return reply(s, DIST_CODE_OK, 0);
}

// sendmail TAB ip, then the spool file
int cmd_sendmail(Session &s, const char *ip) {
  std::string path = receive(s);
  if (path.empty()) return DISTRIBUTE_END;
  int rc = commit_mail(path);
  if (rc != 0) {
    (void)Sys_x_DeleteFile(path.c_str());
    log_server(LOG_ERROR, 20013, "fail to receive message from distribute client(%s) (Reason:%s)",
               ip, err_text(rc));
    return reply(s, rc, rc);
  }
  log_server(LOG_MESSAGE, 20011, "success to receive message from distribute client(%s) ", ip);
  return reply(s, DIST_CODE_OK, 0);
}

struct DistributeCommand {
  const char *word;
  int (*handler)(Session &, const char *ip);
  const char *arguments;
};

const DistributeCommand kCommands[] = {
    {"sendnodeusers", cmd_sendnodeusers, "sender ip, then the nodeusers list"},
    {"sendmail", cmd_sendmail, "sender ip, then the spool file"},
};

int dispatch(Session &s, const char *line) {
  Fields fields;
  fields.array = strarr_split_tabbed(line);
  int count = strarr_count(fields.array);
  if (count == 0) return reply(s, DIST_CODE_EMPTY, ERR_DISTRIBUTE_COMMAND);
  for (const DistributeCommand &command : kCommands) {
    if (str_compare_nocase(fields.array[0], command.word) != 0) continue;
    if (count != 2) return reply(s, DIST_CODE_FIELDS, ERR_DISTRIBUTE_COMMAND);
    return command.handler(s, fields.array[1]);
  }
  log_server(LOG_MESSAGE, 20014, "[%s] unknown command", s.connection->peer);
  return reply(s, DIST_CODE_COMMAND, ERR_DISTRIBUTE_COMMAND);
}

void run_session(LineConnection *connection) {
  Session s{connection, server_config(), 30};
  s.t = s.config->distribute.std_timeout;
  char text[512] = "Distribute Server ";
  size_t used = strlen(text);
  line_greeting_text(connection->socket, text + used, sizeof text - used);
  if (line_reply(connection->channel, s.t, DIST_CODE_OK, text) != 0) return;
  if (!login(s) || server_shutdown_marker(false)) return;
  char line[kCommandLineSize];
  while (!line_server_stopping(connection->server)) {
    if (!chan_read_line(connection->channel, line, sizeof line, s.t, nullptr, nullptr, 0)) break;
    if (has_controls(line)) break;
    if (dispatch(s, line) == DISTRIBUTE_END) break;
    if (server_shutdown_marker(false)) break;
  }
}

std::string allow_list() { return server_config()->distribute.allow_ip; }

}  // namespace

int distribute_server_start() {
  std::lock_guard<std::mutex> guard(g_module_mutex);
  auto config = server_config();
  if (!config->distribute.server_enable || g_server) return 0;
  if (config->distribute.username.empty() || config->distribute.password.empty())
    log_server(LOG_MESSAGE, 20009, "DISTRIBUTE_USERNAME or DISTRIBUTE_PASSWORD is not set: every login is refused");
  LineServerSpec spec{};
  spec.module = LOG_MOD_DISTRIBUTESERVER;
  spec.banner = DISTRIBUTE_BANNER;
  spec.label = "DISTRIBUTE";
  spec.thread = "distribute_conn_thread";
  spec.port = config->distribute.port;
  spec.backlog = config->distribute.listen_size;
  spec.timeout = config->distribute.std_timeout;
  spec.max_connections = config->distribute.max_server_threads;
  spec.allow_list = allow_list;
  spec.session = run_session;
  g_server = line_server_start(&spec);
  if (g_server) return 0;
  int rc = err_get();
  return rc < 0 ? rc : ERR_SOCKET_BIND;
}

void distribute_server_stop() {
  std::lock_guard<std::mutex> guard(g_module_mutex);
  line_server_stop(g_server);
  g_server = nullptr;
}
