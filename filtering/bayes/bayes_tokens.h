// The tokens of one message for the Bayesian word store: the tokenizer and
// the per-message token table (TokenHash).
//
// A token is a run of bytes between delimiters (white space, ASCII
// punctuation but "/", and the single bytes of the GBK full-width
// punctuation marks). A byte above 0x80 begins a three-byte character; a
// token holds at most two of them, and runs of such characters give
// overlapping pairs. Tokens of 3 bytes or fewer and stop words are not
// counted; a token ends after 126 bytes. The table keeps its tokens in the
// order they were first seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct TokenHash;

struct TokenEntry {
  std::string key;
  uint32_t count = 0;
};

// New empty table (tokenhash_free). Null when memory runs out.
[[nodiscard]] TokenHash *tokenhash_new();
void tokenhash_free(TokenHash *hash);
// The entry of key, or null.
TokenEntry *tokenhash_find(TokenHash *hash, std::string_view key);
// The entry of key, added with count 0 when new.
TokenEntry *tokenhash_insert(TokenHash *hash, std::string_view key);
// Distinct tokens.
size_t tokenhash_size(const TokenHash *hash);
// Iteration in insertion order: the first entry, then each next; null at
// the end.
const TokenEntry *tokenhash_first(TokenHash *hash);
const TokenEntry *tokenhash_next(TokenHash *hash);

// True for a stop word (compared ignoring case).
bool bayes_stop_word(std::string_view token);
// The tokens of length bytes of text: a new table (tokenhash_free), null for
// a null text. A new token counts weight, each further sighting 1.
[[nodiscard]] TokenHash *bayes_tokenize_text(const char *text, size_t length, uint32_t weight);
