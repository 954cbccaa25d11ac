// TLS contexts per domain and TLS connections over OpenSSL.
//
// Each entry holds a server and a client context made from one PEM file.
// Handshakes, reads and writes run on a non-blocking socket and wait with
// poll for the direction OpenSSL asks for, up to the caller's time limit.
#include "foundation/sys/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"

struct TlsConn {
  SSL *ssl;
  SysSocket socket;
};

namespace {

struct CtxFree {
  void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

struct TlsEntry {
  std::string domain;
  CtxPtr client;
  CtxPtr server;
};

}  // namespace

struct TlsManager {
  std::mutex mutex;
  std::vector<std::unique_ptr<TlsEntry>> entries;  // in file order
  std::string default_domain;
};

namespace {

// OpenSSL 3 initialises itself and its error strings on first use and
// serves its own locks; this call only makes the start explicit, once.
void library_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  });
}

void log_context_error(int code, const char *format, const char *argument) {
  log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, code, format, argument ? argument : "");
}

// A context for one side with the certificate and key of path; null after
// the log line that says why.
CtxPtr context_new(const char *path, int server_side) {
  CtxPtr ctx(SSL_CTX_new(server_side ? TLS_server_method() : TLS_client_method()));
  if (!ctx) {
    log_context_error(1200, "Cannot create SSL context, ssl support is disabled%s", nullptr);
    return nullptr;
  }
  // Current defaults for versions and ciphers; nothing below TLS 1.2, no
  // compression (CRIME), no renegotiation from the client.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A peer that drops the connection without a close notice has closed it
  // all the same: the line protocols above carry their own end marks.
  SSL_CTX_set_options(ctx.get(), SSL_OP_ALL | SSL_OP_NO_COMPRESSION |
                                     SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_BOTH);
  SSL_CTX_sess_set_cache_size(ctx.get(), 128);
  if (!path || !*path) {
    log_context_error(1201, "Certificate file not found, ssl support is disabled%s", nullptr);
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), path) != 1) {
    ERR_clear_error();
    log_context_error(1202, "Error reading certificate file: %s, ssl support is disabled", path);
    return nullptr;
  }
  // A missing or unreadable key is caught by the check below.
  SSL_CTX_use_PrivateKey_file(ctx.get(), path, SSL_FILETYPE_PEM);
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    log_context_error(1203, "Private key does not match the certificate, ssl support is disabled%s",
                      nullptr);
    return nullptr;
  }
  ERR_clear_error();
  return ctx;
}

TlsEntry *find_locked(TlsManager *manager, const char *domain) {
  for (auto &entry : manager->entries)
    if (strcasecmp(entry->domain.c_str(), domain) == 0) return entry.get();
  return nullptr;
}

TlsEntry *pick_locked(TlsManager *manager, const char *domain) {
  if (domain && *domain) {
    if (TlsEntry *entry = find_locked(manager, domain)) return entry;
  }
  if (manager->entries.empty()) return nullptr;
  for (auto &entry : manager->entries)
    if (entry->domain == manager->default_domain) return entry.get();
  return manager->entries.front().get();
}

// Waits until the socket is ready for what OpenSSL asked for or until
// deadline_ms; false at the deadline.
bool wait_ready(SysSocket socket, int ssl_error, int64_t deadline_ms) {
  int64_t left = deadline_ms - Sys_x_NowMs();
  if (left <= 0) return false;
  pollfd item{};
  item.fd = socket;
  item.events = ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  if (ssl_error == SSL_ERROR_WANT_X509_LOOKUP) {
    Sys_x_SleepMs(1);
    return true;
  }
  int rc = poll(&item, 1, int(left > 1000 ? 1000 : left));
  return rc >= 0 || errno == EINTR;
}

bool retryable(int ssl_error) {
  return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE ||
         ssl_error == SSL_ERROR_WANT_X509_LOOKUP;
}

int64_t deadline_after(int t) { return Sys_x_NowMs() + int64_t(t > 0 ? t : 0) * 1000; }

// Handshake on a fresh connection object; the connection, or null.
TlsConn *handshake(SSL *ssl, SysSocket socket, int t, int server_side) {
  std::unique_ptr<SSL, decltype(&SSL_free)> owner(ssl, SSL_free);
  char peer[SYS_ADDR_TEXT_SIZE] = "";
  SysSockAddr address{};
  if (Sys_x_GetPeerAddr(socket, &address) == 0) Sys_x_SockAddrToText(&address, peer);
  // The session id context may hold at most SSL_MAX_SID_CTX_LENGTH bytes.
  std::string context = std::string(peer) + (server_side ? "Corvane_Server" : "Corvane_Client");
  if (context.size() > SSL_MAX_SID_CTX_LENGTH) context.resize(SSL_MAX_SID_CTX_LENGTH);
  SSL_set_session_id_context(ssl, reinterpret_cast<const unsigned char *>(context.data()),
                             unsigned(context.size()));
  if (Sys_x_SetNonBlocking(socket, 1) != 0) return nullptr;
  if (SSL_set_fd(ssl, socket) != 1) return nullptr;
  if (server_side)
    SSL_set_accept_state(ssl);
  else
    SSL_set_connect_state(ssl);
  int64_t deadline = deadline_after(t);
  for (;;) {
    int rc = server_side ? SSL_accept(ssl) : SSL_connect(ssl);
    if (rc == 1) break;
    int kind = SSL_get_error(ssl, rc);
    if (!retryable(kind) || !wait_ready(socket, kind, deadline)) {
      ERR_clear_error();
      return nullptr;
    }
  }
  auto *conn = static_cast<TlsConn *>(Sys_x_Alloc(sizeof(TlsConn)));
  if (!conn) return nullptr;
  conn->ssl = owner.release();
  conn->socket = socket;
  return conn;
}

}  // namespace

namespace {

// The client context without a certificate of its own, made once; the
// system CA store is read when it is made.
SSL_CTX *plain_client_context() {
  static SSL_CTX *ctx = [] {
    library_init();
    SSL_CTX *made = SSL_CTX_new(TLS_client_method());
    if (!made) return made;
    SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
    SSL_CTX_set_options(made, SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                  SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(made, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_default_verify_paths(made);
    ERR_clear_error();
    return made;
  }();
  return ctx;
}

bool is_ip_literal(const char *name) {
  for (const char *p = name; *p; p++)
    if (!(std::isdigit(static_cast<unsigned char>(*p)) || *p == '.' || *p == ':')) return false;
  return std::strchr(name, '.') || std::strchr(name, ':');
}

}  // namespace

TlsConn *tls_open_client(SysSocket socket, const char *server_name, int verify, int t) {
  SSL_CTX *ctx = plain_client_context();
  if (!ctx || socket == SYS_INVALID_SOCKET) return nullptr;
  SSL *ssl = SSL_new(ctx);
  if (!ssl) {
    ERR_clear_error();
    return nullptr;
  }
  bool named = server_name && *server_name;
  bool ip = named && is_ip_literal(server_name);
  if (named && !ip) SSL_set_tlsext_host_name(ssl, server_name);
  if (verify) {
    // Without a name to check there is nothing a chain could prove.
    int ok = 0;
    if (named && !ip) ok = SSL_set1_host(ssl, server_name);
    if (named && ip) ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name);
    if (ok != 1) {
      SSL_free(ssl);
      ERR_clear_error();
      return nullptr;
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  }
  return handshake(ssl, socket, t, 0);
}

TlsManager *tls_manager() {
  static TlsManager *manager = new TlsManager;
  return manager;
}

TlsManager *tls_manager_new() { return new (std::nothrow) TlsManager; }

void tls_manager_free(TlsManager *manager) {
  if (!manager) return;
  if (manager == tls_manager()) {
    tls_manager_reset(manager);
    return;
  }
  delete manager;
}

int tls_manager_init(TlsManager *manager) {
  library_init();
  tls_manager_reset(manager);
  return 0;
}

void tls_manager_set_default(TlsManager *manager, const char *domain) {
  if (!manager || !domain) return;
  std::lock_guard<std::mutex> guard(manager->mutex);
  manager->default_domain = domain;
}

void tls_manager_reset(TlsManager *manager) {
  if (!manager) return;
  std::vector<std::unique_ptr<TlsEntry>> old;
  {
    std::lock_guard<std::mutex> guard(manager->mutex);
    old.swap(manager->entries);
  }
  // Open connections hold their own reference to the contexts.
}

int tls_manager_add(TlsManager *manager, const char *domain, const char *path) {
  if (!manager || !domain) return -2;
  {
    std::lock_guard<std::mutex> guard(manager->mutex);
    if (find_locked(manager, domain)) return -1;
  }
  library_init();
  auto entry = std::make_unique<TlsEntry>();
  entry->domain = domain;
  entry->client = context_new(path, 0);
  if (!entry->client) return -2;
  entry->server = context_new(path, 1);
  if (!entry->server) return -2;
  std::lock_guard<std::mutex> guard(manager->mutex);
  if (find_locked(manager, domain)) return -1;
  manager->entries.push_back(std::move(entry));
  return 0;
}

bool tls_manager_has(TlsManager *manager, const char *domain) {
  if (!manager || !domain) return false;
  std::lock_guard<std::mutex> guard(manager->mutex);
  return find_locked(manager, domain) != nullptr;
}

int tls_manager_count(TlsManager *manager) {
  if (!manager) return 0;
  std::lock_guard<std::mutex> guard(manager->mutex);
  return int(manager->entries.size());
}

int tls_manager_pick(TlsManager *manager, const char *domain, char *buffer, size_t size) {
  if (!manager) return -1;
  std::lock_guard<std::mutex> guard(manager->mutex);
  TlsEntry *entry = pick_locked(manager, domain);
  if (!entry) return -1;
  if (buffer && size) Sys_x_Snprintf(buffer, size, "%s", entry->domain.c_str());
  return 0;
}

TlsConn *tls_open(TlsManager *manager, const char *domain, SysSocket socket, int t,
                  int server_side) {
  if (!manager || socket == SYS_INVALID_SOCKET) return nullptr;
  SSL *ssl = nullptr;
  {
    // SSL_new takes its own reference on the context, so a reload that
    // drops the entry meanwhile does not pull it from under the connection.
    std::lock_guard<std::mutex> guard(manager->mutex);
    TlsEntry *entry = pick_locked(manager, domain);
    if (!entry) return nullptr;
    ssl = SSL_new(server_side ? entry->server.get() : entry->client.get());
  }
  if (!ssl) {
    ERR_clear_error();
    return nullptr;
  }
  return handshake(ssl, socket, t, server_side);
}

int tls_read(TlsConn *connection, void *buffer, int n, int t) {
  if (!connection || !buffer || n <= 0) return -1;
  int64_t deadline = deadline_after(t);
  for (;;) {
    int rc = SSL_read(connection->ssl, buffer, n);
    if (rc > 0) return rc;
    int kind = SSL_get_error(connection->ssl, rc);
    if (kind == SSL_ERROR_ZERO_RETURN) return rc;
    if (!retryable(kind) || !wait_ready(connection->socket, kind, deadline)) {
      ERR_clear_error();
      return -1;
    }
  }
}

int tls_write_all(TlsConn *connection, const void *buffer, int n, int t) {
  if (!connection || !buffer || n <= 0) return 0;
  const char *data = static_cast<const char *>(buffer);
  int done = 0;
  int64_t deadline = deadline_after(t);
  while (done < n) {
    int rc = SSL_write(connection->ssl, data + done, n - done);
    if (rc > 0) {
      done += rc;
      deadline = deadline_after(t);
      continue;
    }
    int kind = SSL_get_error(connection->ssl, rc);
    if (!retryable(kind) || !wait_ready(connection->socket, kind, deadline)) {
      ERR_clear_error();
      break;
    }
  }
  return done;
}

char *tls_describe(TlsConn *connection, char *buffer, size_t size) {
  if (!buffer || !size) return buffer;
  buffer[0] = '\0';
  if (!connection) return buffer;
  const SSL_CIPHER *cipher = SSL_get_current_cipher(connection->ssl);
  if (!cipher) return buffer;
  Sys_x_Snprintf(buffer, size, "protocol=%s, cipher=%s(%d)", SSL_get_version(connection->ssl),
                 SSL_CIPHER_get_name(cipher), SSL_CIPHER_get_bits(cipher, nullptr));
  return buffer;
}

void tls_conn_free(TlsConn **connection) {
  if (!connection || !*connection) return;
  SSL_shutdown((*connection)->ssl);
  SSL_free((*connection)->ssl);
  ERR_clear_error();
  Sys_x_Free(*connection);
  *connection = nullptr;
}
