// Fuzz target: the score-list reader and the questions over what it read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "filtering/antispam/blacklist.h"

// Feeds arbitrary bytes to blacklist_parse as XML with root prefix "l", then runs score and match
// questions on the result. After a parse error null is published, so the questions meet an empty
// list.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  BlackList list;
  blacklist_publish(&list, blacklist_parse(text.c_str(), "l", nullptr));
  std::string desc;
  (void)blacklist_score_address(&list, "user@host.example", true, &desc);
  (void)blacklist_score_domain(&list, "host.example", true, &desc);
  (void)blacklist_score_ip(&list, 0x0100007Fu, true, &desc);
  (void)blacklist_match_domain_suffix(&list, "mail.host.example");
  return 0;
}
