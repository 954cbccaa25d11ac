// The distribute server: the session of a peer node (greeting, login, the
// "sendnodeusers" and "sendmail" commands) on the shared line listener.
#include <cstring>
#include <mutex>
#include <string>

#include "admin/distribute/distribute.h"
#include "admin/distribute/distribute_private.h"
#include "admin/line_server/line_reply.h"
#include "admin/line_server/line_server.h"
#include "admin/line_server/line_session.h"
#include "core/server.h"
#include "core/server_config.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/temp_file.h"
#include "foundation/text/str.h"
#include "transport/spool/spool_msg.h"
#include "transport/spool/spool_queue.h"

namespace {

// The commit kind of mail received from another node.
inline constexpr int kCommitDistribute = 4;

std::mutex g_module_mutex;
LineServer *g_server = nullptr;

struct Session {
  LineConnection *connection;
  std::shared_ptr<const ServerConfig> config;
  int t;
};

void log_server(int level, int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
void log_server(int level, int code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  log_vmodule(LOG_MOD_DISTRIBUTESERVER, 0, level, code, format, args);
  va_end(args);
}

int reply(Session &s, int code, int error) {
  return line_reply_status(s.connection->channel, s.t, code, error);
}

int login(Session &s) {
  const DistributeSettings &d = s.config->distribute;
  const LineLoginSpec spec{LOG_MOD_DISTRIBUTESERVER,
                           "distribute",
                           d.username.c_str(),
                           d.password.c_str(),
                           DIST_CODE_OK,
                           DIST_CODE_FIELDS,
                           DIST_CODE_LOGIN,
                           DIST_CODE_FIELDS,
                           ERR_DISTRIBUTE_LOGIN};
  return line_session_login(s.connection->channel, s.t, s.connection->peer, spec);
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

// Only an enabled node of the list may announce users or hand over mail,
// and only for itself: anyone else holding the shared login could divert
// the mail of this installation's users or relay through this node. The
// peer's own address decides; the address it claims must be the same.
// True when the peer may go on; otherwise the refusal is logged by the
// peer's address (what names the command's data).
bool peer_is_node(Session &s, const char *claimed, const char *what, DNode *node) {
  const char *peer = s.connection->peer;
  if (!dnode_list_find_text(peer, node) || !node->enable) {
    log_server(LOG_ERROR, 20013, "%s from [%s] refused: no enabled node of that address", what,
               peer);
    return false;
  }
  if (strcmp(claimed, node->ip.c_str()) != 0) {
    log_server(LOG_ERROR, 20013, "%s from [%s] refused: it claims to be %s", what, peer, claimed);
    return false;
  }
  return true;
}

// The spool file is received straight into a new queue item's file (the
// queue's being-written file, never a rename onto it) and, when the peer is
// a node of the list, checked and committed (synced) before the node is
// told "0 OK". Nothing stays queued otherwise. 0, DISTRIBUTE_END when the
// data did not come whole, ERR_DISTRIBUTE_COMMAND for a refused peer
// (logged), or the failure's code.
int receive_mail(Session &s, const char *ip) {
  SpoolQueue *queue = spool_queue_global();
  SpoolQueueItem *item = queue ? spool_item_create(queue) : nullptr;
  if (!item) return err_fail(ERR_FILE_CREATE, "spool item");
  char path[SYS_MAX_PATH];
  int rc = spool_item_path(queue, item, path, sizeof path, nullptr);
  if (rc == 0 && distribute_receive_data(s.connection->channel, s.t, path) != 0) {
    log_server(LOG_DEBUG, 282, "no normal exit data");
    rc = DISTRIBUTE_END;
  }
  DNode node;
  if (rc == 0 && !peer_is_node(s, ip, "message", &node)) rc = ERR_DISTRIBUTE_COMMAND;
  if (rc == 0) {
    SpoolMessage *check = spoolmsg_load(path, SPOOL_LOAD_SPOOL, 0);
    if (!check) rc = err_fail(ERR_SPOOL_FILE_INVALID, path);
    spoolmsg_free(check);
  }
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
  if (!peer_is_node(s, ip, "nodeusers", &node)) {
    (void)Sys_x_DeleteFile(path.c_str());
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
  int rc = receive_mail(s, ip);
  if (rc == DISTRIBUTE_END) return DISTRIBUTE_END;
  if (rc == ERR_DISTRIBUTE_COMMAND) return reply(s, rc, rc);
  if (rc != 0) {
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

int dispatch(void *session, const char *line) {
  Session &s = *static_cast<Session *>(session);
  LineFields fields(line);
  int count = fields.count();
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
  const char *why;
  if (line_reply(connection->channel, s.t, DIST_CODE_OK, text) != 0) {
    why = "greeting not sent";
  } else if (login(s) != 0) {
    why = "login failed";
  } else {
    const LineSessionLoop loop{connection->server, connection->channel, s.t, DISTRIBUTE_END,
                               dispatch, &s};
    why = line_session_loop(loop);
  }
  log_server(LOG_LOWLEVEL, 20007, "distribute session [%s] ended (%s)", connection->peer, why);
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
