/*
 * Compares the token tables of short texts, keys, counts and order, with hand-written lists. A
 * helper copies each table into a plain vector and frees it, so the cases handle values only. A
 * second test feeds texts cut at successive bytes from exactly sized buffers and asks only for a
 * table back.
 */
#include "filtering/bayes/bayes_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Tokens = std::vector<std::pair<std::string, uint32_t>>;

// The vector keeps first-seen order, so the right tokens in the wrong order fail too. Keys are
// copied before the table that owns them is freed.
Tokens tokens_of(const std::string &text, uint32_t weight = 1) {
  TokenHash *hash = bayes_tokenize_text(text.data(), text.size(), weight);
  Tokens out;
  for (const TokenEntry *e = tokenhash_first(hash); e; e = tokenhash_next(hash))
    out.emplace_back(e->key, e->count);
  tokenhash_free(hash);
  return out;
}

// Four characters of three bytes each (UTF-8 CJK).
const std::string C1 = "\xe4\xb8\xad", C2 = "\xe6\x96\x87", C3 = "\xe6\xb5\x8b",
                  C4 = "\xe8\xaf\x95";

TEST(BayesTokenize, Table) {
  struct {
    const char *name;
    std::string text;
    // In the 200-byte run, bytes 0 to 125 form the first token, byte 126 is dropped like a
    // delimiter, and 127 to 199 leave 73.
    Tokens expected;
  } cases[] = {
      {"stop words and repeats", "the report, the report", {{"report", 2}}},
      {"short tokens dropped", "abc abcd ab", {{"abcd", 1}}},
      {"stop words ignore case", "Subject MESSAGE original Error FROM sent", {}},
      {"delimiters", "alpha:beta@gamma[delta]{omega}~zeta\tthird\r\nfourth",
       {{"alpha", 1}, {"beta", 1}, {"gamma", 1}, {"delta", 1}, {"omega", 1}, {"zeta", 1},
        {"third", 1}, {"fourth", 1}}},
      {"solidus is a token byte", "http://host.test/path", {{"http", 1}, {"//host", 1}, {"test/path", 1}}},
      {"overlapping pairs", C1 + C2 + C3 + C4 + " more", {{C1 + C2, 1}, {C2 + C3, 1}, {C3 + C4, 1}, {"more", 1}}},
      {"pairs at the end", C1 + C2 + C3 + C4, {{C1 + C2, 1}, {C2 + C3, 1}}},
      {"long run", std::string(200, 'a'), {{std::string(126, 'a'), 1}, {std::string(73, 'a'), 1}}},
      {"GBK punctuation delimits", "word\xa1\xa3next", {{"word", 1}, {"next", 1}}},
      {"cut three-byte character", "abcd\xe4", {{"abcd\xe4", 1}}},
      {"lone lead byte", "\xe4", {}},
      {"empty", "", {}},
  };
  for (const auto &c : cases) EXPECT_EQ(tokens_of(c.text), c.expected) << c.name;
  // The first sighting counts the weight, later ones 1 each: 5 + 1 + 1 = 7.
  EXPECT_EQ(tokens_of("words words words", 5), (Tokens{{"words", 7}}));
  EXPECT_EQ(bayes_tokenize_text(nullptr, 0, 1), nullptr);
}

// The end of the text is never read past, whatever byte it ends with.
TEST(BayesTokenize, EndsInsideCharacters) {
  for (size_t cut = 0; cut <= 8; cut++) {
    std::string text = "abcdefg" + C1 + C2;
    // Lengths run from 7 to 13; cuts 7 and 8 both give the full 13 bytes.
    std::vector<char> exact(text.begin(), text.begin() + long(std::min(text.size(), 7 + cut)));
    TokenHash *hash = bayes_tokenize_text(exact.data(), exact.size(), 1);
    ASSERT_NE(hash, nullptr);
    tokenhash_free(hash);
  }
}

}  // namespace
