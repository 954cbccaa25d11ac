// Fuzz target of the envelope address parser: any MAIL FROM / RCPT TO line
// parses without a crash; every address it gives is non-empty, trimmed, free
// of the separators ",;:" and of a leading "@" (a source route's hops are
// dropped), and splits at its first "@" like addr_split says.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/strarr.h"
#include "transport/spool/addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = Sys_x_Init() == 0;
  if (!ready) std::abort();
  std::string line(reinterpret_cast<const char *>(data), size);
  if (line.find('\0') != std::string::npos) return 0;
  StrArray list = addr_parse_list(line.c_str());
  if (!list) {
    if (err_get() != ERR_SMTP_COMMAND_PARSE) std::abort();
    return 0;
  }
  for (char **p = list; *p; p++) {
    std::string address = *p;
    if (address.empty() || address[0] == '@' || address.find_first_of(",;:") != std::string::npos)
      std::abort();
    if (strchr(" \t\r\n", address.front()) || strchr(" \t\r\n", address.back())) std::abort();
    char user[ADDR_USER_SIZE], domain[ADDR_DOMAIN_SIZE];
    int rc = addr_split(address.c_str(), user, domain);
    size_t at = address.find('@');
    if ((rc == 0) != (at != std::string::npos)) std::abort();
    if (rc == 0 && address.compare(0, strlen(user), user) != 0) std::abort();
  }
  strarr_free(list);
  return 0;
}
