// Fuzz target: the theme-list reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "filtering/antispam/themelist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The copy adds the terminating zero the parser relies on; bytes after an embedded zero are not
  // parsed.
  std::string text(reinterpret_cast<const char *>(data), size);
  std::string error;
  (void)themelist_parse(text.c_str(), &error);
  return 0;
}
