#include "foundation/text/str.h"

#include "foundation/text/bytes.h"
#include "foundation/text/char.h"
#include "foundation/text/mem_check.h"
#include "foundation/text/path_spool.h"
#include "foundation/text/stamp.h"
#include "foundation/text/strarr.h"
#include "foundation/text/strbuf.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Owns a text returned by the module.
struct Text {
  char *p;
  explicit Text(char *text) : p(text) {}
  ~Text() { Sys_x_Free(p); }
  Text(const Text &) = delete;
  Text &operator=(const Text &) = delete;
};

std::vector<std::string> strings_of(StrArray a) {
  std::vector<std::string> out;
  for (StrArray p = a; p && *p; ++p) out.emplace_back(*p);
  return out;
}

// Runs an in-place function on a mutable copy.
template <typename F>
std::string in_place(const char *input, F f) {
  std::string s(input);
  std::vector<char> buf(s.begin(), s.end());
  buf.push_back('\0');
  f(buf.data());
  return buf.data();
}

TEST(StrCopy, NullAndEmptyRules) {
  EXPECT_EQ(str_dup(nullptr), nullptr);
  Text d(str_dup("abc"));
  EXPECT_STREQ(d.p, "abc");
  EXPECT_EQ(str_length(nullptr), 0u);
  EXPECT_EQ(str_length("abcd"), 4u);
  EXPECT_TRUE(str_is_empty(nullptr));
  EXPECT_TRUE(str_is_empty(""));
  EXPECT_FALSE(str_is_empty(" "));

  char *t = str_append(nullptr, "ab");
  EXPECT_STREQ(t, "ab");
  char *same = str_append(t, "");
  EXPECT_EQ(same, t);
  EXPECT_EQ(str_append(t, nullptr), t);
  t = str_append(t, "cd");
  EXPECT_STREQ(t, "abcd");
  EXPECT_EQ(str_prepend(t, nullptr), t);
  t = str_prepend(t, ">>");
  EXPECT_STREQ(t, ">>abcd");
  Sys_x_Free(t);
  Text p(str_prepend(nullptr, "x"));
  EXPECT_STREQ(p.p, "x");
  EXPECT_EQ(str_append(nullptr, nullptr), nullptr);
}

TEST(StrFormat, GrowsPastTheFirstBlock) {
  EXPECT_EQ(str_format(nullptr), nullptr);
  Text a(str_format("%s-%d", "n", 42));
  EXPECT_STREQ(a.p, "n-42");
  std::string big(5000, 'x');
  Text b(str_format("[%s]", big.c_str()));
  EXPECT_EQ(std::string(b.p), "[" + big + "]");
  std::string edge(1023, 'y');  // exactly fills the first block
  Text c(str_format("%s", edge.c_str()));
  EXPECT_EQ(std::string(c.p), edge);
}

TEST(StrCompare, OrderAndEquality) {
  struct Case {
    const char *a, *b;
    int order, nocase_equal;
  } cases[] = {
      {nullptr, nullptr, 0, 1}, {nullptr, "", -1, 0}, {"", nullptr, 1, 0},
      {"", "a", -1, 0},         {"a", "", 1, 0},      {"abc", "abd", -1, 0},
      {"ABC", "abc", -1, 1},    {"abc", "abc", 0, 1}, {"ab", "abc", -1, 0},
      {"\xe9", "a", 1, 0},      {"Mail", "mAIL", -1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
    EXPECT_EQ(str_compare(c.a, c.b), c.order);
    EXPECT_EQ(str_compare_nocase(c.a, c.b) == 0, c.nocase_equal == 1);
  }
  // Non-ASCII bytes are never folded.
  EXPECT_NE(str_compare_nocase("\xc9", "\xe9"), 0);
}

TEST(StrCompare, BoundedNoCase) {
  struct Case {
    const char *a, *b;
    size_t n;
    int expected;
  } cases[] = {
      {nullptr, nullptr, 3, 0}, {nullptr, "a", 3, -1}, {"a", nullptr, 3, 1},
      {"HELLO", "help", 3, 0},  {"HELLO", "help", 4, -1}, {"abc", "ab", 2, 0},
      {"abc", "ab", 3, 1},      {"ab", "ab", 10, 0},   {"x", "y", 0, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(str_ncompare_nocase(c.a, c.b, c.n), c.expected) << c.n;
}

TEST(StrSearch, FindAndSuffix) {
  const char *text = "aaB";
  EXPECT_EQ(str_find_nocase(text, "AB"), text + 1);
  EXPECT_EQ(str_find_nocase(text, ""), text);
  EXPECT_EQ(str_find_nocase(text, "abc"), nullptr);
  EXPECT_EQ(str_find_nocase(static_cast<const char *>(nullptr), "a"), nullptr);
  EXPECT_EQ(str_find_nocase(text, nullptr), nullptr);
  const char *empty = "";
  EXPECT_EQ(str_find_nocase(empty, ""), empty);

  struct Case {
    const char *text, *suffix;
    bool expected;
  } cases[] = {
      {"mail.Example.COM", ".com", true}, {"a", "A", true},  {"com", ".com", false},
      {"", "", false},                    {"x", "", false},  {nullptr, "x", false},
      {"x", nullptr, false},              {"abc", "abd", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(str_ends_with_nocase(c.text, c.suffix), c.expected) << (c.text ? c.text : "(null)");

  // Prefixes: a text shorter than the prefix, or cut by a NUL, does not match.
  struct Prefix {
    const char *text, *prefix;
    bool expected;
  } prefixes[] = {
      {"mail from:<a@b>", "MAIL FROM:", true}, {"X-Qz: 1", "X-QZ", true}, {"RCPT", "RCPT TO:", false},
      {"x", "", true},                         {nullptr, "x", false},    {"x", nullptr, false},
      {"DATX", "DATA", false},
  };
  for (const Prefix &c : prefixes)
    EXPECT_EQ(str_starts_with_nocase(c.text, c.prefix), c.expected) << (c.text ? c.text : "(null)");
}

TEST(StrSearch, DomainSuffix) {
  struct Case {
    const char *a, *b;
    int dots;
    bool expected;
  } cases[] = {
      {"mail.example.com", "smtp.EXAMPLE.com", 1, true},   // last two labels agree
      {"mail.example.com", "mail.other.com", 1, false},
      {"a.b.example.com", "x.b.example.com", 1, true},
      {"a.b.example.com", "x.c.example.com", 2, false},  // three labels asked
      {"a.b.example.com", "x.b.example.com", 2, true},
      {"example.com", "mail.example.com", 1, true},      // one name used up
      {"example.com", "example.com", 5, true},
      {"example.org", "example.com", 0, false},
      {"a.org", "b.org", 0, true},                        // only the last label
      {"", "x", 1, false},
      {nullptr, "x", 1, false},
      {"x", nullptr, 1, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(str_domain_suffix_match(c.a, c.b, c.dots), c.expected)
        << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)") << " dots " << c.dots;
}

TEST(StrGlob, Patterns) {
  struct Case {
    const char *text, *pattern;
    int expected, nocase;
  } cases[] = {
      {"a*c", "a\\*c", 1, 1},
      {"abc", "a\\*c", 0, 0},
      {"b", "[a-c]", 1, 1},
      {"b", "[^a-c]", 0, 0},
      {"d", "[^a-c]", 1, 1},
      {"B", "[a-c]", 0, 1},
      {"", "*", 1, 1},
      {"", "", 1, 1},
      {"", "?", 0, 0},
      {"abc", "*", 1, 1},
      {"abc", "a*", 1, 1},
      {"abc", "*c", 1, 1},
      {"abc", "*b", 0, 0},
      {"abc", "a?c", 1, 1},
      {"ac", "a?c", 0, 0},
      {"aXbXc", "a*b*c", 1, 1},
      {"abcbd", "a*b?", 1, 1},
      {"mississippi", "m*iss*ppi", 1, 1},
      {"mississippi", "m*iss*ppx", 0, 0},
      {"x]", "x[]]", 0, 0},   // "[]" closes at once: empty set
      {"-", "[a\\-c]", 1, 1}, // quoted "-" inside a set
      {"b", "[a\\-c]", 0, 0},
      {"]", "[\\]]", 1, 1},
      {"b", "[a-c", 0, 0},    // a set that is not closed never matches
      {"b", "*[a-c", 0, 0},
      {"abc", "ABC", 0, 1},
      {"a\\", "a\\", 1, 1},   // a trailing backslash matches itself
      {"user@Example.com", "*@example.com", 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " ~ " + c.pattern);
    EXPECT_EQ(str_glob_match(c.text, c.pattern), c.expected);
    EXPECT_EQ(str_glob_match_nocase(c.text, c.pattern), c.nocase);
  }
  EXPECT_EQ(str_glob_match(nullptr, "*"), 0);
  EXPECT_EQ(str_glob_match("a", nullptr), 0);
  EXPECT_EQ(str_glob_match_nocase(nullptr, "*"), 0);
}

TEST(StrGlob, ManyStarsStayFast) {
  std::string text(4000, 'a');
  std::string pattern;
  for (int i = 0; i < 200; ++i) pattern += "*a";
  pattern += "b";
  EXPECT_EQ(str_glob_match(text.c_str(), pattern.c_str()), 0);
}

TEST(StrEdit, InPlaceChanges) {
  struct Case {
    const char *name, *input, *expected;
    char *(*run)(char *);
  } cases[] = {
      {"lower", "MiXeD \xc9Z", "mixed \xc9z", str_lower},
      {"trim_left", "   ", "", [](char *t) { return str_trim_left(t, " "); }},
      {"trim_left", " \tab ", "ab ", [](char *t) { return str_trim_left(t, " \t"); }},
      {"trim_right", " ab \t", " ab", [](char *t) { return str_trim_right(t, " \t"); }},
      {"trim_right", "xxx", "", [](char *t) { return str_trim_right(t, "x"); }},
      {"trim", "--a-b--", "a-b", [](char *t) { return str_trim(t, "-"); }},
      {"trim", "", "", [](char *t) { return str_trim(t, " "); }},
      {"chomp", "line\r\n\n\r", "line", str_chomp},
      {"chomp", "a\rb\n", "a\rb", str_chomp},
      {"unquote", "\"a\"\"b\"", "a\"b", [](char *t) { return str_unquote_char(t, '"'); }},
      {"unquote", "\"\"\"\"", "\"\"", [](char *t) { return str_unquote_char(t, '"'); }},
      {"unquote", "\"\"\"", "\"", [](char *t) { return str_unquote_char(t, '"'); }},
      {"unfold", "Subject: a\r\n b\r\n\tc", "Subject: abc", str_unfold_lines},
      {"unfold", "x\n  y", "xy", str_unfold_lines},
      {"unfold", "end\r\n \r\n", "end", str_unfold_lines},
      {"unfold", "a\n\r b", "ab", str_unfold_lines},
      {"unfold", "none", "none", str_unfold_lines},
      // 壹贰3 in GB2312
      {"digits", "\xd2\xbc\xb7\xa1" "3", "123", str_normalize_digits},
      // ０９ 零 九 玖, ASCII 7, letters and a non-digit GB2312 character dropped
      {"digits", "\xa3\xb0\xa3\xb9-\xc1\xe3\xbe\xc5\xbe\xc1x7\xc4\xe3", "0909" "97",
       str_normalize_digits},
      // the second byte of a non-digit character never starts a digit
      {"digits", "\xc1\xa3\xb0", "", str_normalize_digits},
      {"digits", "", "", str_normalize_digits},
  };
  for (const Case &c : cases) EXPECT_EQ(in_place(c.input, c.run), c.expected) << c.name << ": " << c.input;
  EXPECT_EQ(str_lower(nullptr), nullptr);
  EXPECT_EQ(str_trim(nullptr, " "), nullptr);
  EXPECT_EQ(str_chomp(nullptr), nullptr);
  EXPECT_EQ(str_unfold_lines(nullptr), nullptr);
  EXPECT_EQ(str_normalize_digits(nullptr), nullptr);
}

TEST(StrArray, Split) {
  struct Case {
    const char *text, *delimiters;
    std::vector<std::string> expected;
  } cases[] = {
      {"a,,b,", ",", {"a", "b"}},
      {",,,", ",", {}},
      {"", ",", {}},
      {"one", ",", {"one"}},
      {"a b\tc", " \t", {"a", "b", "c"}},
      {" lead", " ", {"lead"}},
  };
  for (const Case &c : cases) {
    StrArray a = strarr_split(c.text, c.delimiters);
    ASSERT_NE(a, nullptr) << c.text;
    EXPECT_EQ(strings_of(a), c.expected) << c.text;
    EXPECT_EQ(strarr_count(a), static_cast<int>(c.expected.size()));
    strarr_free(a);
  }
  EXPECT_EQ(strarr_split(nullptr, ","), nullptr);
  EXPECT_EQ(strarr_split("a", nullptr), nullptr);
  EXPECT_EQ(strarr_count(static_cast<StrArray>(nullptr)), 0);
  strarr_free(nullptr);

  StrArray t = strarr_split_tabbed("x\t\"q\"\"r\"\t\tz");
  EXPECT_EQ(strings_of(t), (std::vector<std::string>{"x", "q\"r", "z"}));
  strarr_free(t);
  EXPECT_EQ(strarr_split_tabbed(nullptr), nullptr);
}

TEST(StrArray, ConcatMovesThePointers) {
  StrArray first = strarr_split("a b", " ");
  StrArray empty = strarr_split("", " ");
  EXPECT_EQ(strarr_concat(first, nullptr), first);
  EXPECT_EQ(strarr_concat(first, empty), first);
  StrArray second = strarr_split("c", " ");
  StrArray joined = strarr_concat(first, second);
  EXPECT_EQ(strings_of(joined), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(joined[2], second[0]);  // shared, not copied
  Sys_x_Free(second);               // the caller's block; its string now lives in joined
  strarr_free(joined);
  StrArray only = strarr_split("z", " ");
  StrArray from_null = strarr_concat(nullptr, only);
  EXPECT_EQ(strings_of(from_null), std::vector<std::string>{"z"});
  Sys_x_Free(only);
  strarr_free(from_null);
  strarr_free(empty);
}

TEST(StrArgs, NextArgument) {
  struct Case {
    const char *line;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"LIST a b", {"LIST", "a", "b"}},
      {"  lead\ttab  ", {"lead", "tab"}},
      {"\"two words\" x", {"two words", "x"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"\"\" y", {"", "y"}},
      {"\"open quote", {"open quote"}},
      {"a\"b", {"a\"b"}},
  };
  for (const Case &c : cases) {
    int count = -1;
    StrArray a = str_split_args(c.line, &count);
    ASSERT_NE(a, nullptr) << c.line;
    EXPECT_EQ(strings_of(a), c.expected) << c.line;
    EXPECT_EQ(count, static_cast<int>(c.expected.size()));
    strarr_free(a);
  }
  int count = 7;
  EXPECT_EQ(str_split_args(nullptr, &count), nullptr);
  EXPECT_EQ(count, 0);

  char out[8];
  const char *cursor = nullptr;
  EXPECT_EQ(str_next_arg(&cursor, out, sizeof out), -1);
  EXPECT_EQ(str_next_arg(nullptr, out, sizeof out), -1);
  cursor = "x";
  EXPECT_EQ(str_next_arg(&cursor, nullptr, 8), -1);
  err_clear();
  cursor = "   ";
  EXPECT_EQ(str_next_arg(&cursor, out, sizeof out), ERR_NO_MORE_TOKENS);
  EXPECT_EQ(err_get(), 0);  // not recorded
}

TEST(StrArgs, LongArgumentIsCutNotOverrun) {
  struct Guarded {
    char out[8];
    char guard[8];
  } g;
  std::memset(&g, 'G', sizeof g);
  const char *cursor = "abcdefghijklmnop next";
  ASSERT_EQ(str_next_arg(&cursor, g.out, sizeof g.out), 0);
  EXPECT_STREQ(g.out, "abcdefg");
  EXPECT_EQ(std::string(g.guard, 8), std::string(8, 'G'));
  ASSERT_EQ(str_next_arg(&cursor, g.out, sizeof g.out), 0);  // the rest was skipped
  EXPECT_STREQ(g.out, "next");

  std::string line = "\"" + std::string(3000, 'q') + "\" tail";
  StrArray a = str_split_args(line.c_str(), nullptr);
  ASSERT_EQ(strarr_count(a), 2);
  EXPECT_EQ(std::strlen(a[0]), STR_ARG_SIZE - 1);
  EXPECT_STREQ(a[1], "tail");
  strarr_free(a);
}

TEST(StrArgs, SplitFirst) {
  struct Case {
    const char *text, *delimiters, *first, *second;
    size_t first_size;
  } cases[] = {
      {"a=b:c", ":=", "a=b", "c", 64},  // first of the set that occurs, not the earliest
      {"a=b:c", "=:", "a", "b:c", 64},
      {"a=b", ";:", "a=b", "", 64},
      {"key=", "=", "key", "", 64},
      {"=v", "=", "", "v", 64},
      {"abcdef=x", "=", "abc", "x", 4},  // cut to size - 1
      {"abc", "", "abc", "", 64},
  };
  for (const Case &c : cases) {
    char first[64], second[64];
    std::memset(first, 'Z', sizeof first);
    ASSERT_EQ(str_split_first(c.text, c.delimiters, first, c.first_size, second, sizeof second), 0);
    EXPECT_STREQ(first, c.first) << c.text;
    EXPECT_STREQ(second, c.second) << c.text;
  }
  char only[16];
  EXPECT_EQ(str_split_first("a:b", ":", only, sizeof only, nullptr, 0), 0);
  EXPECT_STREQ(only, "a");
  EXPECT_EQ(str_split_first("a:b", ":", nullptr, 0, only, sizeof only), 0);
  EXPECT_STREQ(only, "b");
  EXPECT_EQ(str_split_first(nullptr, ":", only, sizeof only, nullptr, 0), -1);
}

TEST(StrReplace, AllOccurrences) {
  struct Case {
    const char *text, *old, *with, *expected, *nocase;
  } cases[] = {
      {"a.b.c", ".", "::", "a::b::c", "a::b::c"},
      {"aaa", "a", "aa", "aaaaaa", "aaaaaa"},  // the search goes on after each replacement
      {"abab", "ab", "", "", ""},
      {"xyz", "q", "r", nullptr, nullptr},
      {"Hello hello", "hello", "bye", "Hello bye", "bye bye"},
      {"HELLO", "hello", "x", nullptr, "x"},
      {"x", "", "y", nullptr, nullptr},
      {nullptr, "a", "b", nullptr, nullptr},
      {"a", nullptr, "b", nullptr, nullptr},
      {"a", "a", nullptr, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    Text r(str_replace_all(c.text, c.old, c.with));
    Text n(str_replace_all_nocase(c.text, c.old, c.with));
    SCOPED_TRACE(c.text ? c.text : "(null)");
    if (c.expected) EXPECT_STREQ(r.p, c.expected);
    else EXPECT_EQ(r.p, nullptr);
    if (c.nocase) EXPECT_STREQ(n.p, c.nocase);
    else EXPECT_EQ(n.p, nullptr);
  }
}

TEST(StrBuf, GrowsAndStaysTerminated) {
  StrBuf b;
  ASSERT_EQ(strbuf_init(&b), 0);
  EXPECT_STREQ(b.data, "");
  EXPECT_EQ(b.capacity, 0u);
  EXPECT_EQ(strbuf_append(&b, nullptr, 3), -1);
  ASSERT_EQ(strbuf_append(&b, "hello", -1), 0);
  EXPECT_EQ(b.capacity, 256u);
  ASSERT_EQ(strbuf_append(&b, " world!!", 6), 0);
  EXPECT_STREQ(b.data, "hello world");
  EXPECT_EQ(strbuf_length(&b), 11u);
  std::string expected = "hello world";
  for (int i = 0; i < 200; ++i) {
    std::string piece(static_cast<size_t>(i % 37), static_cast<char>('a' + i % 26));
    ASSERT_EQ(strbuf_append(&b, piece.c_str(), static_cast<ptrdiff_t>(piece.size())), 0);
    expected += piece;
    ASSERT_LT(b.length, b.capacity);
  }
  EXPECT_EQ(std::string(b.data), expected);
  EXPECT_EQ(b.length, expected.size());
  size_t capacity = b.capacity;
  strbuf_clear(&b);
  EXPECT_EQ(b.length, 0u);
  EXPECT_EQ(b.capacity, capacity);
  EXPECT_STREQ(b.data, "");
  ASSERT_EQ(strbuf_append(&b, "again", 5), 0);
  EXPECT_STREQ(b.data, "again");
  strbuf_free(&b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.capacity, 0u);
  EXPECT_EQ(strbuf_length(nullptr), 0u);
}

TEST(StrChecks, ControlsAndPrintable) {
  struct Case {
    const char *text;
    int no_controls;
    bool printable;
  } cases[] = {
      {nullptr, 0, true},      {"", 0, true},          {"plain text", 0, true},
      {"tab\there", 0, false}, {"cr\r", ERR_BAD_CHARACTERS, false},
      {"del\x7f", ERR_BAD_CHARACTERS, true},           {"\x1f", ERR_BAD_CHARACTERS, false},
      {"\xe4\xb8\xad", 0, false},
  };
  for (const Case &c : cases) {
    err_clear();
    EXPECT_EQ(str_check_no_controls(c.text), c.no_controls) << (c.text ? c.text : "(null)");
    EXPECT_EQ(err_get(), c.no_controls);
    EXPECT_EQ(str_is_printable_ascii(c.text), c.printable) << (c.text ? c.text : "(null)");
  }
}

TEST(StrChecks, SmallHelpers) {
  for (int c = 0; c < 256; ++c)
    EXPECT_EQ(char_is_space(c), c == ' ' || (c >= '\t' && c <= '\r')) << c;

  struct Num {
    const char *text;
    int expected;
  } nums[] = {{nullptr, 7}, {"42", 42}, {"  -3x", -3}, {"x", 0}, {"", 0}, {"+8", 8}};
  for (const Num &n : nums) EXPECT_EQ(str_to_int_default(n.text, 7), n.expected);

  struct Stamp {
    const char *a, *b;
    int expected;
  } stamps[] = {{"99", "100", -1}, {"100", "99", 1}, {"123", "123", 0},
                {"124", "123", 1}, {nullptr, "1", -1}, {nullptr, nullptr, 0}};
  for (const Stamp &s : stamps) EXPECT_EQ(stamp_compare(s.a, s.b), s.expected);

  unsigned char raw[5] = {0, 0, 0, 0, 0};
  bytes_put_u16(raw + 1, 0xBEEF);
  EXPECT_EQ(bytes_get_u16(raw + 1), 0xBEEF);
  EXPECT_EQ(raw[0], 0);
  EXPECT_EQ(raw[3], 0);
}

TEST(StrChecks, MemoryAndSpoolPath) {
  err_clear();
  EXPECT_EQ(mem_check_available(1), 0);
  EXPECT_GT(mem_check_last_time(), 0);
  EXPECT_EQ(mem_check_available(UINT64_MAX), ERR_LOW_VIRTUAL_MEMORY);
  EXPECT_EQ(err_get(), ERR_LOW_VIRTUAL_MEMORY);

  char buf[64];
  path_spool_set_root_source(nullptr);
  EXPECT_EQ(path_spool_dir(buf, sizeof buf), ERR_MAIL_ROOT_NOT_FOUND);
  path_spool_set_root_source([](char *b, size_t n) { std::snprintf(b, n, "/srv/corvane/"); });
  ASSERT_EQ(path_spool_dir(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/srv/corvane/spool");
  char small[16];
  EXPECT_EQ(path_spool_dir(small, sizeof small), -1);
  EXPECT_EQ(path_spool_dir(nullptr, 10), -1);
  path_spool_set_root_source(nullptr);
}

}  // namespace
