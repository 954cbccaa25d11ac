// Buffered line channel: one connected socket with a ring buffer for reading
// lines, optionally running over a TLS connection (tls.h) after STARTTLS or
// from the start.
//
// Every protocol server and client speaks through a Channel. Lines are read
// up to LF with a per-read and a whole-line time-out and come back without
// their line end; lines are written with CRLF appended. Two senders transfer
// stored message files with dot-stuffing at the end of DATA, RETR and the
// like. All time-outs are whole seconds. A channel is used by one thread at
// a time and has no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/sys/sys_x_sock.h"

struct Channel;

// Room for the peer text, NUL included.
inline constexpr size_t CHAN_PEER_SIZE = 128;

// A new channel over socket with an empty ring of capacity bytes (at least
// 1). Null when memory runs out. Close with chan_close.
[[nodiscard]] Channel *chan_create(SysSocket socket, int capacity);
// Frees the TLS connection, the ring and the record. With close_socket
// non-zero also closes the socket and returns -1; otherwise returns the
// socket for the caller to keep using. -1 for a null channel.
int chan_close(Channel *channel, int close_socket);

// The socket of the channel (SYS_INVALID_SOCKET for null).
SysSocket chan_socket(const Channel *channel);
// The peer text (the owner's choice, normally the peer's address; cut to 127
// characters); the read time-out log line quotes it.
void chan_set_peer(Channel *channel, const char *text);
// The peer text ("" for null or when never set).
const char *chan_peer(const Channel *channel);
// Fills the peer text from the socket's peer address; 0 or ERR_PEER_ADDRESS.
int chan_set_peer_from_socket(Channel *channel);
// Number of bytes waiting in the ring.
int chan_pending(const Channel *channel);

// Reads one line into buffer (size bytes, at least 2) without its LF and
// without the CRs before it. t is the per-read time-out, total_t the limit
// for the whole line (0 or less: none). Returns buffer, or null on failure:
// ERR_END_OF_STREAM when the peer closed, ERR_TIMEOUT / ERR_NETWORK from the
// socket, a whole-line time-out (logged "IP(%s) read timeout", no code).
// A line that does not fit in size - 1 bytes (CRs and LF counted):
// - with complete given: the first size - 1 bytes come back as they are,
//   *complete = 0, and the next calls return the rest; *complete = 1 marks
//   the piece that ends the line;
// - without: ERR_LINE_TOO_LONG, null, and the rest of the line is skipped
//   by the next calls (at most size - 1 bytes each, ERR_LINE_TOO_LONG again
//   while no LF came), so it is never taken for a line of its own.
// length (optional) receives the length of the text returned.
char *chan_read_line(Channel *channel, char *buffer, int size, int t, int *length,
                     int *complete, int total_t);
// Reads one line as it came, line end included: the bytes through the next
// LF, or the first size - 1 bytes when no LF comes within them (the next call
// returns the rest). Lets a reader tell CR LF from a bare LF (the end of
// DATA). t is the per-read time-out. Returns the number of bytes stored
// (buffer NUL-terminated), or a negative code as chan_read_line's failures.
int chan_read_line_raw(Channel *channel, char *buffer, int size, int t);
// Reads up to n bytes: first from the ring; when fewer than n came from it,
// one read of the rest from the connection within t. The total delivered, or
// the thread's last error code when that read failed before anything came.
int chan_read(Channel *channel, void *buffer, int n, int t);

// Bounds the reads that follow on the whole, not read by read, so that a
// peer dripping a byte now and then cannot hold the channel: from now, the
// reads may take slack_t seconds plus one second for every min_rate bytes
// received from the connection (min_rate 0 or less: no growth). Once that
// has run out every read fails with ERR_TIMEOUT (info "read deadline")
// until the next call. slack_t 0 or less clears the bound.
void chan_set_read_deadline(Channel *channel, int slack_t, int min_rate);
// True when the reads failed because the deadline above ran out.
bool chan_read_deadline_passed(const Channel *channel);

// Sends text followed by CRLF in one piece within t. The bytes sent when all
// went out, else the thread's last error code. 0 for null text, -1 for a
// null channel.
int chan_write_line(Channel *channel, const char *text, int t);
// Formats the text and sends it with chan_write_line: 0 on success, else the
// thread's last error code; a null format sends nothing and returns 0.
int chan_printf_line(Channel *channel, int t, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Sends n raw bytes within t: n when all went out, else the thread's last
// error code. Null data returns 0.
int chan_write(Channel *channel, const void *data, int n, int t);

// Turns a plain channel to TLS (domain null: the default certificate entry of
// the process-wide manager). server_side 1 for a server answering STARTTLS,
// STLS or TLS on connect, 0 for a client. Bytes already read into the ring
// (plaintext that came after the STARTTLS command or its reply) are
// discarded first (RFC 3207 section 4.2), so nothing read after the
// handshake came over plaintext. Returns 0 when TLS is on (also when it
// already was), -1 when the handshake failed: the channel then stays plain
// but the connection is in an undefined state; callers close it.
int chan_start_tls(const char *domain, Channel *channel, int t, int server_side);
// The same with a manager of the caller's choice (tests, tools).
struct TlsManager;
int chan_start_tls_with(TlsManager *manager, const char *domain, Channel *channel, int t,
                        int server_side);
// Turns a plain channel to TLS as a client without a certificate of its
// own (tls_open_client: SNI server_name, chain and name checked with
// verify). The ring is discarded first as above. 0, or -1 when the
// handshake or the check failed (callers close the connection).
int chan_start_tls_client(Channel *channel, const char *server_name, int verify, int t);
// Frees the TLS connection, if any (the channel is plain afterwards).
void chan_free_tls(Channel *channel);
// True while a TLS connection is attached.
bool chan_is_tls(const Channel *channel);
// "protocol=%s, cipher=%s(%d)" of the TLS connection into buffer; an empty
// text when plain. Returns buffer.
char *chan_tls_describe(Channel *channel, char *buffer, size_t size);

// Progress and abort callbacks of the senders below.
using ChanProgressFunc = int (*)(void *argument);

// Sends the bytes start..end of a file (end -1: to the end of the file),
// mapped read-only, in chunks of the socket's send-buffer size (at most 8192,
// 1024 when it cannot be read), each within max(t, chunk length / 64)
// seconds. With dotstuff set, a "." is put before every line that begins
// with "." (a line begins at start and after every LF); with skip_qz_headers
// also set, header lines (up to the first empty line) of 5 or more bytes
// that begin with "X-QZ" are left out with their continuation lines (those
// that begin with a blank or a tab). progress (when given) is called with progress_arg after each chunk;
// a negative answer stops with ERR_INTERRUPTED. *ends_with_crlf (when given)
// is 1 when the range is at least 2 bytes and ends in CR LF. Returns 0;
// ERR_FILE_OPEN, ERR_CREATE_FILE_MAPPING, ERR_MAP_VIEW, ERR_INTERRUPTED or
// the send's error code on failure.
int chan_send_file_dotstuffed(Channel *channel, const char *path, int64_t start, int64_t end,
                              int t, ChanProgressFunc progress, void *progress_arg,
                              int *ends_with_crlf, int dotstuff, int skip_qz_headers);
// Sends a file from offset start line by line with dot-stuffing (a "." before
// every line that begins with "."), each line within t. With skip_qz_headers
// set, header lines that begin with "X-QZ" are left out with their
// continuation lines; a line that is just
// CRLF (or LF) ends the header. Lines longer than the read buffer are sent in
// pieces, stuffed and filtered as the one line they are. abort (when given)
// is called with abort_arg after each line; non-zero stops. *ends_with_crlf
// (when given) tells whether the last line sent ended in CR LF. Returns 0 at
// the end of the file; ERR_FILE_OPEN (info: the path), the send's error code,
// or ERR_INTERRUPTED after an abort.
int chan_file_send_dotstuffed(const char *path, Channel *channel, int64_t start, int t,
                              ChanProgressFunc abort, void *abort_arg, int skip_qz_headers,
                              int *ends_with_crlf);
