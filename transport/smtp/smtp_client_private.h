// What the SMTP client's own files share.
#pragma once

#include "transport/smtp/smtp_client.h"

#include <cstdint>

// Registers an open channel in the list the control server shows; the
// entry's id for smtp_channel_list_remove.
uint64_t smtp_channel_list_add(const char *target, const char *helo, const char *sender,
                               const char *rcpts);
void smtp_channel_list_remove(uint64_t id);
// Restarts the sequence numbers at value (tests of the wrap).
void smtp_channel_list_set_sequence(int value);

// Authenticates over an open channel toward a gateway. 0, or
// ERR_SMTP_AUTH_CONFIG, ERR_SMTP_AUTH_MODE, ERR_BAD_SERVER_RESPONSE (reply
// stored) or SMTP_CHANNEL_FAILED.
int smtp_client_auth(SmtpClient *client, const SmtpGateway *gateway, SmtpReply *reply);

// Logs one command sent ("client:%s") and one reply ("server:%s") when
// SMAIL_LOG_SESSION is on.
void smtp_log_client(const char *command);
void smtp_log_server(const char *reply);

// Sends command and reads the reply into buffer, logging both.
int smtp_client_command(SmtpClient *client, const char *command, char *buffer, size_t size);

// Room for a reply read by the client.
inline constexpr size_t SMTP_CLIENT_REPLY_SIZE = 4096;
