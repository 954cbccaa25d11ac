// RFC 822 tokens and address lists of header values.
//
// A header value (From, To, Cc, ...) is split into tokens that point into the
// value, the tokens are grouped into address entries, and tokens and entries
// are written back as text, for example for the IMAP ENVELOPE.
#pragma once

// One token. type: 0 an atom; '"' a quoted string (text without the quotes,
// escapes still in it); '(' a comment (text with its parentheses); any other
// value is that special character, one of < > @ , ; : . [ ] ( ) % ! \ ? ".
struct Rfc822Token {
  Rfc822Token *next;
  int type;
  const char *text;
  int length;
};

// Tokens of one value, chained through next in order.
struct Rfc822TokenList {
  Rfc822Token *tokens;
  int count;
};

// One address entry: the display name or group name, and the address, each
// a chain of tokens (either may be null). A group start has the group name
// and ":" as its name; a group end has the single ";" as its name.
struct Rfc822Address {
  Rfc822Token *name;
  Rfc822Token *address;
};

struct Rfc822AddressList {
  Rfc822Address *entries;
  int count;
};

// Called once per token while a value is scanned; a non-zero result stops
// the scan.
using Rfc822TokenCallback = int (*)(const Rfc822Token *token, void *context);
// Receives the characters a writer emits.
using Rfc822EmitCallback = void (*)(char c, void *context);

// Scans value and hands each token to callback. Returns the number of tokens
// handed on.
int rfc822_tokenize_text(const char *value, Rfc822TokenCallback callback, void *context);

// New token list of a header value; the tokens point into value, which must
// outlive the list. context is not used. Null for a null value, or when
// memory runs out (ERR_MEMORY recorded). Free with rfc822_list_free.
Rfc822TokenList *rfc822_tokenize(const char *value, void *context = nullptr);

// Options of rfc822_parse_addresses.
// A display name that has words drops its comments: "(x) Jane <j@a.b>" is
// named "Jane" (RFC 5322 3.2.2: comments are no part of a phrase). Without
// it the comments count as words of the name ("x Jane").
inline constexpr int RFC822_PHRASE_WORDS_ONLY = 1;

// New address list of the tokens. The entries' chains are copies that still
// point into the scanned value. Null for null tokens or when memory runs out
// (ERR_MEMORY recorded). Free with rfc822_list_free.
Rfc822AddressList *rfc822_parse_addresses(const Rfc822TokenList *tokens, int options = 0);

// Free a list with its array; null-safe.
void rfc822_list_free(Rfc822TokenList *list);
void rfc822_list_free(Rfc822AddressList *list);

// Writes one token: atoms and comments as they are, quoted strings between
// double quotes with inner double quotes and a final backslash escaped,
// specials as the character. Every character goes to emit, LF included.
void rfc822_write_token(const Rfc822Token *token, Rfc822EmitCallback emit, void *context);
// Writes a chain of tokens with a blank between two adjacent words (atoms,
// quoted strings, comments).
void rfc822_write_tokens(const Rfc822Token *first, Rfc822EmitCallback emit, void *context);
// Writes an entry: the name, and when there is one, " <" address ">";
// otherwise the address alone.
void rfc822_write_address(const Rfc822Address *entry, Rfc822EmitCallback emit, void *context);

// New text of a token chain as rfc822_write_tokens writes it, without LF.
// Null for null or when memory runs out. Free with Sys_x_Free.
char *rfc822_tokens_text(const Rfc822Token *first);
// New text of entry index as rfc822_write_address writes it, without LF and
// with every double quote removed. Null for a bad
// index or when memory runs out. Free with Sys_x_Free.
char *rfc822_address_text(const Rfc822AddressList *addresses, int index);
