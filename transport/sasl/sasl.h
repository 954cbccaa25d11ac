// SASL mechanisms of the protocol servers: PLAIN (RFC 4616), LOGIN and
// CRAM-MD5 (RFC 2195). The exchange of challenges and answers runs over a
// small I/O table, so SMTP ("334 ..."), IMAP4 ("+ ...") and any other
// protocol frame the same mechanisms; the verification finds the account
// and checks the credential. Nothing here logs a secret, and every buffer
// that held one is wiped.
#pragma once

#include <cstddef>

enum SaslMech : int {
  SASL_MECH_NONE = 0,
  SASL_MECH_PLAIN = 1,
  SASL_MECH_LOGIN = 2,
  SASL_MECH_CRAM_MD5 = 3,
};

// The mechanism named by word, compared without regard to case;
// SASL_MECH_NONE for any other word or null.
SaslMech sasl_mech_parse(const char *word);
// "PLAIN", "LOGIN", "CRAM-MD5"; "" for SASL_MECH_NONE.
const char *sasl_mech_name(SaslMech mech);

// Room for a challenge stamp with its NUL.
inline constexpr size_t SASL_STAMP_SIZE = 256;

// Writes the greeting stamp "<n.t@domain>" into out: n the next unique
// number of the process (so no two stamps repeat), t the time in seconds.
// The CRAM-MD5 challenge of the session is exactly this text.
void sasl_stamp_new(const char *domain, char *out, size_t size);

// How a protocol carries the exchange. send_challenge sends one challenge
// (base64 text, without the protocol's prefix); read_answer reads one answer
// line (without its line end) into buffer. Each returns true on success.
struct SaslIo {
  void *context;
  bool (*send_challenge)(void *context, const char *base64);
  bool (*read_answer)(void *context, char *buffer, size_t size);
};

// What the client answered: the login name and, for PLAIN and LOGIN, the
// password, for CRAM-MD5 the hex digest.
struct SaslAnswer {
  char login[512];
  char secret[1024];
};

// Runs the mechanism's exchange. initial is the initial response of the
// command line or null. PLAIN needs it (no challenge is sent for PLAIN);
// LOGIN asks for what is missing ("Username:", "Password:"); CRAM-MD5 sends
// stamp as its challenge. 0 with *answer filled; ERR_SMTP_COMMAND_SYNTAX for
// a missing or empty PLAIN response, bad base64, a PLAIN text that is not
// "authzid NUL login NUL password", an empty login or secret, a login
// holding a control character or a CRAM-MD5 answer without a blank; ERR_TIMEOUT when a challenge could not be sent or
// an answer not read (each recorded). The authorisation identity of PLAIN
// is not used: the login is who logs in.
[[nodiscard]] int sasl_exchange(SaslMech mech, const char *initial, const char *stamp,
                                const SaslIo *io, SaslAnswer *answer);

// Overwrites the answer's texts.
void sasl_answer_wipe(SaslAnswer *answer);

// Who logged in: the account's names as its record gives them.
struct SaslLogin {
  char user[256];
  char domain[256];
};

// Checks the answer of mech: the login split at its first "@" (no "@": the
// whole login in default_domain), the account looked up (this node and the
// other nodes' users), then its password (user_check_password) or, for
// CRAM-MD5, the digest over stamp (user_check_cram_md5). An expired account
// does not log in. 0 with *who filled; ERR_USER_NOT_LOCAL when the account
// is held on another node; ERR_SMTP_CLIENT_AUTH for anything else (unknown
// login, wrong credential). Each recorded.
[[nodiscard]] int sasl_verify(SaslMech mech, const SaslAnswer *answer, const char *stamp,
                              const char *default_domain, SaslLogin *who);
