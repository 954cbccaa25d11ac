// The SASL mechanisms: parsing the mechanism word, the greeting stamp that
// serves as CRAM-MD5 challenge, the exchange of each mechanism over the
// protocol's I/O table, and the check of the answer against the account.
#include "transport/sasl/sasl.h"

#include <cctype>
#include <cstring>

#include "core/user.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/unique_id.h"
#include "foundation/text/base64.h"
#include "foundation/text/str.h"

namespace {

// Decoded answers: a command line holds at most 1023 characters, so its
// base64 decodes to fewer than 1024 bytes.
constexpr size_t kDecodedSize = 1025;
constexpr size_t kAnswerSize = 1024;

void wipe(void *data, size_t n) {
  volatile unsigned char *p = static_cast<volatile unsigned char *>(data);
  while (n--) *p++ = 0;
}

int syntax_error(const char *info) {
  err_set(ERR_SMTP_COMMAND_SYNTAX, info);
  return ERR_SMTP_COMMAND_SYNTAX;
}

int io_error(const char *info) {
  err_set(ERR_TIMEOUT, info);
  return ERR_TIMEOUT;
}

// Decodes base64 text into out (kDecodedSize bytes); *n the byte count.
bool decode(const char *text, char *out, size_t *n) {
  if (!text || !*text) return false;
  return base64_decode(text, strlen(text), out, kDecodedSize, n) == 0;
}

// Copies text into out when it fits, is not empty and has no NUL inside.
bool take(const char *text, size_t n, char *out, size_t size) {
  if (n == 0 || n >= size || memchr(text, '\0', n)) return false;
  memcpy(out, text, n);
  out[n] = '\0';
  return true;
}

// A login name goes into log lines: no control characters.
bool take_login(const char *text, size_t n, char *out, size_t size) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return take(text, n, out, size);
}

bool send_text(const SaslIo *io, const char *text) {
  char encoded[SASL_STAMP_SIZE * 2];
  if (base64_encode(text, strlen(text), encoded, sizeof encoded, nullptr) != 0) return false;
  return io->send_challenge(io->context, encoded);
}

// One LOGIN answer: a base64 line decoded into out.
int login_field(const char *encoded, bool is_login, char *out, size_t size) {
  char decoded[kDecodedSize];
  size_t n = 0;
  bool ok = decode(encoded, decoded, &n) &&
            (is_login ? take_login(decoded, n, out, size) : take(decoded, n, out, size));
  wipe(decoded, sizeof decoded);
  return ok ? 0 : syntax_error("LOGIN answer");
}

// Reads one answer line, or asks with prompt first.
int ask(const SaslIo *io, const char *prompt, char *line, size_t size) {
  if (!send_text(io, prompt) || !io->read_answer(io->context, line, size))
    return io_error("sasl exchange");
  return 0;
}

int exchange_plain(const char *initial, SaslAnswer *answer) {
  char decoded[kDecodedSize];
  size_t n = 0;
  if (!decode(initial, decoded, &n)) {
    wipe(decoded, sizeof decoded);
    return syntax_error("PLAIN response");
  }
  // authzid NUL authcid NUL passwd: exactly two NULs (RFC 4616 section 2).
  const char *first = static_cast<const char *>(memchr(decoded, '\0', n));
  const char *second =
      first ? static_cast<const char *>(memchr(first + 1, '\0', n - size_t(first + 1 - decoded)))
            : nullptr;
  bool ok = second && take_login(first + 1, size_t(second - first - 1), answer->login,
                           sizeof answer->login) &&
            take(second + 1, n - size_t(second + 1 - decoded), answer->secret,
                 sizeof answer->secret);
  wipe(decoded, sizeof decoded);
  return ok ? 0 : syntax_error("PLAIN response");
}

int exchange_login(const char *initial, const SaslIo *io, SaslAnswer *answer) {
  char line[kAnswerSize];
  int rc = 0;
  if (initial && *initial) {
    Sys_x_Snprintf(line, sizeof line, "%s", initial);
  } else {
    rc = ask(io, "Username:", line, sizeof line);
    if (rc != 0) return rc;
  }
  char user_line[kAnswerSize];
  memcpy(user_line, line, sizeof line);
  rc = ask(io, "Password:", line, sizeof line);
  if (rc == 0) rc = login_field(user_line, true, answer->login, sizeof answer->login);
  if (rc == 0) rc = login_field(line, false, answer->secret, sizeof answer->secret);
  wipe(line, sizeof line);
  wipe(user_line, sizeof user_line);
  return rc;
}

int exchange_cram_md5(const char *stamp, const SaslIo *io, SaslAnswer *answer) {
  char line[kAnswerSize];
  int rc = ask(io, stamp ? stamp : "", line, sizeof line);
  if (rc != 0) return rc;
  char decoded[kDecodedSize];
  size_t n = 0;
  bool ok = decode(line, decoded, &n);
  // "login digest": the login up to the first blank, the digest after it.
  const char *blank = ok ? static_cast<const char *>(memchr(decoded, ' ', n)) : nullptr;
  ok = blank && take_login(decoded, size_t(blank - decoded), answer->login, sizeof answer->login) &&
       take(blank + 1, n - size_t(blank + 1 - decoded), answer->secret, sizeof answer->secret);
  wipe(line, sizeof line);
  wipe(decoded, sizeof decoded);
  return ok ? 0 : syntax_error("CRAM-MD5 answer");
}

int auth_failed(const char *info) {
  err_set(ERR_SMTP_CLIENT_AUTH, info);
  return ERR_SMTP_CLIENT_AUTH;
}

void lower(char *text) {
  for (; *text; ++text) *text = char(tolower(static_cast<unsigned char>(*text)));
}

}  // namespace

SaslMech sasl_mech_parse(const char *word) {
  if (!word) return SASL_MECH_NONE;
  if (str_compare_nocase(word, "plain") == 0) return SASL_MECH_PLAIN;
  if (str_compare_nocase(word, "login") == 0) return SASL_MECH_LOGIN;
  if (str_compare_nocase(word, "cram-md5") == 0) return SASL_MECH_CRAM_MD5;
  return SASL_MECH_NONE;
}

const char *sasl_mech_name(SaslMech mech) {
  switch (mech) {
    case SASL_MECH_PLAIN: return "PLAIN";
    case SASL_MECH_LOGIN: return "LOGIN";
    case SASL_MECH_CRAM_MD5: return "CRAM-MD5";
    default: return "";
  }
}

void sasl_stamp_new(const char *domain, char *out, size_t size) {
  Sys_x_Snprintf(out, size, "<%llu.%lld@%s>", static_cast<unsigned long long>(unique_id_next()),
                 static_cast<long long>(Sys_x_NowMs() / 1000), domain ? domain : "");
}

int sasl_exchange(SaslMech mech, const char *initial, const char *stamp, const SaslIo *io,
                  SaslAnswer *answer) {
  *answer = SaslAnswer{};
  int rc;
  switch (mech) {
    case SASL_MECH_PLAIN: rc = exchange_plain(initial, answer); break;
    case SASL_MECH_LOGIN: rc = exchange_login(initial, io, answer); break;
    case SASL_MECH_CRAM_MD5: rc = exchange_cram_md5(stamp, io, answer); break;
    default: rc = syntax_error("mechanism"); break;
  }
  if (rc != 0) sasl_answer_wipe(answer);
  return rc;
}

void sasl_answer_wipe(SaslAnswer *answer) {
  if (answer) wipe(answer, sizeof *answer);
}

int sasl_verify(SaslMech mech, const SaslAnswer *answer, const char *stamp,
                const char *default_domain, SaslLogin *who) {
  char user[256] = "";
  char domain[256] = "";
  const char *login = answer->login;
  const char *at = strchr(login, '@');
  size_t user_length = at ? size_t(at - login) : strlen(login);
  const char *domain_part = at ? at + 1 : (default_domain ? default_domain : "");
  if (user_length == 0 || user_length >= sizeof user || !*domain_part ||
      strlen(domain_part) >= sizeof domain)
    return auth_failed("login");
  memcpy(user, login, user_length);
  Sys_x_Snprintf(domain, sizeof domain, "%s", domain_part);
  lower(user);
  lower(domain);
  UserInfo *info = user_lookup(domain, user, USER_LOOKUP_ALL);
  if (!info) return auth_failed(login);
  if (info->on_other_node) {
    user_info_free(info);
    err_set(ERR_USER_NOT_LOCAL, login);
    return ERR_USER_NOT_LOCAL;
  }
  bool ok = false;
  if (!user_account_expired(info)) {
    if (mech == SASL_MECH_CRAM_MD5)
      ok = user_check_cram_md5(info, stamp, answer->secret);
    else if (mech == SASL_MECH_PLAIN || mech == SASL_MECH_LOGIN)
      ok = user_check_password(info, info->password, answer->secret);
  }
  if (ok) {
    Sys_x_Snprintf(who->user, sizeof who->user, "%s", info->username ? info->username : user);
    Sys_x_Snprintf(who->domain, sizeof who->domain, "%s", info->domain ? info->domain : domain);
  }
  user_info_free(info);
  return ok ? 0 : auth_failed(login);
}
