// Fuzz target: the intent list reader and a lookup over what it read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "filtering/antispam/intent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  intent_list_parse(text, INTENT_TEL, INTENT_SET_NORMAL);
  std::string detail;
  (void)intent_lookup(INTENT_TEL, {"13912345678", "\xE4\xB8\x80\xff"}, &detail);
  intent_engine_clear();
  return 0;
}
