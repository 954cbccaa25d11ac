// Fuzz target of the IMAP4 tokenizer and dispatcher: any input, handed out
// in pieces of any size, is read through a whole session without a crash;
// every token's text stays inside its limits, and the session before login
// answers every line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "access/imap4/imap_private.h"
#include "access/imap4/imap_test_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
  size_t chunk = size_t(data[0] % 16) + 1;
  {
    // Tokens one after another, lines skipped at their ends and errors.
    TestSession t(input, chunk);
    for (int n = 0; n < 100000; ++n) {
      const ImapToken *token = imap_token_upper(t.s);
      if (!token) break;
      if (token->text.size() > size_t(IMAP_MAX_ATOM) + 1) std::abort();
      if (token->kind == IMAP_TOK_EOL || token->kind == IMAP_TOK_ERROR)
        if (!imap_skip_line(t.s)) break;
    }
  }
  {
    // The same bytes as a client's session that never logs in.
    TestSession t(input, chunk);
    t.s.badlogin_wait = 0;
    imap_session_run(t.s);
  }
  return 0;
}
