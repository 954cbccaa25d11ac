// Fuzz target: the tokenizer over text that is not NUL-terminated (a heap
// copy of exactly the input, so a read past its end is caught) and the
// table it fills.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "filtering/bayes/bayes_tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  if (size) std::memcpy(text.get(), data, size);
  TokenHash *hash = bayes_tokenize_text(text.get(), size, 1);
  if (!hash) abort();
  size_t seen = 0;
  for (const TokenEntry *e = tokenhash_first(hash); e; e = tokenhash_next(hash)) {
    // Every counted token is longer than 3 bytes, at most 128, seen at least once.
    if (e->key.size() <= 3 || e->key.size() > 128 || e->count == 0) abort();
    if (tokenhash_find(hash, e->key) != e) abort();
    seen++;
  }
  if (seen != tokenhash_size(hash)) abort();
  tokenhash_free(hash);
  return 0;
}
