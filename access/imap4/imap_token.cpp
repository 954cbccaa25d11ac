// The IMAP4 tokenizer over the session's input buffer: atoms, numbers,
// quoted strings, literals (answered with "+ OK" before their bytes are
// read), parentheses, brackets, NIL and the end of the line.
//
// The end of a line is pushed back, so every reader sees it until
// imap_skip_line consumes the line; an error token is sticky for the same
// span. A literal's bytes are read raw and never logged.
#include <cstring>

#include "access/imap4/imap_private.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x_sock.h"

namespace {

// Cuts the input of a session into tokens, one per call, and keeps the current one in s.token,
// which the next call overwrites. Bytes come through a replaceable table of operations into
// s.input, and a single byte can be pushed back. A public reader first runs imap_next_token and
// then imap_read_literal, which trades an announced literal for its bytes. A null token means that
// nothing more can be read, while an error token spoils only its line and stays until
// imap_skip_line is called.
int channel_read(ImapSession &s, void *buffer, int n, int t) {
  return chan_read(s.channel, buffer, n, t);
}

int channel_write(ImapSession &s, const void *data, int n, int t) {
  return chan_write(s.channel, data, n, t);
}

// The channel is asked first, because bytes it already holds no longer make the socket readable
// and the poll would wait for nothing.
bool channel_wait_readable(ImapSession &s, int t) {
  if (chan_pending(s.channel) > 0) return true;
  SysPollItem item{};
  item.socket = chan_socket(s.channel);
  item.events = SYS_POLL_IN;
  return Sys_x_SelectTimeout(&item, 1, t) > 0;
}

const ImapIoOps kChannelIo = {channel_read, channel_write, channel_wait_readable};
const ImapIoOps *g_io = &kChannelIo;

// Overwrites the buffer from its start, so it may run only when all of it has been read. End and
// failure are treated alike: input_closed is set and later calls return at once without reading.
bool fill(ImapSession &s) {
  if (s.input_closed) return false;
  int n = imap_io().read(s, s.input, IMAP_INPUT_SIZE, s.config->imap4.std_timeout);
  if (n <= 0) {
    s.input_closed = true;
    return false;
  }
  s.input_pos = 0;
  s.input_len = n;
  return true;
}

// Brackets end an atom only while s.brackets is set. A "}" and bytes from 0x80 up are not stops,
// so they may stand inside an atom.
bool is_stop(int c, const ImapSession &s) {
  switch (c) {
    case '\r': case '\n': case ' ': case '\t': case '\\': case '"': case '{':
    case '(': case ')':
      return true;
    case '[': case ']':
      return s.brackets;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

// Changes the kind alone. After a parenthesis or a line end, text and number still hold what an
// earlier token left there, so look at the kind first.
const ImapToken *set_kind(ImapSession &s, int kind) {
  s.token.kind = kind;
  return &s.token;
}

// After the opening quote.
const ImapToken *read_quoted(ImapSession &s) {
  s.token.text.clear();
  for (;;) {
    int c = imap_input_getc(s);
    if (c < 0) return nullptr;
    if (c == '"') return set_kind(s, IMAP_TOK_QUOTED);
    if (c == '\\') {
      c = imap_input_getc(s);
      if (c < 0) return nullptr;
    }
    // Tested after the escape as well, so a backslash at the end of a line cannot carry the string
    // into the next one. The byte goes back for imap_skip_line to find.
    if (c == '\r' || c == '\n') {
      imap_input_unget(s);
      return set_kind(s, IMAP_TOK_ERROR);
    }
    // Bytes past the limit are dropped, but reading goes on to the closing quote so that the next
    // token starts in the right place.
    if (s.token.text.size() < size_t(IMAP_MAX_QUOTED)) s.token.text.push_back(char(c));
  }
}

// After the "{": digits, "}", CR LF or LF. Lengths past 32 bits are errors.
const ImapToken *read_literal_announcement(ImapSession &s) {
  uint64_t n = 0;
  int digits = 0;
  int c;
  while ((c = imap_input_getc(s)) >= '0' && c <= '9') {
    n = n * 10 + uint64_t(c - '0');
    // Tested after each digit, so n is at most 4294967295 before it is multiplied again and the
    // 64-bit value cannot wrap.
    if (n > 0xFFFFFFFFull) return set_kind(s, IMAP_TOK_ERROR);
    ++digits;
  }
  if (c < 0) return nullptr;
  if (c != '}' || digits == 0) {
    // The byte may be the line feed itself. If it were kept, imap_skip_line would swallow the
    // following line too.
    imap_input_unget(s);
    return set_kind(s, IMAP_TOK_ERROR);
  }
  c = imap_input_getc(s);
  if (c == '\r') c = imap_input_getc(s);
  if (c < 0) return nullptr;
  if (c != '\n') {
    imap_input_unget(s);
    return set_kind(s, IMAP_TOK_ERROR);
  }
  s.token.number = uint32_t(n);
  s.token.text.clear();
  return set_kind(s, IMAP_TOK_LITERAL);
}

// c is the first byte of the atom, already taken from the input. The byte that ends the atom is
// pushed back for the next token.
const ImapToken *read_atom(ImapSession &s, int c, bool upper) {
  std::string &text = s.token.text;
  text.clear();
  bool digits_only = true;
  uint64_t value = 0;
  // A backslash is accepted only in front. A later one is a stop, so "\Seen\Flagged" gives two
  // atoms.
  if (c == '\\') {
    text.push_back('\\');
    digits_only = false;
    c = imap_input_getc(s);
  }
  while (c >= 0 && !is_stop(c, s)) {
    // Unlike a bad string, an overlong atom ends the session: the caller gets null rather than an
    // error token.
    if (text.size() >= size_t(IMAP_MAX_ATOM)) {
      (void)imap_fatal_bye(s, "");
      s.exit_reason = "atom too long";
      return nullptr;
    }
    if (c >= '0' && c <= '9' && digits_only) {
      value = value * 10 + uint64_t(c - '0');
      // 4294967295 is still a number. One more clears digits_only, which also stops the
      // arithmetic, so value cannot wrap however many digits follow.
      if (value > 0xFFFFFFFFull) digits_only = false;  // kept as an atom
    } else {
      digits_only = false;
    }
    text.push_back(upper && c >= 'a' && c <= 'z' ? char(c - 32) : char(c));
    c = imap_input_getc(s);
  }
  // At the end of input there is nothing to push back. The atom read so far is still returned, and
  // the next call gives null.
  if (c >= 0) imap_input_unget(s);
  if (text.empty()) {
    // A stray control byte or a lone "}": consume it so the line can end.
    if (c >= 0) (void)imap_input_getc(s);
    return set_kind(s, IMAP_TOK_ERROR);
  }
  if (digits_only) {
    s.token.number = uint32_t(value);
    return set_kind(s, IMAP_TOK_NUMBER);
  }
  // Any mix of cases counts. The text stays as read, so imap_read_string can return the word
  // itself.
  if (text == "NIL" || (text.size() == 3 && (text[0] | 0x20) == 'n' && (text[1] | 0x20) == 'i' &&
                        (text[2] | 0x20) == 'l'))
    return set_kind(s, IMAP_TOK_NIL);
  return set_kind(s, IMAP_TOK_ATOM);
}

}  // namespace

// One table serves all sessions, and null brings back the channel. Only the pointer is kept, so
// the table has to outlive its use.
void imap_set_io_ops(const ImapIoOps *ops) { g_io = ops ? ops : &kChannelIo; }
const ImapIoOps &imap_io() { return *g_io; }

int imap_input_getc(ImapSession &s) {
  if (s.input_pos >= s.input_len && !fill(s)) return -1;
  return s.input[s.input_pos++];
}

// Works right after a successful imap_input_getc, which leaves input_pos at 1 or more even when it
// has just refilled the buffer. A second step back is not assured, since the byte before may be
// gone with the old contents.
void imap_input_unget(ImapSession &s) {
  if (s.input_pos > 0) --s.input_pos;
}

bool imap_skip_line(ImapSession &s) {
  // Replacing the kind is what lifts a sticky error; without it imap_next_token would return the
  // same error for the next line.
  s.token.kind = IMAP_TOK_EOL;
  s.token.text.clear();
  for (;;) {
    int c = imap_input_getc(s);
    if (c < 0) return false;
    if (c == '\n') return true;
  }
}

const ImapToken *imap_next_token(ImapSession &s, bool upper) {
  if (s.token.kind == IMAP_TOK_ERROR) return &s.token;
  int c;
  do {
    c = imap_input_getc(s);
  } while (c == '\r' || c == ' ' || c == '\t');
  if (c < 0) return nullptr;
  switch (c) {
    case '\n':
      imap_input_unget(s);
      return set_kind(s, IMAP_TOK_EOL);
    case '(':
      return set_kind(s, IMAP_TOK_LPAREN);
    case ')':
      return set_kind(s, IMAP_TOK_RPAREN);
    case '"':
      return read_quoted(s);
    case '{':
      return read_literal_announcement(s);
    default:
      break;
  }
  if (s.brackets && c == '[') return set_kind(s, IMAP_TOK_LBRACKET);
  if (s.brackets && c == ']') return set_kind(s, IMAP_TOK_RBRACKET);
  return read_atom(s, c, upper);
}

const ImapToken *imap_read_literal(ImapSession &s) {
  if (s.token.kind != IMAP_TOK_LITERAL) return &s.token;
  uint32_t n = s.token.number;
  // Refused before the continuation reply, so the client is not invited to send the bytes.
  if (n > uint32_t(IMAP_MAX_LITERAL)) {
    (void)imap_output_string_flush(s, imap_reply::kTooLong);
    return set_kind(s, IMAP_TOK_ERROR);
  }
  if (imap_output_string_flush(s, imap_reply::kContinue) != 0) return nullptr;
  std::string &text = s.token.text;
  text.clear();
  // One pass takes no more than the buffer holds, so a literal of 5 bytes arriving singly needs
  // five passes. A length of 0 skips the loop but has still been answered.
  while (text.size() < n) {
    const unsigned char *bytes = nullptr;
    int got = imap_read_raw(s, &bytes, int(n - text.size()));
    if (got <= 0) return nullptr;
    text.append(reinterpret_cast<const char *>(bytes), size_t(got));
  }
  log_module(LOG_MOD_IMAP, int(s.id), LOG_DEBUG, 782, "{%u bytes}", n);
  // From here on a literal looks like a quoted string, so callers need no case of their own for
  // it.
  return set_kind(s, IMAP_TOK_QUOTED);
}

const ImapToken *imap_token_raw(ImapSession &s) { return imap_next_token(s, false); }

const ImapToken *imap_token(ImapSession &s) {
  return imap_next_token(s, false) ? imap_read_literal(s) : nullptr;
}

// Only atoms are folded to upper case; quoted strings and literals keep their letters.
const ImapToken *imap_token_upper(ImapSession &s) {
  return imap_next_token(s, true) ? imap_read_literal(s) : nullptr;
}

// With brackets off, "a[1]" is one atom instead of four tokens. The flag is switched on again
// afterwards, also when the read gave null.
const ImapToken *imap_token_nobrackets(ImapSession &s) {
  s.brackets = false;
  const ImapToken *t = imap_token(s);
  s.brackets = true;
  return t;
}

const ImapToken *imap_token_upper_nobrackets(ImapSession &s) {
  s.brackets = false;
  const ImapToken *t = imap_token_upper(s);
  s.brackets = true;
  return t;
}

// Returns between 1 and wanted bytes, or 0 at the end of input, so callers have to loop. The
// pointer leads into the session's buffer and holds only until the next refill.
int imap_read_raw(ImapSession &s, const unsigned char **out, int wanted) {
  if (s.input_pos >= s.input_len && !fill(s)) return 0;
  int n = s.input_len - s.input_pos;
  if (n > wanted) n = wanted;
  *out = s.input + s.input_pos;
  s.input_pos += n;
  return n;
}

bool imap_token_is_string(const ImapToken *t) {
  return t && (t->kind == IMAP_TOK_ATOM || t->kind == IMAP_TOK_NUMBER ||
               t->kind == IMAP_TOK_QUOTED);
}

bool imap_read_string(ImapSession &s, std::string *out) {
  // An astring: "[" and "]" are characters of it, and NIL is the word.
  const ImapToken *t = imap_token_nobrackets(s);
  if (!t || (!imap_token_is_string(t) && t->kind != IMAP_TOK_NIL)) return false;
  *out = t->text;
  return true;
}

// The line end has been pushed back, so the line still has to be consumed with imap_skip_line.
bool imap_read_end(ImapSession &s) {
  const ImapToken *t = imap_token(s);
  return t && t->kind == IMAP_TOK_EOL;
}
