// Envelope address lists and the user/domain split.
#include "transport/spool/addr.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"

#include <cstring>
#include <string>

namespace {
constexpr size_t kBracketMax = 1023;
}

StrArray addr_parse_list(const char *line) {
  if (!line) {
    (void)err_set(ERR_SMTP_COMMAND_PARSE);
    return nullptr;
  }
  std::string inner;
  const char *open = strchr(line, '<');
  const char *close = strchr(line, '>');
  if (open && close) {
    // The text between the first "<" and the first ">".
    if (close <= open + 1 || size_t(close - open - 1) > kBracketMax) {
      (void)err_set(ERR_SMTP_COMMAND_PARSE, line);
      return nullptr;
    }
    inner.assign(open + 1, close);
  } else {
    const char *colon = strchr(line, ':');
    if (!colon) {
      (void)err_set(ERR_SMTP_COMMAND_PARSE, line);
      return nullptr;
    }
    inner = colon + 1;
  }
  StrArray pieces = strarr_split(inner.c_str(), ",;:");
  if (!pieces) {
    (void)err_set(ERR_SMTP_COMMAND_PARSE, line);
    return nullptr;
  }
  // Trim every piece; blank-only pieces go, and so do the hops of a source
  // route ("@relay.test" pieces of "<@relay.test,@b.test:user@d.test>"):
  // RFC 5321 4.1.1.3 and appendix C let a server ignore the route, and only
  // the final address is checked and used, like any other.
  int kept = 0;
  for (int i = 0; pieces[i]; i++) {
    str_trim(pieces[i], " \t\r\n");
    if (*pieces[i] && *pieces[i] != '@') pieces[kept++] = pieces[i];
    else Sys_x_Free(pieces[i]);
  }
  pieces[kept] = nullptr;
  if (kept == 0) {
    strarr_free(pieces);
    (void)err_set(ERR_SMTP_COMMAND_PARSE, line);
    return nullptr;
  }
  return pieces;
}

int addr_split(const char *address, char *user_out, char *domain_out) {
  const char *at = address ? strchr(address, '@') : nullptr;
  if (!at) return err_fail(ERR_BAD_ADDRESS, address);
  if (user_out) {
    size_t n = std::min(size_t(at - address), size_t(ADDR_USER_SIZE - 1));
    memcpy(user_out, address, n);
    user_out[n] = 0;
  }
  if (domain_out) {
    size_t n = std::min(strlen(at + 1), size_t(ADDR_DOMAIN_SIZE - 1));
    memcpy(domain_out, at + 1, n);
    domain_out[n] = 0;
  }
  return 0;
}
