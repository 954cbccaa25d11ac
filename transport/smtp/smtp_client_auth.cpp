// Authentication toward a gateway: PLAIN (RFC 4616), LOGIN and CRAM-MD5
// (RFC 2195). The commands carry secrets: they are never logged, only
// their mechanism.
#include "transport/smtp/smtp_client_private.h"

#include "core/server_config.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/text/base64.h"
#include "foundation/text/md5.h"

#include <cstring>
#include <string>

namespace {

// Base64 of n bytes; empty when it does not fit.
std::string b64(const void *data, size_t n) {
  // Four characters per three bytes, plus 8 for rounding, padding and a terminator: 10 bytes need
  // 16 characters and get 21.
  std::string out(n * 4 / 3 + 8, '\0');
  size_t length = 0;
  if (base64_encode(data, n, out.data(), out.size(), &length) != 0) return "";
  out.resize(length);
  return out;
}
// Passes the size along, so NUL bytes inside the text are encoded too; the PLAIN token depends on
// this.
std::string b64(const std::string &text) { return b64(text.data(), text.size()); }

// Sends a line that holds a secret: the log sees only what masked says.
int secret_command(SmtpClient *client, const std::string &line, const char *masked,
                   char *buffer, size_t size) {
  smtp_log_client(masked);
  int code = smtp_command(client->channel, line.c_str(), buffer, size, client->timeout);
  if (code >= 0) smtp_log_server(buffer);
  return code;
}

int refused(SmtpReply *reply, int code, const char *buffer) {
  // Without a reply there is nothing to store, so reply stays untouched and the channel counts as
  // lost.
  if (code < 0) return SMTP_CHANNEL_FAILED;
  smtp_reply_set(reply, code, buffer);
  err_set(ERR_BAD_SERVER_RESPONSE, buffer);
  return ERR_BAD_SERVER_RESPONSE;
}

// The challenge of a 334 reply, decoded.
std::string challenge_of(const char *reply) {
  size_t n = std::strlen(reply);
  // Skips "334 "; a reply with no text after it yields an empty challenge, which the caller treats
  // as bad.
  if (n <= 4) return "";
  std::string out(n, '\0');
  size_t length = 0;
  if (base64_decode(reply + 4, n - 4, out.data(), out.size(), &length) != 0) return "";
  out.resize(length);
  return out;
}

}  // namespace

// Expects a greeted channel. It does not close the client on failure; that is left to the caller.
int smtp_client_auth(SmtpClient *client, const SmtpGateway *gateway, SmtpReply *reply) {
  // An empty password is accepted, a null one is not; the user must be neither null nor empty.
  if (!gateway || !gateway->sender || !*gateway->sender || !gateway->user || !*gateway->user ||
      !gateway->password) {
    err_set(ERR_SMTP_AUTH_CONFIG);
    return ERR_SMTP_AUTH_CONFIG;
  }
  std::string user = gateway->user, password = gateway->password;
  char buffer[SMTP_CLIENT_REPLY_SIZE];
  int code;
  switch (gateway->mechanism) {
    case CONFIG_GWAUTH_PLAIN: {
      // The NULs are built as one-character strings because a literal would end at them. User
      // "bob" with password "pw" gives 7 bytes, 12 characters in base64.
      std::string token = std::string(1, '\0') + user + std::string(1, '\0') + password;
      code = secret_command(client, "AUTH PLAIN " + b64(token), "AUTH PLAIN ****", buffer,
                            sizeof buffer);
      break;
    }
    case CONFIG_GWAUTH_LOGIN:
      code = smtp_client_command(client, "AUTH LOGIN", buffer, sizeof buffer);
      // Each step must be answered 3xx before the next is sent, so the password is not sent once
      // the user name is refused. The prompt texts are not examined.
      if (!smtp_code_in_class(code, 300)) return refused(reply, code, buffer);
      code = secret_command(client, b64(user), "****", buffer, sizeof buffer);
      if (!smtp_code_in_class(code, 300)) return refused(reply, code, buffer);
      code = secret_command(client, b64(password), "****", buffer, sizeof buffer);
      break;
    case CONFIG_GWAUTH_CRAM_MD5: {
      code = smtp_client_command(client, "AUTH CRAM-MD5", buffer, sizeof buffer);
      if (!smtp_code_in_class(code, 300)) return refused(reply, code, buffer);
      std::string challenge = challenge_of(buffer);
      char digest[MD5_HEX_SIZE];
      // An empty challenge also stands for one that did not decode. The server is still waiting
      // for an answer, so the exchange is cancelled before returning.
      if (challenge.empty() || hmac_md5_hex(password.c_str(), challenge.c_str(), digest) != 0) {
        err_set(ERR_BAD_SERVER_RESPONSE, "bad CRAM-MD5 challenge");
        (void)secret_command(client, "*", "*", buffer, sizeof buffer);  // cancels (RFC 4954)
        return ERR_BAD_SERVER_RESPONSE;
      }
      // The password itself is not sent, only the user name, a space and 32 hex digits: 36 bytes
      // for "bob", 48 characters in base64.
      code = secret_command(client, b64(user + " " + digest), "****", buffer, sizeof buffer);
      break;
    }
    default:
      err_set(ERR_SMTP_AUTH_MODE);
      return ERR_SMTP_AUTH_MODE;
  }
  // The final verdict for all three mechanisms. Only 2xx passes, so a further 334 prompt at this
  // point counts as a refusal.
  if (!smtp_code_in_class(code, 200)) return refused(reply, code, buffer);
  return 0;
}
