// Fuzz target: the RFC 822 tokenizer, address grouping and writers, and the
// date reader. Every entry is written back; token texts must lie inside the
// value; a date that reads back must survive a write-and-read round trip.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/sys/sys_x.h"
#include "foundation/text/rfc822.h"
#include "foundation/text/rfc822_date.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string value(reinterpret_cast<const char *>(data), size);
  const char *begin = value.c_str(), *end = begin + value.size();

  Rfc822TokenList *tokens = rfc822_tokenize(begin);
  check(tokens != nullptr);
  for (int i = 0; i < tokens->count; ++i) {
    const Rfc822Token &t = tokens->tokens[i];
    check(t.text >= begin && t.text + t.length <= end && t.length >= 0);
  }
  Sys_x_Free(rfc822_tokens_text(tokens->count ? tokens->tokens : nullptr));
  Rfc822AddressList *addresses = rfc822_parse_addresses(tokens);
  check(addresses != nullptr);
  for (int i = 0; i < addresses->count; ++i) {
    const Rfc822Address &e = addresses->entries[i];
    for (const Rfc822Token *t = e.name; t; t = t->next)
      check(t->text >= begin && t->text + t->length <= end);
    for (const Rfc822Token *t = e.address; t; t = t->next)
      check(t->text >= begin && t->text + t->length <= end);
    Sys_x_Free(rfc822_address_text(addresses, i));
  }
  rfc822_list_free(addresses);
  rfc822_list_free(tokens);

  int64_t time = rfc822_parse_date(begin);
  if (time != 0) {
    char text[RFC822_DATE_SIZE];
    rfc822_format_date_gmt(time, text);
    check(rfc822_parse_date(text) == time);
  }
  return 0;
}
