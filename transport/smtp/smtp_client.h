// The outgoing side of SMTP: a channel to a remote server (connect,
// greeting, EHLO or HELO, STARTTLS, gateway authentication), one message
// sent over it, and its close. The delivery threads decide whom to send to
// and when to retry; one call here makes one attempt and reports how it
// ended in an SmtpReply.
//
// Time-outs are per phase: SMAIL_TIMEOUT (60 when 0 or less) bounds the
// connect and every reply, STD_SMTP_TIMEOUT the message transfer, so a dead
// or silent peer ends the attempt in bounded time.
//
// TLS: a gateway that receives credentials gets them only over TLS whose
// chain and host name verified against the system CA store (when TLS is
// asked for or offered); opportunistic TLS toward MX hosts is taken when
// offered and not verified. No AUTH line is ever logged.
#pragma once

#include "transport/smtp/smtp_reply.h"

#include <cstddef>
#include <cstdint>

struct Channel;
struct NetctlHold;

// Flags of SmtpClient.
inline constexpr uint32_t SMTP_CLIENT_SIZE = 1u;      // the server announced SIZE
inline constexpr uint32_t SMTP_CLIENT_STARTTLS = 2u;  // ... STARTTLS
inline constexpr uint32_t SMTP_CLIENT_ESMTP = 4u;     // EHLO was answered
inline constexpr uint32_t SMTP_CLIENT_TLS = 8u;       // the channel runs TLS

// One open channel; owned by the caller until smtp_client_quit.
struct SmtpClient {
  Channel *channel;
  uint32_t flags;
  int size_limit;  // remote SIZE limit, 0 unknown
  int timeout;     // seconds per reply
};

// How to reach a gateway that wants authentication. All null (or a null
// pointer) for an MX host.
struct SmtpGateway {
  const char *sender;    // envelope sender toward the gateway
  const char *user;
  const char *password;
  int mechanism;         // CONFIG_GWAUTH_* (0: no authentication)
};

// The message part of a spool file.
struct SmtpMessageFile {
  const char *path;
  int64_t data_offset;   // where the message's first header line begins
};

// Opens a channel to target ("host" or "host:port", SMTP_PORT by default):
// resolves it, asks SendMail network control for the address (kind 4, the
// slot kept in hold when given), connects from bind_address when set, reads
// the greeting, greets (EHLO, then HELO when refused), starts TLS (always
// with use_starttls, else when offered) and authenticates toward a gateway
// with a mechanism. helo null: the local address's host name. The address
// text tried goes to address_out. New client, or null with the error set:
// ERR_BAD_DNS_RESPONSE (not resolved), ERR_NETCTL_CONTROLLED, ERR_SOCKET_BIND,
// ERR_SOCKET_CREATE (no connection), ERR_BAD_SERVER_RESPONSE (reply stored
// when the server answered 4xx/5xx), ERR_SMTP_AUTH_CONFIG, ERR_SMTP_AUTH_MODE.
[[nodiscard]] SmtpClient *smtp_open_channel(const char *target, const char *helo,
                                            char *address_out, size_t address_size, int t,
                                            SmtpReply *reply, const SmtpGateway *gateway,
                                            int use_starttls, const char *bind_address,
                                            NetctlHold *hold);
// Sends one message to one recipient. 0 when the final reply is 2xx; else
// ERR_REMOTE_MESSAGE_TOO_BIG (reply 999), ERR_REMOTE_MAIL_FROM_DENIED,
// ERR_REMOTE_RCPT_TO_DENIED, ERR_REMOTE_DATA_DENIED, ERR_BAD_SERVER_RESPONSE
// (reply stored), ERR_BAD_ADDRESS (an address that cannot go on a command
// line) or SMTP_CHANNEL_FAILED (the channel is then unusable).
int smtp_client_send_message(SmtpClient *client, const char *sender, const char *rcpt,
                             const SmtpMessageFile *file, SmtpReply *reply,
                             const SmtpGateway *gateway);
// QUIT (unless skip), closes the channel and its socket and frees the
// record. 0, or ERR_BAD_SERVER_RESPONSE when QUIT was not answered 2xx (the
// reply stored when given).
int smtp_client_quit(SmtpClient *client, int skip, SmtpReply *reply);

// One complete attempt: the sender domain's bind address (else
// SMAIL_BIND_IP), smtp_open_channel, the channel-list entry, the message,
// QUIT. 0, or the error of the open or the send (reply filled). On
// ERR_NETCTL_CONTROLLED the caller puts the item back (a pause, not a
// failure).
int smtp_deliver_message(const char *target, const char *helo, const char *sender,
                         const char *rcpt, const SmtpMessageFile *file, SmtpReply *reply,
                         const SmtpGateway *gateway, int use_starttls);

// The control server's "getsendmailsessionqueue" text: skips start entries,
// then for up to *count entries "%d\t%s\t%s\t%s\t%s\tActivate\r\n" (sequence
// number, target, HELO name, sender, recipients). *count becomes the lines
// made, *total the entries walked. New text (Sys_x_Free), or null.
void smtp_channel_list_init();
[[nodiscard]] char *smtp_channel_list_text(int start, int *count, int *total);
