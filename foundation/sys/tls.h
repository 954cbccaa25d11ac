// TLS contexts and connections for STARTTLS, STLS, TLS on connect and the
// SMTP client.
//
// A TlsManager keeps one entry per configured domain, each with a client and
// a server context made from one PEM file holding the certificate (chain)
// and its private key. The entries come from conf/sslcert.xml, which the
// core reads and hands over entry by entry (tls_manager_add). Connections
// are opened on an already connected socket, which is switched to
// non-blocking, and are read and written with whole-second time-outs.
//
// Protocol and cipher choice are OpenSSL's current defaults with TLS 1.2 as
// the lowest version and no compression. The OpenSSL library of this system
// (3.x) locks itself, so no locking callbacks are installed.
//
// The manager's list has its own lock: a reload may replace the entries while
// sessions open connections. A connection keeps its context alive after the
// entry is dropped (OpenSSL counts the references).
#pragma once

#include <cstddef>

#include "foundation/sys/sys_x_sock.h"

struct TlsManager;
struct TlsConn;

// The process-wide manager (the server's g_tls_manager); created empty on
// first use and kept until the process ends.
TlsManager *tls_manager();

// A separate, empty manager (tests, tools); free with tls_manager_free.
// Null when memory runs out.
[[nodiscard]] TlsManager *tls_manager_new();
// Frees a manager made by tls_manager_new with its entries (null-safe; the
// process-wide manager is only reset).
void tls_manager_free(TlsManager *manager);

// Makes the manager empty and readies the library; 0.
int tls_manager_init(TlsManager *manager);
// Replaces the default domain name with a copy; null is ignored.
void tls_manager_set_default(TlsManager *manager, const char *domain);
// Drops every entry (connections already open stay valid).
void tls_manager_reset(TlsManager *manager);
// Adds an entry for domain with the PEM file at path: 0; -2 for a null
// domain or when the contexts cannot be made (logged on the system log, codes
// 1200 to 1204); -1 when the domain (ignoring case) is already listed.
int tls_manager_add(TlsManager *manager, const char *domain, const char *path);
// True when the domain (ignoring case) has an entry.
bool tls_manager_has(TlsManager *manager, const char *domain);
// Number of entries.
int tls_manager_count(TlsManager *manager);
// Domain of the entry tls_open would use for domain (null: the default entry),
// copied into buffer (size bytes); 0, or -1 when there is no entry.
int tls_manager_pick(TlsManager *manager, const char *domain, char *buffer, size_t size);

// Opens a TLS connection on a connected socket: the entry of domain when
// given and listed, else the default entry (the default domain's, else the
// first). server_side 1 accepts (a server answering STARTTLS), 0 connects
// (a client). The handshake must finish within t seconds. The socket is left
// non-blocking. Null when there is no entry or the handshake fails; no error
// code is recorded. Free with tls_conn_free (the socket stays open).
[[nodiscard]] TlsConn *tls_open(TlsManager *manager, const char *domain, SysSocket socket, int t,
                                int server_side);
// Opens a client connection that needs no certificate of its own (the SMTP
// client toward other servers). server_name (may be null) is sent as SNI
// when it is a host name. With verify set, the peer's chain must verify
// against the system's CA store (OpenSSL's default paths, which honour
// SSL_CERT_FILE and SSL_CERT_DIR) and its certificate must name
// server_name (a host name or an IP address); otherwise any certificate is
// taken. Null when the handshake or the check fails (nothing recorded).
[[nodiscard]] TlsConn *tls_open_client(SysSocket socket, const char *server_name, int verify,
                                       int t);
// Reads once up to n bytes within t seconds: the count; 0 or less when the
// peer closed the TLS session; -1 on failure or time-out. Nothing recorded.
int tls_read(TlsConn *connection, void *buffer, int n, int t);
// Writes all n bytes; the time limit of t seconds is renewed after each
// write that made progress. Returns the number of bytes written (below n on
// failure or time-out).
int tls_write_all(TlsConn *connection, const void *buffer, int n, int t);
// "protocol=%s, cipher=%s(%d)" of the connection into buffer (size bytes);
// an empty text when there is no current cipher. Returns buffer.
char *tls_describe(TlsConn *connection, char *buffer, size_t size);
// Sends the TLS close notice (best effort), frees the connection and clears
// the caller's pointer (null-safe).
void tls_conn_free(TlsConn **connection);
