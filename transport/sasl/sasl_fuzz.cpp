// Fuzzes the SASL answer parsers: the input is split at its first LF into
// the initial response and one answer line; every mechanism runs over it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "transport/sasl/sasl.h"

namespace {

struct Lines {
  std::string answer;
  bool used = false;
};

bool send_challenge(void *, const char *) { return true; }

bool read_answer(void *context, char *buffer, size_t size) {
  auto *lines = static_cast<Lines *>(context);
  if (lines->used) return false;
  lines->used = true;
  snprintf(buffer, size, "%s", lines->answer.c_str());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, strlen(text.c_str()));
  size_t lf = text.find('\n');
  std::string initial = text.substr(0, lf);
  std::string answer = lf == std::string::npos ? "" : text.substr(lf + 1);
  for (SaslMech mech : {SASL_MECH_PLAIN, SASL_MECH_LOGIN, SASL_MECH_CRAM_MD5}) {
    Lines lines{answer};
    SaslIo io{&lines, send_challenge, read_answer};
    SaslAnswer out;
    if (sasl_exchange(mech, initial.c_str(), "<1.2@fuzz>", &io, &out) == 0 &&
        (!out.login[0] || !out.secret[0]))
      __builtin_trap();
  }
  return 0;
}
