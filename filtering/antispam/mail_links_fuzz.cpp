// Fuzz target: link extraction over any text, as plain text and as HTML.
#include <cstddef>
#include <cstdint>
#include <string>

#include "filtering/antispam/mail_links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  MailLinks links;
  mail_links_extract(&links, text, false);
  mail_links_extract(&links, text, true);
  return 0;
}
