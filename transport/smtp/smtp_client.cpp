// Opening a channel to a remote SMTP server: resolve, network control,
// connect (each address in turn), greeting, EHLO/HELO with the SIZE and
// STARTTLS announcements, TLS and gateway authentication.
//
// EHLO comes first: STARTTLS and AUTH exist only after it (RFC 3207,
// RFC 4954). A server that refuses it is greeted with HELO, once.
#include "transport/smtp/smtp_client_private.h"

#include "core/netctl.h"
#include "core/server_config.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/text/str.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr int kChannelSize = 4096;

struct SysFree {
  void operator()(char *p) const { Sys_x_Free(p); }
};
using Text = std::unique_ptr<char, SysFree>;

void log_line(int level, int code, const char *format, const char *a, const char *b = "",
              const char *c = "") {
  log_module(LOG_MOD_SENDMAIL, 0, level, code, format, a, b, c);
}

// Connects to the first address of list (", " separated) that answers,
// from bind_address when set. The socket, or SYS_INVALID_SOCKET with the
// error set.
SysSocket connect_any(const char *list, int port, const char *bind_address, int t) {
  std::string addresses = list;
  std::string port_text = std::to_string(port);
  size_t pos = 0;
  while (pos <= addresses.size()) {
    size_t end = addresses.find(',', pos);
    if (end == std::string::npos) end = addresses.size();
    std::string one = addresses.substr(pos, end - pos);
    pos = end + 1;
    while (!one.empty() && one.front() == ' ') one.erase(0, 1);
    while (!one.empty() && one.back() == ' ') one.pop_back();
    if (one.empty()) continue;
    SysSockAddr peer{};
    // Text that does not parse as an address is passed over, so one bad entry does not spoil the
    // others.
    if (Sys_x_MakeSockAddrText(&peer, one.c_str(), port) != 0) continue;
    // Each address gets a socket of its own, because the family can differ from one entry to the
    // next.
    SysSocket s = Sys_x_CreateSocket(peer.family, SYS_SOCK_STREAM, 0);
    // Failing to create or bind a socket ends the whole search; only a failed connect moves on to
    // the next address.
    if (s == SYS_INVALID_SOCKET) {
      err_set(ERR_SOCKET_CREATE);
      return SYS_INVALID_SOCKET;
    }
    if (bind_address && *bind_address) {
      // Port 0 leaves the choice of the local port to the system.
      SysSockAddr local{};
      if (Sys_x_MakeSockAddrText(&local, bind_address, 0) != 0 || Sys_x_Bind(s, &local) != 0) {
        log_line(LOG_ERROR, 1130, "fail to bind client socket to ip(%s)", bind_address);
        Sys_x_CloseSocket(s);
        err_set(ERR_SOCKET_BIND, bind_address);
        return SYS_INVALID_SOCKET;
      }
    }
    // The time-out counts per address, not for the list: three silent addresses with t 60 can take
    // about 180 seconds.
    int rc = Sys_x_ConnectTimeout(s, &peer, t);
    if (rc == 0) {
      log_line(LOG_MESSAGE, 1131, "success to connect remote SMTP server(%s:%s)", one.c_str(),
               port_text.c_str());
      // The connected socket now belongs to the caller, which must close it or hand it to a
      // channel.
      return s;
    }
    log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 1132,
               "fail to connect remote SMTP server(%s:%s), return code(%d)", one.c_str(),
               port_text.c_str(), rc);
    Sys_x_CloseSocket(s);
  }
  // Read the error before err_set below replaces it, or the log line would lose the reason.
  int last = err_get();
  if (last < 0)
    log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 1133,
               "fail to connect remote SMTP server(%s),because %s", list, err_text(last));
  else
    log_line(LOG_ERROR, 1133, "fail to connect remote SMTP server(%s)", list);
  err_set(ERR_SOCKET_CREATE, list);
  return SYS_INVALID_SOCKET;
}

// The name to greet with: the given one, else the local address's host
// name, else the address as a literal ("[a.b.c.d]", RFC 5321 4.1.3).
std::string helo_name(const char *given, SysSocket s) {
  // Without a given name the socket must already be connected, since the name is then derived from
  // its local end.
  if (given && *given) return given;
  SysSockAddr local{};
  if (Sys_x_GetLocalAddr(s, &local) != 0) return "localhost";
  char name[SYS_HOST_NAME_SIZE] = "";
  // A lookup that succeeds with an empty name counts as failed, so the greeting never ends in a
  // bare space.
  if (Sys_x_ReverseLookup(&local, name) == 0 && name[0]) return name;
  char text[SYS_ADDR_TEXT_SIZE] = "";
  Sys_x_SockAddrToText(&local, text);
  return std::string("[") + text + "]";
}

// Reads the SIZE and STARTTLS announcements of an EHLO (or HELO) reply:
// each line after its first four characters.
void parse_extensions(SmtpClient *client, const char *reply) {
  const char *line = reply;
  // The last line, with or without its CRLF, ends the loop: line becomes null or points at the
  // terminator.
  while (line && *line) {
    const char *end = std::strstr(line, "\r\n");
    std::string text(line, end ? size_t(end - line) : std::strlen(line));
    line = end ? end + 2 : nullptr;
    // The four characters are the code and its separator, as in "250-" or "250 ". A line with
    // nothing after them announces nothing.
    if (text.size() <= 4) continue;
    const char *word = text.c_str() + 4;
    // The character after SIZE is checked so that a longer keyword with the same beginning does
    // not match. "250-SIZE 35882577" gives the word "SIZE 35882577" and a limit of 35882577; a
    // bare "SIZE" sets the flag and leaves the limit at 0, unknown.
    if (!str_ncompare_nocase(word, "SIZE", 4) &&
        (word[4] == '\0' || word[4] == ' ' || word[4] == '\r' || word[4] == '\n')) {
      client->flags |= SMTP_CLIENT_SIZE;
      if (word[4] == ' ' && word[5] >= '0' && word[5] <= '9') {
        // The limit is held in an int, so larger announcements are clamped: "SIZE 5000000000"
        // becomes 2147483647.
        long value = std::strtol(word + 5, nullptr, 10);
        client->size_limit = value > 0x7FFFFFFF ? 0x7FFFFFFF : int(value);
      }
    } else if (!str_compare_nocase(word, "STARTTLS")) {
      // The whole word must match here, unlike SIZE, which may carry a parameter.
      client->flags |= SMTP_CLIENT_STARTTLS;
    }
  }
}

// EHLO, and HELO once when it is refused. 0, or ERR_BAD_SERVER_RESPONSE
// (reply stored) / SMTP_CHANNEL_FAILED.
int greet(SmtpClient *client, const std::string &name, const char *target, SmtpReply *reply) {
  char buffer[SMTP_CLIENT_REPLY_SIZE];
  // This runs a second time after TLS starts, so what an earlier reply announced is wiped first.
  // SMTP_CLIENT_TLS is left alone, as it describes the channel and not the reply.
  client->flags &= ~(SMTP_CLIENT_SIZE | SMTP_CLIENT_STARTTLS | SMTP_CLIENT_ESMTP);
  client->size_limit = 0;
  std::string ehlo = "EHLO " + name;
  int code = smtp_client_command(client, ehlo.c_str(), buffer, sizeof buffer);
  // A negative code means that no reply came. HELO is not tried then; it is only for a server that
  // answered EHLO with something other than 2xx.
  if (code < 0) {
    err_set(ERR_BAD_SERVER_RESPONSE, "smtp send command(helo) 1");
    log_line(LOG_ERROR, 1134,
             "fail to create channel to %s, because can not get remote server HELO response",
             target);
    return SMTP_CHANNEL_FAILED;
  }
  if (smtp_code_in_class(code, 200)) {
    client->flags |= SMTP_CLIENT_ESMTP;
    parse_extensions(client, buffer);
    return 0;
  }
  std::string helo = "HELO " + name;
  code = smtp_client_command(client, helo.c_str(), buffer, sizeof buffer);
  if (code < 0) {
    err_set(ERR_BAD_SERVER_RESPONSE, "smtp send command(helo) 2");
    log_line(LOG_ERROR, 1135, "fail to create channel to %s", target);
    return SMTP_CHANNEL_FAILED;
  }
  if (!smtp_code_in_class(code, 200)) {
    smtp_reply_set(reply, code, buffer);
    err_set(ERR_BAD_SERVER_RESPONSE, buffer);
    return ERR_BAD_SERVER_RESPONSE;
  }
  // SMTP_CLIENT_ESMTP stays clear on this path, even if the reply carried extension lines.
  parse_extensions(client, buffer);
  return 0;
}

// Decides both whether to authenticate and whether the TLS certificate must verify. User and
// password are not looked at here; smtp_client_auth rejects a gateway that lacks them.
bool has_credentials(const SmtpGateway *gateway) {
  return gateway && gateway->mechanism != 0 && gateway->sender && *gateway->sender;
}

// Deleter for a half-opened client: closes without sending QUIT, then frees the record.
void close_client(SmtpClient *client) {
  if (!client) return;
  if (client->channel) (void)chan_close(client->channel, 1);
  Sys_x_Free(client);
}

// Tells open_once how to go on: kPlain continues on the same channel, kOn requires a new greeting,
// kFailed gives up, and kHandshakeFailed allows a fresh connection without TLS.
enum class TlsOutcome { kPlain, kOn, kFailed, kHandshakeFailed };

// STARTTLS when asked for, or when offered. Toward a gateway that will
// get credentials the certificate must verify for host.
TlsOutcome start_tls(SmtpClient *client, const char *host, const char *target, bool required,
                     bool verify, SmtpReply *reply, int *rc) {
  // When required is set the command goes out even if the server did not announce it, and the
  // server's answer decides.
  if (!required && !(client->flags & SMTP_CLIENT_STARTTLS)) return TlsOutcome::kPlain;
  char buffer[SMTP_CLIENT_REPLY_SIZE];
  int code = smtp_client_command(client, "STARTTLS", buffer, sizeof buffer);
  if (code < 0) {
    err_set(ERR_BAD_SERVER_RESPONSE, "smtp send command(STARTTLS) 1");
    log_line(LOG_ERROR, 1136,
             "fail to create channel to %s, because can not get remote server STARTTLS response",
             target);
    *rc = SMTP_CHANNEL_FAILED;
    return TlsOutcome::kFailed;
  }
  if (!smtp_code_in_class(code, 200)) {
    // Offered but refused: an MX host is still reached in plain text.
    if (!required && !verify) return TlsOutcome::kPlain;
    // Reached when TLS was asked for or credentials are to follow; in both cases going on in plain
    // text is not allowed.
    smtp_reply_set(reply, code, buffer);
    err_set(ERR_BAD_SERVER_RESPONSE, buffer);
    *rc = ERR_BAD_SERVER_RESPONSE;
    return TlsOutcome::kFailed;
  }
  if (chan_start_tls_client(client->channel, host, verify ? 1 : 0, client->timeout) != 0) {
    err_set(ERR_BAD_SERVER_RESPONSE, verify ? "TLS handshake or certificate check failed"
                                            : "TLS handshake failed");
    log_line(LOG_ERROR, 1137, "fail to create channel to %s, because TLS failed(%s)", target,
             verify ? "certificate not verified" : "handshake");
    *rc = ERR_BAD_SERVER_RESPONSE;
    // After a broken handshake this connection cannot return to plain SMTP, so a retry needs a new
    // one. That is allowed only when TLS was optional and no credentials are involved; otherwise
    // the retry would drop the protection that was demanded.
    return required || verify ? TlsOutcome::kFailed : TlsOutcome::kHandshakeFailed;
  }
  client->flags |= SMTP_CLIENT_TLS;
  return TlsOutcome::kOn;
}

// The arguments of smtp_open_channel, bundled so that both attempts get the same set. The pointers
// are borrowed from the caller.
struct OpenArgs {
  const char *target;
  const char *helo;
  char *address_out;
  size_t address_size;
  int t;
  SmtpReply *reply;
  const SmtpGateway *gateway;
  bool use_starttls;
  const char *bind_address;
  NetctlHold *hold;
};

// One attempt from resolving to authentication. A null result with *retry_plain true means that
// only the optional TLS handshake failed; any other null is final.
SmtpClient *open_once(const OpenArgs &a, bool try_tls, bool *retry_plain) {
  *retry_plain = false;
  char host[257];
  int port = 25;
  auto cfg = server_config();
  int default_port = cfg->smtp.port > 0 ? cfg->smtp.port : 25;
  // A port in the target wins over the configured one: "mx.example.com:2525" uses 2525,
  // "mx.example.com" the configured port, or 25 when that is not positive.
  if (net_parse_host_port(a.target, host, sizeof host, &port, default_port) != 0 || !host[0]) {
    err_set(ERR_BAD_DNS_RESPONSE, a.target);
    return nullptr;
  }
  Text addresses(ip_text_of_host(host));
  if (!addresses) {
    log_line(LOG_ERROR, 1138, "can't query the domain(%s)", host);
    err_set(ERR_BAD_DNS_RESPONSE, host);
    return nullptr;
  }
  // Filled before connecting, so the caller has the address text even when the connection fails.
  // Text too long for the buffer is cut and still terminated.
  if (a.address_out && a.address_size) {
    std::snprintf(a.address_out, a.address_size, "%s", addresses.get());
  }
  // Asked before any socket exists, so a controlled address is never contacted. A null hold skips
  // the check, which the second attempt relies on.
  if (a.hold && netctl_check(netctl_sendmail(), addresses.get(), "", NETCTL_IP, a.hold) !=
                    NETCTL_ALLOWED) {
    log_line(LOG_MESSAGE, 1139, "IP(%s) was controled by SendMail NetworkControl",
             addresses.get());
    err_set(ERR_NETCTL_CONTROLLED, addresses.get());
    return nullptr;
  }
  SysSocket s = connect_any(addresses.get(), port, a.bind_address, a.t);
  if (s == SYS_INVALID_SOCKET) return nullptr;
  // Kept in a variable because the same name is used again in the greeting after TLS.
  std::string name = helo_name(a.helo, s);
  auto *client = static_cast<SmtpClient *>(Sys_x_Alloc(sizeof(SmtpClient)));
  Channel *channel = client ? chan_create(s, kChannelSize) : nullptr;
  // No channel has taken over the socket yet, so it is closed by hand here.
  if (!channel) {
    Sys_x_Free(client);
    Sys_x_CloseSocket(s);
    err_set(ERR_MEMORY);
    return nullptr;
  }
  *client = SmtpClient{channel, 0, 0, a.t};
  chan_set_peer(channel, host);
  // From here each early return closes the channel and frees the record through owner; only
  // release() hands them on.
  std::unique_ptr<SmtpClient, void (*)(SmtpClient *)> owner(client, close_client);

  char buffer[SMTP_CLIENT_REPLY_SIZE];
  int code = smtp_read_reply(channel, buffer, sizeof buffer, a.t);
  smtp_log_server(buffer);
  if (!smtp_code_in_class(code, 200)) {
    Text info(str_format("can't get remote smtp server welcome message(%d)", code));
    err_set(ERR_BAD_SERVER_RESPONSE, info.get());
    log_line(LOG_ERROR, 1140,
             "fail to create channel to %s, because can't get remote smtp server welcome "
             "message",
             a.target);
    // Only a real refusal is stored. A missing greeting has a negative code and leaves the
    // caller's reply as it was.
    if (code >= 400) smtp_reply_set(a.reply, code, buffer);
    return nullptr;
  }
  if (greet(client, name, a.target, a.reply) != 0) return nullptr;
  bool credentials = has_credentials(a.gateway);
  // On the plain retry try_tls is false, and use_starttls is false too, since a required handshake
  // that fails never asks for a retry.
  if (try_tls || a.use_starttls) {
    int rc = 0;
    switch (start_tls(client, host, a.target, a.use_starttls, credentials, a.reply, &rc)) {
      case TlsOutcome::kPlain:
        break;
      case TlsOutcome::kOn:
        // What was said before TLS counts for nothing (RFC 3207 4.2).
        if (greet(client, name, a.target, a.reply) != 0) return nullptr;
        break;
      case TlsOutcome::kHandshakeFailed:
        *retry_plain = true;
        return nullptr;
      case TlsOutcome::kFailed:
      default:
        return nullptr;
    }
  }
  if (credentials) {
    // Must follow TLS and the second greeting, so that the secrets travel over the channel in its
    // final state. On failure the client is released to smtp_client_quit, which frees it; keeping
    // it in owner as well would free it twice.
    if (smtp_client_auth(client, a.gateway, a.reply) != 0) {
      Text chain(err_chain_string());
      log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 1141, "%s", chain ? chain.get() : "");
      log_line(LOG_ERROR, 1142, "remote smtp gateway auth fail(username:%s)",
               a.gateway->user ? a.gateway->user : "");
      (void)smtp_client_quit(owner.release(), 0, nullptr);
      return nullptr;
    }
  }
  return owner.release();
}

}  // namespace

void smtp_log_client(const char *command) {
  if (server_config()->sendmail.log_session)
    log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 1143, "client:%s", command ? command : "");
}

void smtp_log_server(const char *reply) {
  if (server_config()->sendmail.log_session)
    log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 1144, "server:%s", reply ? reply : "");
}

// The command is logged word for word, so a line that holds a secret must go through
// secret_command in the authentication code instead.
int smtp_client_command(SmtpClient *client, const char *command, char *buffer, size_t size) {
  smtp_log_client(command);
  int code = smtp_command(client->channel, command, buffer, size, client->timeout);
  // The buffer is logged only when a reply was read.
  if (code >= 0) smtp_log_server(buffer);
  return code;
}

SmtpClient *smtp_open_channel(const char *target, const char *helo, char *address_out,
                              size_t address_size, int t, SmtpReply *reply,
                              const SmtpGateway *gateway, int use_starttls,
                              const char *bind_address, NetctlHold *hold) {
  // Cleared first, so that a failure before resolving leaves an empty string and not old text.
  if (address_out && address_size) address_out[0] = '\0';
  // 256 characters and the terminator just fill the 257-byte host buffer in open_once. A null
  // target ends with the same error.
  if (!target || std::strlen(target) > 256) {
    err_set(ERR_BAD_DNS_RESPONSE, "target too long");
    return nullptr;
  }
  if (t <= 0) t = 60;
  OpenArgs args{target, helo, address_out, address_size, t, reply, gateway, use_starttls != 0,
                bind_address, hold};
  bool retry_plain = false;
  SmtpClient *client = open_once(args, true, &retry_plain);
  if (client || !retry_plain) return client;
  // A peer whose offered TLS cannot be negotiated is reached in plain text,
  // as it would be had it offered none; the network-control slot is kept.
  args.hold = nullptr;
  // The first connection is already closed, so this pass resolves and connects afresh. It sends no
  // STARTTLS and so cannot ask for another retry: two attempts are the limit.
  return open_once(args, false, &retry_plain);
}
