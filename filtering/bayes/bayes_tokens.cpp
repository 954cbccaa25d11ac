// The tokenizer and the token table of the Bayesian word store.
#include "filtering/bayes/bayes_tokens.h"

#include <new>
#include <unordered_map>
#include <vector>

struct TokenHash {
  std::vector<TokenEntry> entries;               // insertion order
  std::unordered_map<std::string, size_t> index;  // key -> entry
  size_t cursor = 0;
};

namespace {

constexpr int kTokenEnd = 126;    // a token ends after this many bytes
constexpr size_t kTokenMax = 128;  // longest token counted

// The delimiter bytes.
bool delimiter(unsigned char c) {
  if (c == 0x09 || c == 0x0A || c == 0x0D) return true;
  if ((c >= 0x20 && c <= 0x2E) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
      (c >= 0x7B && c <= 0x7E))
    return true;
  switch (c) {
    case 0xA1: case 0xA3: case 0xA8: case 0xA9: case 0xAC:
    case 0xAE: case 0xB0: case 0xBA: case 0xBB: case 0xBF:
      return true;
    default:
      return false;
  }
}

const char *const kStopWords[] = {
    "a",     "and",   "are",  "as",   "at",      "be",      "but",      "by",    "for",
    "if",    "in",    "into", "is",   "it",      "no",      "not",      "of",    "on",
    "or",    "s",     "such", "t",    "that",    "the",     "their",    "then",  "there",
    "these", "they",  "this", "to",   "was",     "will",    "with",     "www",   "amp",
    "quot",  "lt",    "gt",   "nbsp", "sent",    "from",    "cc",       "subject",
    "message", "Original", "error",
};

bool equal_nocase(std::string_view a, const char *b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return i == a.size() && !b[i];
}

void count(TokenHash *hash, std::string_view token, uint32_t weight) {
  if (token.size() > kTokenMax) token = token.substr(0, kTokenMax);
  if (bayes_stop_word(token)) return;
  if (TokenEntry *e = tokenhash_find(hash, token)) {
    e->count++;
    return;
  }
  tokenhash_insert(hash, token)->count = weight;
}

}  // namespace

TokenHash *tokenhash_new() { return new (std::nothrow) TokenHash; }
void tokenhash_free(TokenHash *hash) { delete hash; }

TokenEntry *tokenhash_find(TokenHash *hash, std::string_view key) {
  auto it = hash->index.find(std::string(key));
  return it == hash->index.end() ? nullptr : &hash->entries[it->second];
}

TokenEntry *tokenhash_insert(TokenHash *hash, std::string_view key) {
  if (TokenEntry *e = tokenhash_find(hash, key)) return e;
  hash->index.emplace(std::string(key), hash->entries.size());
  hash->entries.push_back(TokenEntry{std::string(key), 0});
  return &hash->entries.back();
}

size_t tokenhash_size(const TokenHash *hash) { return hash->entries.size(); }

const TokenEntry *tokenhash_first(TokenHash *hash) {
  hash->cursor = 0;
  return tokenhash_next(hash);
}

const TokenEntry *tokenhash_next(TokenHash *hash) {
  return hash->cursor < hash->entries.size() ? &hash->entries[hash->cursor++] : nullptr;
}

bool bayes_stop_word(std::string_view token) {
  for (const char *w : kStopWords)
    if (equal_nocase(token, w)) return true;
  return false;
}

// The walk keeps a token start s, a position i and the three-byte
// characters m of the current token. i may run past the end by up to two
// bytes after a three-byte character cut short; the text is never read
// there.
TokenHash *bayes_tokenize_text(const char *text, size_t length, uint32_t weight) {
  if (!text) return nullptr;
  TokenHash *hash = tokenhash_new();
  if (!hash) return nullptr;
  const auto *b = reinterpret_cast<const unsigned char *>(text);
  long long L = (long long)length, s = 0, i = 0;
  int m = 0;
  while (i < L) {
    long long n = i - s;
    bool end = n >= kTokenEnd || delimiter(b[i]);
    if (!end && b[i] > 0x80 && m < 2) {
      m++;
      i += 3;
      continue;
    }
    if (!end && (n + 1 < 4 || m < 2)) {
      i++;
      continue;
    }
    // The token is s .. i-1 (n bytes; n may be -1 right after a token).
    s = i + 1;
    if (n <= 3) {
      m = 0;
      i++;
      continue;
    }
    std::string_view token(text + (i - n), size_t(n));
    if (m > 0 && i + 3 < L) {
      i -= 3;
      s = i;
    }
    m = 0;
    count(hash, token, weight);
  }
  if (s < L && L - s > 3) count(hash, std::string_view(text + s, size_t(L - s)), weight);
  return hash;
}
