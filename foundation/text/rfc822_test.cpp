// RFC 822 tokens and address lists: groups, comments, quoted names, odd
// spacing, and writing entries back.
#include "foundation/text/rfc822.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/sys/sys_x.h"

namespace {

// Owns both lists of one parse; the type of each deleter pointer picks the matching
// rfc822_list_free overload. Token texts still point into the parsed value, which must outlive
// this object.
struct Parsed {
  std::unique_ptr<Rfc822TokenList, void (*)(Rfc822TokenList *)> tokens{nullptr, rfc822_list_free};
  std::unique_ptr<Rfc822AddressList, void (*)(Rfc822AddressList *)> addresses{nullptr,
                                                                             rfc822_list_free};
};

Parsed parse(const char *value, int options = 0) {
  Parsed p;
  p.tokens.reset(rfc822_tokenize(value));
  p.addresses.reset(rfc822_parse_addresses(p.tokens.get(), options));
  return p;
}

// Takes over a text from the writers and frees it with Sys_x_Free once the result has been copied.
// A null text becomes "<null>", so a failed write shows up as a mismatch in the comparison.
std::string take(char *text) {
  std::unique_ptr<char, void (*)(void *)> owner(text, Sys_x_Free);
  return text ? std::string(text) : "<null>";
}

// Every entry written back, joined by " | ".
std::string entries(const char *value, int options = 0) {
  Parsed p = parse(value, options);
  std::string out;
  for (int i = 0; i < p.addresses->count; ++i) {
    if (i) out += " | ";
    // rfc822_address_text removes double quotes, so expected entries show Doe, Jane where the
    // value has "Doe, Jane" in quotes.
    out += take(rfc822_address_text(p.addresses.get(), i));
  }
  return out;
}

// "type:text" for each token.
std::string tokens(const char *value) {
  Parsed p = parse(value);
  std::string out;
  // An empty value still gives a non-null array, since one spare slot is allocated; the count
  // check keeps that slot from being read as a token.
  for (const Rfc822Token *t = p.tokens->tokens; t && p.tokens->count; t = t->next) {
    if (!out.empty()) out += ' ';
    out += t->type == 0 ? 'a' : char(t->type);
    // Token text isn't NUL-terminated but runs on into the rest of the value, so the length has to
    // bound the copy.
    out += ':' + std::string(t->text, size_t(t->length));
  }
  return out;
}

TEST(Rfc822Tokenize, TableOfValues) {
  const struct {
    const char *value, *tokens;
  } cases[] = {
      {"John.Doe@example.com", "a:John .:. a:Doe @:@ a:example .:. a:com"},
      {"\"Doe, \\\"J\\\"\" <j@x>", "\":Doe, \\\"J\\\" <:< a:j @:@ a:x >:>"},
      {"a (b (c) \\) d) e", "a:a (:(b (c) \\) d) a:e"},
      {"<>", "<:< >:>"},
      {"  a\t\tb  ", "a:a a:b"},
      {"x[1.2]%!?;:", "a:x [:[ a:1 .:. a:2 ]:] %:% !:! ?:? ;:; :::"},
      {"\"open", "\":open"},
      {"(open", "(:(open"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(tokens(c.value), c.tokens) << c.value;
  // Null gives no list at all, while the empty string above gives a list with no tokens.
  EXPECT_EQ(rfc822_tokenize(nullptr), nullptr);
}

TEST(Rfc822Tokenize, CallbackSeesEachTokenAndCanStop) {
  std::vector<std::string> seen;
  auto collect = [](const Rfc822Token *t, void *context) {
    auto *out = static_cast<std::vector<std::string> *>(context);
    out->emplace_back(t->text, size_t(t->length));
    // The non-zero result on the second token stops the scan, and that token still counts, hence 2
    // below. With a null callback nothing stops the scan and all 4 are counted.
    return out->size() == 2 ? 1 : 0;
  };
  EXPECT_EQ(rfc822_tokenize_text("a b c d", collect, &seen), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rfc822_tokenize_text("a b c d", nullptr, nullptr), 4);
}

TEST(Rfc822Addresses, TableOfLists) {
  const struct {
    // In "a b" a word right after a word starts a new entry. The dot in "Joe Q. Public" makes the
    // name one quoted token cut from the raw value, which keeps its blanks, and "(trailing)" is
    // skipped because it follows the ">".
    const char *value, *entries;
  } cases[] = {
      {"John (x) <j@a.b>, \"Doe, Jane\" <jane@c.d>", "John x <j@a.b> | Doe, Jane <jane@c.d>"},
      {"undisclosed-recipients:;", "undisclosed-recipients: | ;"},
      {"Friends: a@b.c, \"B\" <b@c.d>;, e@f", "Friends: | a@b.c | B <b@c.d> | ; | e@f"},
      {"j@x.y (John Smith)", "John Smith <j@x.y>"},
      {"j@x.y (one) (two)", "two <j@x.y>"},
      {"  a @ b . c  ,,  <d@e>  , ", "a@b.c | d@e"},
      {"a b", "a | b"},
      {"j.doe@x <j@x>", "j.doe@x <j@x>"},
      {"\"Q. Public\"@example.com", "Q. Public@example.com"},
      {"Joe Q. Public <john@x> (trailing), next@y", "Joe Q. Public <john@x> | next@y"},
      {"<a@b> , <c@d", "a@b | c@d"},
      // A comment where an address could stand is none.
      {"g: (none) ;, (x), a@b", "g: | ; | a@b"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(entries(c.value), c.entries) << c.value;
}

TEST(Rfc822Addresses, PhraseOfWordsOnly) {
  const struct {
    // The option drops a comment only when the name also has words. After a bare address the
    // comment still becomes the name, as in the last row.
    const char *value, *entries;
  } cases[] = {
      {"(a comment) Dee <dee@x.y> (another)", "Dee <dee@x.y>"},
      {"John (x) <j@a.b>", "John <j@a.b>"},
      // No words: the comment is all the name there is.
      {"(Jane) <j@a.b>", "Jane <j@a.b>"},
      {"j@x.y (John Smith)", "John Smith <j@x.y>"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(entries(c.value, RFC822_PHRASE_WORDS_ONLY), c.entries) << c.value;
}

TEST(Rfc822Addresses, EntriesHoldNameAndAddressChains) {
  Parsed p = parse("Team: \"Ann Lee\" <ann@x.org>;");
  // ASSERT, because the lines below index entries 0 to 2: the group start, the address and the
  // group end.
  ASSERT_EQ(p.addresses->count, 3);
  const Rfc822Address *e = p.addresses->entries;
  EXPECT_EQ(take(rfc822_tokens_text(e[0].name)), "Team:");
  EXPECT_EQ(e[0].address, nullptr);
  // Unlike rfc822_address_text, rfc822_tokens_text keeps the quotes.
  EXPECT_EQ(take(rfc822_tokens_text(e[1].name)), "\"Ann Lee\"");
  EXPECT_EQ(take(rfc822_tokens_text(e[1].address)), "ann@x.org");
  EXPECT_EQ(take(rfc822_tokens_text(e[2].name)), ";");
  EXPECT_EQ(e[2].address, nullptr);
  // Index 3 equals the count, the first one out of range.
  EXPECT_EQ(rfc822_address_text(p.addresses.get(), 3), nullptr);
  EXPECT_EQ(rfc822_address_text(p.addresses.get(), -1), nullptr);
}

TEST(Rfc822Write, QuotesEscapesBlanksAndLineFeeds) {
  const struct {
    // These rows write the value's whole token chain, without grouping. A blank goes only between
    // two adjacent words, so "Q.  Public" closes up to "Q.Public". The lone final backslash is
    // doubled, since otherwise it would escape the closing quote.
    const char *value, *text;
  } cases[] = {
      {"Joe  Q.  Public <john@x>", "Joe Q.Public<john@x>"},
      {"\"a\\\"b\" c", "\"a\\\"b\" c"},
      {"\"ends in \\", "\"ends in \\\\\""},
      {"a\n(b\nc)", "a (bc)"},
      {"(x)(y)", "(x) (y)"},
  };
  for (const auto &c : cases) {
    Parsed p = parse(c.value);
    EXPECT_EQ(take(rfc822_tokens_text(p.tokens->tokens)), c.text) << c.value;
  }
  // A display name with specials in it is written as one quoted string.
  Parsed p = parse("a@b <c@d>");
  EXPECT_EQ(take(rfc822_tokens_text(p.addresses->entries[0].name)), "\"a@b\"");
}

}  // namespace
