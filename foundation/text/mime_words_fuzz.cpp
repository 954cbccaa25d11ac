// Fuzz target: RFC 2047 header-word decoding and the UTF-8 word encoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/sys/sys_x.h"
#include "foundation/text/mime_words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string value(reinterpret_cast<const char *>(data), size);
  char charset[32];
  std::memset(charset, 'x', sizeof charset);
  charset[31] = '\0';
  Sys_x_Free(mime_decode_header_words(value.c_str(), charset));
  if (std::memchr(charset, '\0', sizeof charset) == nullptr) std::abort();

  // An encoded word of text without "=?" decodes back to the text.
  char *word = mime_encode_word_utf8(value.c_str(), size & 1);
  if (word && !std::strstr(value.c_str(), "=?")) {
    char *back = mime_decode_header_words(word, nullptr);
    // UTF-8 to UTF-8 is a copy, and bytes that fail it are kept as they are.
    if (!back || std::strcmp(back, value.c_str()) != 0) std::abort();
    Sys_x_Free(back);
  }
  Sys_x_Free(word);
  return 0;
}
