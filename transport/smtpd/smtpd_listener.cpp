// The SMTP module: the operation tables, the worker pool, and one listener
// thread per listen address.
//
// A listener screens every accepted client before a byte of SMTP is spoken
// (white and black lists, learned spam IPs, per-IP limits, network control)
// and hands the survivors to an idle worker; refusals are written raw and
// the socket closed, so a refused client never takes a worker. The pool
// never queues: with no idle worker the client hears "458 system is busy
// now" at once.
#include <atomic>
#include <memory>
#include <mutex>
#include <cstring>
#include <vector>

#include "core/cac.h"
#include "core/netctl.h"
#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/gblock.h"
#include "foundation/sys/log.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/sys/threadpool.h"
#include "transport/smtpd/smtpd_private.h"
#include "transport/smtpd/smtpd_reply.h"

namespace {

// Runs the life of the SMTP service: smtp_module_start readies the pool, opens each listener's
// sockets and starts its thread, and smtp_module_stop undoes this in a fixed order. Each thread
// accepts clients in rounds and passes them through handle_accepted, where a job collects the
// socket, the per-IP slot and the network control hold until the pool takes it over. Threads and
// jobs share an SmtpRun whose stop flag ends them, while a listener's own state sits in a guarded
// block that is read and changed under its lock. The operation tables are globals that fall back
// to built-in ones where such exist.
constexpr int kAcceptWait = 4;       // seconds per accept round
// Sizes the local socket arrays here; the sockets array in SmtpListener must hold as many, since
// they are copied across one by one.
constexpr int kMaxSockets = 32;      // listening sockets per listener

// Guards the g_run pointer only; the stop flag inside is read without it.
std::mutex g_run_mutex;
// Replaced by a new object at each stop. Jobs keep a reference to the run they began in, so an old
// session still sees its own flag as set after the service has started again.
std::shared_ptr<SmtpRun> g_run = std::make_shared<SmtpRun>();
ThreadPool g_smtp_pool;
bool g_pool_started = false;
// Owns the blocks until smtp_module_stop frees them. No lock covers the vector, so start and stop
// must not overlap.
std::vector<GuardedBlock *> g_listeners;

SmtpDirectoryOps g_directory{};
SmtpScreenOps g_screen{};
SmtpSpoolOps g_spool{};
SmtpDnsOps g_dns{};

void send_raw(SysSocket socket, const char *text, int timeout) {
  std::string line = std::string(text) + "\r\n";
  (void)Sys_x_SendAll(socket, line.data(), int(line.size()), timeout);
}

// The connect check of a client: PASS, WHITELISTED, or REFUSE with the
// reply in verdict (a CLOSE, or any other answer, refuses too).
int screen_client(const SmtpPolicyOps &policy, const ServerConfig &config, const char *ip,
                  SmtpPolicyVerdict *verdict) {
  SmtpPolicyInfo info{};
  info.config = &config;
  // The zeroed struct would hold null pointers here; at connect nothing is known yet, so the
  // checks get empty strings they can read.
  info.command = info.helo = info.client_domain = info.sender = "";
  info.rcpt = info.rcpt_domain = info.message_path = "";
  info.client_ip = ip;
  int screened = policy.connect(&info, verdict);
  switch (screened) {
    case SMTP_POLICY_PASS:
    case SMTP_POLICY_WHITELISTED:
      return screened;
    case SMTP_POLICY_REFUSE:
    case SMTP_POLICY_CLOSE:
      break;
    default:
      log_module(LOG_MOD_SMTP, 0, LOG_ERROR, 0, "policy check at connect answered %d", screened);
      // An empty reply fails the format test in smtpd_policy_reply_check, which then puts in the
      // general refusal text.
      verdict->reply[0] = '\0';
      break;
  }
  smtpd_policy_reply_check(verdict);
  // CLOSE and REFUSE become one answer because the caller closes the socket either way.
  return SMTP_POLICY_REFUSE;
}

// Screens one accepted socket and hands it to the pool, or refuses it.
void handle_accepted(GuardedBlock *listener, SysSocket socket, const ServerConfig &config,
                     const std::shared_ptr<SmtpRun> &run) {
  const int timeout = config.smtp.std_timeout;
  SysSockAddr peer{};
  // Stays empty when the peer address cannot be read; the checks then run with an empty address.
  char ip[SYS_ADDR_TEXT_SIZE] = "";
  if (Sys_x_GetPeerAddr(socket, &peer) == 0) Sys_x_SockAddrToText(&peer, ip);
  log_module(LOG_MOD_SMTP, 0, LOG_DEBUG, 0, "SMTP client connection from [%s]...", ip);

  // Owned here until the pool takes it, so every refusal below frees the job by returning.
  auto job = std::make_unique<SmtpJob>();
  job->run = run;
  job->socket = socket;
  job->listener = listener;
  const SmtpPolicyOps &policy = smtpd_policy();
  SmtpPolicyVerdict verdict{};
  int screened = screen_client(policy, config, ip, &verdict);
  job->whitelisted = screened == SMTP_POLICY_WHITELISTED;
  // A white-listed client skips both per-IP limits but still goes through network control further
  // down. A limit of 0 or less is switched off.
  if (screened == SMTP_POLICY_PASS) {
    bool over = config.smtp.max_access_freq > 0 &&
                cafc_hit(cafc_smtp(), ip, config.smtp.max_access_freq) != 0;
    // The slot is asked for only after the frequency check has passed, so a client that is over
    // either limit holds no slot and the branch below has none to give back.
    if (!over && config.smtp.max_cur_access > 0) {
      over = cac_acquire(cac_smtp(), ip, config.smtp.max_cur_access) != 0;
      job->cac_taken = !over;
    }
    if (over) {
      policy.over_limit(&config, ip);
      send_raw(socket, smtp_reply::kTooManyConnections, timeout);
      Sys_x_CloseSocket(socket);
      return;
    }
  }
  bool refused = screened == SMTP_POLICY_REFUSE;
  // Runs last of the checks, and only for a client not yet refused. The hold it records in the job
  // must be released if no worker takes the client.
  if (!refused && netctl_check(netctl_smtp(), ip, "", NETCTL_IP, &job->ip_hold) != NETCTL_ALLOWED) {
    Sys_x_Snprintf(verdict.reply, sizeof verdict.reply, "%s", smtp_reply::kBlocked);
    refused = true;
  }
  if (refused) {
    // Network control can refuse a client that already has its slot; without this the address
    // would stay one connection nearer its limit.
    if (job->cac_taken) cac_release(cac_smtp(), ip);
    send_raw(socket, verdict.reply, timeout);
    Sys_x_CloseSocket(socket);
    return;
  }
  int rc = threadpool_dispatch(&g_smtp_pool, job.get());
  if (rc == THREADPOOL_TAKEN) {
    // The job, with its socket, slot and hold, now belongs to the worker and may already be in use
    // or gone, so it must not be touched here.
    job.release();
    return;
  }
  if (rc == THREADPOOL_LOCK_FAILED) {
    send_raw(socket, smtp_reply::kPoolLockFailed, timeout);
    log_module(LOG_MOD_SMTP, 0, LOG_ERROR, 0, "ThreadPool fail to process the request");
  } else {
    send_raw(socket, smtp_reply::kPoolBusy, timeout);
    log_module(LOG_MOD_SMTP, 0, LOG_ERROR, 0,
               "ThreadPool no more SMTP thread to process the request");
  }
  // Reached for both kinds of dispatch failure: the slot, the hold and the socket are given back
  // by hand, as freeing the job is not relied on for that.
  if (job->cac_taken) cac_release(cac_smtp(), ip);
  netctl_release(netctl_smtp(), &job->ip_hold);
  Sys_x_CloseSocket(socket);
}

// A record that cannot be had counts as a stop, so the accept loop ends rather than running
// without one.
bool stop_bit(GuardedBlock *listener) {
  auto *record = static_cast<SmtpListener *>(gblock_lock(listener));
  bool stop = !record || (record->flags & 1u);
  gblock_unlock(listener);
  return stop;
}

// Opens the listening sockets of one listener before its thread starts, so
// that a start reported as done has every port accepting and a port that
// cannot be taken fails the start. 0 or the error (logged).
int listener_open(GuardedBlock *listener) {
  auto *record = static_cast<SmtpListener *>(gblock_lock(listener));
  std::shared_ptr<const ServerConfig> config = server_config();
  // For "all" the entry count stays 0 and net_listen goes by the port argument; a given address
  // makes it one entry.
  NetListenEntry entry{0, record->port};
  int entries = 0;
  if (strcmp(record->bind, "all") != 0) {
    uint32_t address = Sys_x_InetAddr(record->bind);
    if (address == 0xFFFFFFFFu) {
      log_module(LOG_MOD_SMTP, 0, LOG_ERROR, 0, "the bind address(%s) is error format",
                 record->bind);
      gblock_unlock(listener);
      return err_fail(ERR_INVALID_SERVER_ADDRESS, "smtp listen address");
    }
    entry.address = address;
    entries = 1;
  }
  int backlog = config->smtp.listen_size;
  // A configured backlog of 5000, for example, becomes 2048.
  if (backlog > 2048) backlog = 2048;
  SysSocket sockets[kMaxSockets];
  int count = 0;
  int rc = net_listen(entries, &entry, record->port, backlog, sockets, &count);
  for (int i = 0; rc == 0 && i < count; i++) record->sockets[i] = sockets[i];
  // A count of 0 after a failure keeps listener_close and smtp_module_stop away from sockets that
  // were never stored.
  record->socket_count = rc == 0 ? count : 0;
  gblock_unlock(listener);
  if (rc != 0) log_module(LOG_MOD_SMTP, 0, LOG_ERROR, 0, "%s", err_text(rc));
  return rc;
}

// For a listener whose thread could not be started; a running thread closes its sockets itself.
// Clearing the count keeps a later stop from shutting down numbers already closed.
void listener_close(GuardedBlock *listener) {
  auto *record = static_cast<SmtpListener *>(gblock_lock(listener));
  for (int i = 0; record && i < record->socket_count; i++) Sys_x_CloseSocket(record->sockets[i]);
  if (record) record->socket_count = 0;
  gblock_unlock(listener);
}

int listener_thread(void *argument) {
  auto *listener = static_cast<GuardedBlock *>(argument);
  std::shared_ptr<SmtpRun> run = smtpd_current_run();
  err_clear();
  SysSocket sockets[kMaxSockets];
  int count = 0;
  {
    // The sockets are copied out so that the accept wait holds no lock; smtp_module_stop needs
    // that lock to set the stop bit.
    auto *record = static_cast<SmtpListener *>(gblock_lock(listener));
    count = record->socket_count;
    for (int i = 0; i < count; i++) sockets[i] = record->sockets[i];
    gblock_unlock(listener);
  }
  log_module(LOG_MOD_SMTP, 0, LOG_MESSAGE, 0, "%s started", SMTPD_BANNER);
  NetBackoff backoff;
  while (!run->stop.load()) {
    SysSocket accepted[kMaxSockets];
    int n = 0;
    int rc = net_accept_any(sockets, count, accepted, &n, kAcceptWait);
    if (rc != 0 || n == 0) {
      // The bit also covers a thread that fetched its run only after a stop had put a new one in
      // place: that run's flag would never end the loop.
      if (stop_bit(listener)) break;
      // Out of descriptors, say: pause, growing to a second, and log once.
      net_backoff_accept_result(&backoff, rc ? rc : ERR_TIMEOUT, LOG_MOD_SMTP);
      continue;
    }
    net_backoff_accept_result(&backoff, 0, LOG_MOD_SMTP);
    // Fetched anew for each batch, so changed settings apply from the next accept on, and the
    // reference keeps them alive while the batch is handled.
    std::shared_ptr<const ServerConfig> config = server_config();
    for (int i = 0; i < n; i++) {
      // Clients accepted in the same batch as the stop are closed without a reply.
      if (run->stop.load()) {
        Sys_x_CloseSocket(accepted[i]);
        continue;
      }
      handle_accepted(listener, accepted[i], *config, run);
    }
  }
  auto *record = static_cast<SmtpListener *>(gblock_lock(listener));
  // Cleared under the lock before the sockets are closed, so that a stop running at the same time
  // cannot shut down a number that has since been reused.
  if (record) record->socket_count = 0;
  gblock_unlock(listener);
  for (int i = 0; i < count; i++) Sys_x_CloseSocket(sockets[i]);
  log_module(LOG_MOD_SMTP, 0, LOG_MESSAGE, 0, "%s stopped", SMTPD_BANNER);
  return 0;
}

GuardedBlock *new_listener(const char *bind, int port, bool tls) {
  GuardedBlock *block = gblock_new(sizeof(SmtpListener));
  if (!block) return nullptr;
  auto *record = static_cast<SmtpListener *>(gblock_lock(block));
  record->port = port;
  Sys_x_Snprintf(record->bind, sizeof record->bind, "%s", bind);
  record->tls = tls;
  gblock_unlock(block);
  return block;
}

}  // namespace

std::shared_ptr<SmtpRun> smtpd_current_run() {
  std::lock_guard<std::mutex> lock(g_run_mutex);
  return g_run;
}

// A missing session or one without a run counts as not stopping.
bool smtpd_stopping(const SmtpSession *session) {
  return session && session->run && session->run->stop.load();
}
const SmtpDirectoryOps &smtpd_directory() {
  // account_find decides for the whole table: one installed without it is ignored, and one with it
  // is used as it stands, with no entry filled in from the core's.
  return g_directory.account_find ? g_directory : smtpd_directory_core_ops();
}
// Has no built-in fallback, so an entry may be null and callers must test each before use.
const SmtpScreenOps &smtpd_screen() { return g_screen; }
const SmtpSpoolOps &smtpd_spool() { return g_spool.create ? g_spool : smtpd_spool_queue_ops(); }

// Null restores the default. The struct is copied without a lock, so tables belong in place before
// the listeners start.
void smtpd_set_directory_ops(const SmtpDirectoryOps *ops) { g_directory = ops ? *ops : SmtpDirectoryOps{}; }
void smtpd_set_screen_ops(const SmtpScreenOps *ops) { g_screen = ops ? *ops : SmtpScreenOps{}; }
void smtpd_set_spool_ops(const SmtpSpoolOps *ops) { g_spool = ops ? *ops : SmtpSpoolOps{}; }
void smtpd_set_dns_ops(const SmtpDnsOps *ops) { g_dns = ops ? *ops : SmtpDnsOps{}; }
const SmtpDnsOps &smtpd_dns() { return g_dns; }

bool smtpd_listener_tls(GuardedBlock *listener) {
  auto *record = static_cast<SmtpListener *>(gblock_lock(listener));
  bool tls = record && record->tls;
  gblock_unlock(listener);
  return tls;
}

// Goes by the port number alone and does not look at the tls flag; a missing record counts as port
// 25.
bool smtpd_listener_plain_port25(GuardedBlock *listener) {
  auto *record = static_cast<SmtpListener *>(gblock_lock(listener));
  bool plain = !record || record->port == 25;
  gblock_unlock(listener);
  return plain;
}

// Returns at the first error. Listeners opened before it stay in g_listeners and the pool stays
// up, so smtp_module_stop is what clears them away.
int smtp_module_start() {
  std::shared_ptr<const ServerConfig> config = server_config();
  if (config->smtp.check_mailer_domain && !g_dns.domain_has_host)
    log_module(LOG_MOD_SMTP, 0, LOG_ERROR, 0,
               "SMTP_CHECK_MAILER_DOMAIN needs the DNS resolver, which is not installed: "
               "sender domains are not checked");
  // The pool must exist before the first thread accepts, since clients are dispatched to it at
  // once. A max_threads below 1 gives 1024 workers.
  if (!g_pool_started) {
    threadpool_clear(&g_smtp_pool);
    int workers = config->smtp.max_threads >= 1 ? config->smtp.max_threads : 1024;
    if (threadpool_init(&g_smtp_pool, workers, smtpd_session_job) != 0) {
      err_set(ERR_BEGIN_THREAD, "smtp pool");
      return ERR_BEGIN_THREAD;
    }
    g_pool_started = true;
  }
  // The single port setting wins over the listener list when its key is present, and also serves
  // when the list is empty.
  std::vector<ListenerAddress> addresses;
  if (config->smtp_port_key || config->smtp_listeners.empty())
    addresses.push_back({"all", config->smtp.port, config->smtp.use_ssl});
  else
    addresses = config->smtp_listeners;
  for (const ListenerAddress &address : addresses) {
    GuardedBlock *block = new_listener(address.address.c_str(), address.port, address.tls);
    if (!block) return ERR_MEMORY;
    // Stored before the open so that a block whose open or thread start fails is still freed by
    // the stop.
    g_listeners.push_back(block);
    int rc = listener_open(block);
    if (rc != 0) return rc;
    auto *record = static_cast<SmtpListener *>(gblock_lock(block));
    // Created with the block locked: the new thread's first lock waits until its handle has been
    // stored.
    record->thread = Sys_x_CreateThread(listener_thread, block);
    SysHandle thread = record->thread;
    gblock_unlock(block);
    if (!thread) {
      listener_close(block);
      return err_fail(ERR_BEGIN_THREAD, "smtp listener");
    }
  }
  return 0;
}

void smtp_module_resize_pool(int count) { (void)threadpool_resize(&g_smtp_pool, count); }

// Flags the run, ends and joins the listener threads, and only then takes down the pool, so no
// thread dispatches to a destroyed pool.
void smtp_module_stop() {
  std::shared_ptr<SmtpRun> stopped;
  {
    std::lock_guard<std::mutex> lock(g_run_mutex);
    stopped = g_run;
    // A new run goes in before the old one is flagged, so a later start does not begin with the
    // flag already set.
    g_run = std::make_shared<SmtpRun>();
  }
  stopped->stop = true;
  for (GuardedBlock *block : g_listeners) {
    auto *record = static_cast<SmtpListener *>(gblock_lock(block));
    record->flags |= 1u;
    // The accept wait ends at once instead of after its round.
    for (int i = 0; i < record->socket_count; i++) Sys_x_ShutdownSocket(record->sockets[i]);
    // Read under the lock but waited on after the unlock, because the thread takes the same lock
    // on its way out. The wait of 4 + 2 = 6 seconds outlasts one accept round.
    SysHandle thread = record->thread;
    gblock_unlock(block);
    if (thread) {
      (void)Sys_x_WaitThread(thread, kAcceptWait + 2);
      Sys_x_CloseThread(thread, 0);
    }
    gblock_free(block);
  }
  g_listeners.clear();
  if (g_pool_started) {
    // The pool's workers are joined after their sessions: wake those first.
    smtpd_sessions_interrupt();
    threadpool_destroy(&g_smtp_pool);
    g_pool_started = false;
  }
}
