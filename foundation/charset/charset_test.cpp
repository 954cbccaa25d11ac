// Character-set lookup, conversion and the modified UTF-7 codec.
#include "foundation/charset/charset.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>

#include "foundation/sys/sys_x.h"

namespace {

// Converter results are Sys_x_Alloc memory, so they must go back through Sys_x_Free and not
// delete. Taking void * lets one deleter serve both char and char16_t results; unique_ptr does not
// call it for null.
struct Freer {
  void operator()(void *p) const { Sys_x_Free(p); }
};
using Bytes = std::unique_ptr<char, Freer>;

// Copies the result into a string and frees the original on return. A null result becomes the text
// "<null>", so failures can be compared like any other value; ok tells a real failure from text
// that happens to read the same.
std::string convert(const char *text, const char *from, const char *to, bool *ok = nullptr) {
  Bytes out(charset_convert_by_name(text, from, to));
  if (ok) *ok = out != nullptr;
  return out ? std::string(out.get()) : std::string("<null>");
}

TEST(CharsetFind, NamesAndDefaults) {
  const Charset *latin1 = charset_find("ISO-8859-1");
  ASSERT_NE(latin1, nullptr);
  // Comparing pointers, not names, shows that other letter case, an empty name, a null name and
  // US-ASCII all lead to the very same record.
  EXPECT_EQ(charset_find("iso-8859-1"), latin1);
  EXPECT_EQ(charset_find(""), latin1);
  EXPECT_EQ(charset_find(nullptr), latin1);
  EXPECT_EQ(charset_find("US-ASCII"), latin1);
  EXPECT_EQ(charset_find("X-UNKNOWN"), nullptr);
  // The folder-name codec cannot be reached by name lookup; its record comes from
  // charset_modutf7() below.
  EXPECT_EQ(charset_find("X-IMAP-MODUTF-7"), nullptr);
  EXPECT_STREQ(charset_find("cp437")->name, "IBM437");
  EXPECT_STREQ(charset_find("ks_c_5601-1987")->name, "CP949");
  EXPECT_STREQ(charset_find("euc-cn")->name, "GB2312");
  EXPECT_STREQ(charset_find("TIS-620")->name, "WINDOWS-874");
  EXPECT_STREQ(charset_modutf7()->name, "X-IMAP-MODUTF-7");
}

// 69 names reach 51 records; each record is found under its own name.
TEST(CharsetFind, WholeNameTable) {
  const char *names[] = {
      "ISO-8859-1", "US-ASCII", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-5",
      "ISO-8859-6", "ISO-8859-7", "ISO-8859-8", "ISO-8859-9", "ISO-8859-10", "ISO-8859-13",
      "ISO-8859-14", "ISO-8859-15", "WINDOWS-1250", "WINDOWS-1251", "WINDOWS-1252",
      "WINDOWS-1253", "WINDOWS-1254", "WINDOWS-1255", "WINDOWS-1256", "WINDOWS-1257",
      "WINDOWS-1258", "WINDOWS-874", "TIS-620", "KOI8-R", "IBM437", "CP437", "IBM775", "CP775",
      "IBM850", "CP850", "IBM852", "CP852", "IBM855", "CP855", "IBM857", "CP857", "IBM860",
      "CP860", "IBM861", "CP861", "IBM862", "CP862", "IBM863", "CP863", "IBM865", "CP865",
      "IBM866", "CP866", "IBM869", "CP869", "IBM864", "CP864", "UTF-8", "UTF-7", "GB2312",
      "EUC-CN", "GBK", "BIG5", "BIG5-HKSCS", "EUC-JP", "SHIFT_JIS", "ISO-2022-JP",
      "ISO-2022-JP-1", "EUC-KR", "CP949", "KS_C_5601-1987", "ISO-2022-KR",
  };
  // Ties the array to the count stated above, so adding or losing a name stops the build.
  static_assert(sizeof(names) / sizeof(names[0]) == 69);
  // Collects record addresses, so second names collapse into one entry: 18 of the 69 names are
  // aliases, such as CP437 for IBM437, which leaves 51.
  std::set<const Charset *> records;
  for (const char *name : names) {
    const Charset *cs = charset_find(name);
    ASSERT_NE(cs, nullptr) << name;
    records.insert(cs);
    // A record's own name must lead back to it, even when it was reached through an alias.
    EXPECT_EQ(charset_find(cs->name), cs) << name;
    // Sets without case mapping must fill these pointers too, since callers call through them
    // without a null check.
    ASSERT_TRUE(cs->to_unicode && cs->from_unicode && cs->to_upper && cs->to_lower &&
                cs->to_title)
        << name;
  }
  EXPECT_EQ(records.size(), 51u);
}

TEST(CharsetConvert, PartEdgeCases) {
  EXPECT_EQ(convert("caf\xE9", "ISO-8859-1", "UTF-8"), "caf\xC3\xA9");
  // Cleared first so that the EINVAL seen below can only come from this conversion.
  errno = 0;
  bool ok = true;
  // U+20AC has no byte in ISO-8859-1, so the whole conversion fails with no substitute character;
  // WINDOWS-1252 holds it at 0x80.
  convert("\xE2\x82\xAC", "UTF-8", "ISO-8859-1", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(convert("\xE2\x82\xAC", "UTF-8", "WINDOWS-1252"), "\x80");
  EXPECT_EQ(charset_convert(nullptr, charset_find("UTF-8"), charset_find("GBK")), nullptr);
  EXPECT_EQ(charset_convert_by_name("x", "UTF-8", "X-UNKNOWN"), nullptr);
  EXPECT_EQ(charset_convert_by_name("x", nullptr, "UTF-8"), nullptr);
}

using Units = std::unique_ptr<char16_t, Freer>;

// Calls the record's converter directly, past the by-name layer, so the test controls position: a
// pointer asks for failure at the first bad byte, null asks for the fallback form.
std::u16string to_units(const char *set, const char *bytes, int *position) {
  const Charset *cs = charset_find(set);
  // The record is passed to its own function because converters shared by several sets find their
  // table through it.
  Units out(cs->to_unicode(cs, bytes, position));
  return out ? std::u16string(out.get()) : u"<null>";
}

// Units go in as a NUL-terminated string, so a zero unit inside them would end the input early.
std::string from_units(const char *set, const std::u16string &units, int *position) {
  const Charset *cs = charset_find(set);
  Bytes out(cs->from_unicode(cs, units.c_str(), position));
  return out ? std::string(out.get()) : "<null>";
}

// Each row drives two calls. When position is -1 both must give fallback; otherwise the checked
// call gives nothing and only the unchecked one gives fallback.
struct DecodeCase {
  const char *set, *bytes;
  int position;              // where the checked call fails, -1 when it succeeds
  std::u16string fallback;   // the result without an error position
};

// Unconvertible bytes: the index with an error position, the fallback form
// without one.
TEST(CharsetConvert, DecodeErrorsAndFallbacks) {
  // In the UTF-8 rows each refused byte is widened with its sign, so 0xC0 becomes U+FFC0, and
  // reading resumes at the next byte. "+Jjo-" has digits 9, 35 and 40, which make 39144; without
  // the low 2 bits that is 9786, U+263A. Literals such as "\xAF" "b" are split because a hex
  // escape would otherwise swallow the following letter.
  const DecodeCase cases[] = {
      {"ISO-8859-3", "ab\xA5", 2, u"ab\u00A5"},               // undefined position
      {"IBM864", "%", -1, u"\u066A"},                          // full table: not ASCII
      {"UTF-8", "a\xC0\xAF" "b", 1, u"a\uFFC0\uFFAFb"},      // overlong "/"
      {"UTF-8", "\xED\xA0\x80", 0, u"\uFFED\uFFA0\uFF80"},     // encoded surrogate
      {"UTF-8", "\xF8\x88\x80\x80\x80", 0, u"\uFFF8\uFF88\uFF80\uFF80\uFF80"},
      {"UTF-8", "x\xE6\x97", 1, u"x\uFFE6\uFF97"},             // cut short
      {"UTF-8", "\xF0\x9F\x98\x80!", -1, u"\U0001F600!"},      // surrogate pair
      {"GBK", "a\x81", 1, u"a\uFFFD"},                         // lead byte at the end
      {"GBK", "\x81\x30z", 0, u"\uFFFD0z"},                    // bad trail read again
      {"GB2312", "\xA2\xA1", 0, u"\uFFFD"},                    // GBK-only position
      {"GB2312", "\xD6\xD0", -1, u"\u4E2D"},
      {"BIG5", "\x88\x40", 0, u"\uFFFD@"},                     // HKSCS lead byte
      {"BIG5-HKSCS", "\x88\x40", -1, u"\u31C0"},
      {"BIG5-HKSCS", "\x87\x40", 0, u"\uFFFD@"},               // below the HKSCS rows
      {"BIG5", "\xC6\xBF", 0, u"\uFFFD"},                      // refused block
      {"BIG5", "\xC8\xA5", 0, u"\uFFFD"},                      // private use
      {"BIG5-HKSCS", "\xC8\xA5", -1, u"\uF7EF"},
      {"BIG5", "\xA4\x40", -1, u"\u4E00"},
      {"SHIFT_JIS", "\\~\xB6", -1, u"\\~\uFF76"},              // ASCII below 0x80
      {"SHIFT_JIS", "\x85\x40", 0, u"\uFFFD"},                 // unmapped pair
      {"EUC-JP", "\x8F\xB0\xA1\x8E\xB6", -1, u"\u4E02\uFF76"}, // JIS X 0212, kana
      {"EUC-KR", "\xB0\xA1\x81\x41", 2, u"\uAC00\uFFFD" "A"},  // UHC-only pair
      {"CP949", "\xB0\xA1\x81\x41", -1, u"\uAC00\uAC02"},
      {"ISO-2022-JP", "a\x1B$BF|\x1B(Bb", -1, u"a\u65E5b"},
      {"ISO-2022-JP", "a\x1B$Z", 1, u"a\uFFFD$Z"},             // unknown escape
      {"ISO-2022-JP", "\x1B$BF", 3, u"\uFFFD"},                // half a pair
      {"ISO-2022-JP", "\xE9", 0, u"\uFFFD"},                   // 8-bit byte
      {"ISO-2022-KR", "\x1B$)Ca\x0E\x30\x21\x0F" "b", -1, u"a\uAC00b"},
      {"UTF-7", "Hi Mom -+Jjo--!", -1, u"Hi Mom -\u263A-!"},   // RFC 2152 examples
      {"UTF-7", "A+ImIDkQ.", -1, u"A\u2262\u0391."},
      {"UTF-7", "1+-1\xE9", 4, u"1+1\u00E9"},
  };
  for (const DecodeCase &c : cases) {
    SCOPED_TRACE(std::string(c.set) + " " + c.bytes);
    // No row expects 99, so a converter that leaves the position untouched is caught, on success
    // as well as on failure.
    int position = 99;
    std::u16string got = to_units(c.set, c.bytes, &position);
    EXPECT_EQ(position, c.position);
    if (c.position == -1) {
      EXPECT_EQ(got, c.fallback);
    } else {
      // Units converted before the bad byte must not be returned.
      EXPECT_EQ(got, u"<null>");
    }
    // Runs for every row, so valid input is also shown to convert the same way without a position.
    EXPECT_EQ(to_units(c.set, c.bytes, nullptr), c.fallback);
  }
}

// Here position counts 16-bit units of the input, not bytes of the output.
struct EncodeCase {
  const char *set;
  std::u16string units;
  int position;
  std::string fallback;
};

TEST(CharsetConvert, EncodeErrorsAndFallbacks) {
  // The single-byte fallback keeps the low 7 bits and sets bit 7: U+20AC gives 0x2C, then 0xAC.
  // IBM864 has no "%" of its own, so U+0025 becomes 0xA5, while U+066A is the byte 0x25. In UTF-7,
  // U+00E9 splits into digits 0, 14 and, after two padding bits, 36: "AOk".
  const EncodeCase cases[] = {
      {"ISO-8859-1", u"a\u20ACb", 1, "a\xAC" "b"},           // low 7 bits, bit 7 set
      {"WINDOWS-1252", u"\u20AC\u0178", -1, "\x80\x9F"},
      {"KOI8-R", u"\u0410\u044F", -1, "\xE1\xD1"},
      {"IBM864", u"%\u066A", 0, "\xA5%"},                     // its "%" is not ASCII
      {"UTF-8", u"\u00E9\u4E2D\U0001F600", -1, "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"UTF-8", u"a\xD800" "b", 1, "a\xEF\xBF\xBD" "b"},     // lone surrogate
      {"UTF-8", u"\xDE00", 0, "\xEF\xBF\xBD"},
      {"GB2312", u"\u4E2D\u2170", 1, "\xD6\xD0?"},           // U+2170 is GBK only
      {"GBK", u"\u4E2D\u2170", -1, "\xD6\xD0\xA2\xA1"},
      {"BIG5", u"\u4E00\u31C0", 1, "\xA4\x40?"},
      {"BIG5-HKSCS", u"\u4E00\u31C0", -1, "\xA4\x40\x88\x40"},
      {"SHIFT_JIS", u"\u65E5\uFF76", -1, "\x93\xFA\xB6"},
      {"EUC-JP", u"\u65E5\uFF76\u4E02", -1, "\xC6\xFC\x8E\xB6\x8F\xB0\xA1"},
      {"EUC-KR", u"\uAC00\uAC02", 1, "\xB0\xA1?"},
      {"CP949", u"\uAC00\uAC02", -1, "\xB0\xA1\x81\x41"},
      {"ISO-2022-JP", u"\u65E5\r\n\u65E5", -1, "\x1B$BF|\x1B(B\r\n\x1B$BF|\x1B(B"},
      {"ISO-2022-JP", u"a\uAC00", 1, "a?"},
      {"ISO-2022-JP", u"\u4E02", -1, "\x1B$(D0!\x1B(B"},
      {"ISO-2022-KR", u"a\uAC00\r\n", -1, "\x1B$)Ca\x0E\x30\x21\x0F\r\n"},
      {"ISO-2022-KR", u"plain", -1, "plain"},
      {"UTF-7", u"1+1 \u00E9t\u00E9", -1, "1+-1 +AOk-t+AOk-"},
  };
  for (const EncodeCase &c : cases) {
    SCOPED_TRACE(c.set);
    int position = 99;
    std::string got = from_units(c.set, c.units, &position);
    EXPECT_EQ(position, c.position);
    if (c.position == -1) {
      EXPECT_EQ(got, c.fallback);
    } else {
      // Bytes already written for earlier units are discarded with the failure.
      EXPECT_EQ(got, "<null>");
    }
    EXPECT_EQ(from_units(c.set, c.units, nullptr), c.fallback);
  }
}

TEST(CharsetConvert, CopyOnlyForEqualRecordNames) {
  // Same record: a plain copy, even of bytes the set would refuse.
  EXPECT_EQ(convert("\xFF\xFE", "UTF-8", "utf-8"), "\xFF\xFE");
  // An alias counts as the same record, so 0xA5 is copied and not converted.
  EXPECT_EQ(convert("\xA5", "CP437", "IBM437"), "\xA5");
  // Two records sharing one converter: converted, so bad input fails.
  bool ok = true;
  EXPECT_EQ(convert("\x1B$BF|\x1B(B", "ISO-2022-JP", "ISO-2022-JP-1"), "\x1B$BF|\x1B(B");
  // 0xFF is an 8-bit byte, which the 7-bit ISO-2022-JP reader refuses; a plain copy would have let
  // it through.
  convert("\xFF", "ISO-2022-JP", "ISO-2022-JP-1", &ok);
  EXPECT_FALSE(ok);
  // Through Unicode between two double-byte sets.
  EXPECT_EQ(convert("\xD6\xD0\xCE\xC4", "GB2312", "BIG5"), "\xA4\xA4\xA4\xE5");
  Bytes gb(charset_gb2312_to_utf8("\xD6\xD0\xCE\xC4"));
  EXPECT_STREQ(gb.get(), "\xE4\xB8\xAD\xE6\x96\x87");
  // This pair is mapped in GBK but not in GB2312, so the helper returns null instead of a
  // replacement character.
  EXPECT_EQ(charset_gb2312_to_utf8("\xA2\xA1"), nullptr);
}

// which selects the function by index: 0 upper, 1 lower, 2 title. The enums in the callers must
// keep that order.
std::string change_case(const char *set, int which, const char *bytes, int *position) {
  const Charset *cs = charset_find(set);
  CharsetCaseFunc fn[] = {cs->to_upper, cs->to_lower, cs->to_title};
  Bytes out(fn[which](cs, bytes, position));
  return out ? std::string(out.get()) : "<null>";
}

TEST(CharsetCase, ByteTablesAndThroughUnicode) {
  enum { UPPER, LOWER, TITLE };
  // These rows run without an error position. U+00FF has its capital at U+0178, which ISO-8859-1
  // lacks, so the byte stays as it is; WINDOWS-1252 has it at 0x9F. The UTF-8 sharp s also stays,
  // because case mapping works unit by unit and cannot grow it to "SS".
  struct {
    const char *set;
    int which;
    const char *in, *out;
  } cases[] = {
      {"ISO-8859-1", UPPER, "caf\xE9 \xFF", "CAF\xC9 \xFF"},  // no capital y-diaeresis
      {"WINDOWS-1252", UPPER, "\xFF", "\x9F"},
      {"ISO-8859-1", LOWER, "CAF\xC9", "caf\xE9"},
      {"KOI8-R", UPPER, "\xC1\xD1", "\xE1\xF1"},
      {"ISO-8859-7", LOWER, "\xD3", "\xF3"},
      {"UTF-8", UPPER, "stra\xC3\x9F" "e \xC3\xA9", "STRA\xC3\x9F" "E \xC3\x89"},
      {"UTF-8", TITLE, "\xC7\x86", "\xC7\x85"},               // dz digraph: Dz
      {"UTF-8", UPPER, "\xC7\x86", "\xC7\x84"},
      {"EUC-JP", UPPER, "a\xA7\xD1", "A\xA7\xA1"},            // Cyrillic in JIS X 0208
      {"GBK", UPPER, "abc", "<null>"},                        // GBK has no case functions
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.set) + " " + c.in);
    EXPECT_EQ(change_case(c.set, c.which, c.in, nullptr), c.out);
  }
  int position = 99;
  // 0xA5 is undefined in ISO-8859-3, so its case table entry is 0. With a position the call fails
  // at index 1; without one the byte is kept and the "a" before it is still raised.
  EXPECT_EQ(change_case("ISO-8859-3", UPPER, "a\xA5", &position), "<null>");
  EXPECT_EQ(position, 1);
  EXPECT_EQ(change_case("ISO-8859-3", UPPER, "a\xA5", nullptr), "A\xA5");
}

TEST(UnicodeCase, RowsAndBuckets) {
  // Units without a case form must come back unchanged, up to the largest value 0xFFFF. Mapping is
  // not reversible: U+03C2 goes up to U+03A3, which comes down to U+03C3. U+01C4 shows that title
  // case can differ from upper case.
  struct {
    char16_t unit, upper, lower, title;
  } cases[] = {
      {u'a', u'A', u'a', u'A'},
      {u'A', u'A', u'a', u'A'},
      {0x0441, 0x0421, 0x0441, 0x0421},  // shares the low-10-bit bucket with 'A'
      {0x00DF, 0x00DF, 0x00DF, 0x00DF},  // no one-unit capital
      {0x01C4, 0x01C4, 0x01C6, 0x01C5},
      {0x03A3, 0x03A3, 0x03C3, 0x03A3},
      {0x03C2, 0x03A3, 0x03C2, 0x03A3},
      {0xFF41, 0xFF21, 0xFF41, 0xFF21},
      {0x4E00, 0x4E00, 0x4E00, 0x4E00},
      {u'1', u'1', u'1', u'1'},
      {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
  };
  for (const auto &c : cases) {
    // The cast to int makes a failure print the unit as a hex number.
    EXPECT_EQ(unicode_to_upper(c.unit), c.upper) << std::hex << int(c.unit);
    EXPECT_EQ(unicode_to_lower(c.unit), c.lower) << std::hex << int(c.unit);
    EXPECT_EQ(unicode_to_title(c.unit), c.title) << std::hex << int(c.unit);
  }
}

TEST(CharsetModUtf7, FolderNames) {
  // "&2D3eAA-" carries 36 bits: 0xD83D, 0xDE00 and 4 padding bits, which are dropped. The two
  // units form one surrogate pair, so UTF-8 gets a single 4-byte sequence.
  struct {
    const char *name, *utf8;
  } cases[] = {
      {"&ZeVnLIqe-", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      {"A&-B", "A&B"},
      {"&-", "&"},
      {"&AGUAbA-", "el"},
      {"&AOk-x", "\xC3\xA9x"},
      {"&2D3eAA-", "\xF0\x9F\x98\x80"},  // a pair stays a pair
      {"&AGUAbA", "el"},                 // run closed by the end of the name
      {"a\x80" "b", "a\x80" "b"},        // does not decode: a plain copy
      {"", ""},
  };
  for (const auto &c : cases) {
    Bytes out(charset_modutf7_to_utf8(c.name));
    EXPECT_STREQ(out.get(), c.utf8) << c.name;
  }
  // Null gives null, while a name that does not decode still gives a copy.
  EXPECT_EQ(charset_modutf7_to_utf8(nullptr), nullptr);
}

TEST(CharsetModUtf7, DecodeErrors) {
  // Positions are byte offsets into the whole text, counting the "&". In "&AG/A-" the "/" at 3
  // fails because this alphabet has "," in its place; 0xFF inside a run fails as a non-digit, at
  // 5.
  struct {
    const char *text;
    int position;
  } cases[] = {
      {"a\x80", 1}, {"a\tb", 1}, {"&AGU*-", 4}, {"&AG/A-", 3}, {"x&Jjo\xFF-", 5},
      {"plain ~name", -1},
  };
  for (const auto &c : cases) {
    int position = 99;
    Units out(charset_modutf7_decode(c.text, &position));
    EXPECT_EQ(position, c.position) << c.text;
    // Result and position must agree: null exactly when an index is reported.
    EXPECT_EQ(out == nullptr, c.position >= 0) << c.text;
  }
}

TEST(CharsetModUtf7, Encode) {
  // The "&" between two U+00E9 ends the first run, is written as "&-", and a new run opens after
  // it. A tab is not printable, so it goes into a run: 0x0009 gives digits 0, 0 and 36, "AAk".
  struct {
    std::u16string units;
    const char *text;
  } cases[] = {
      {u"&", "&-"},
      {u"INBOX/Sent", "INBOX/Sent"},
      {u"\u65E5\u672C\u8A9E", "&ZeVnLIqe-"},
      {u"\u00E9&\u00E9", "&AOk-&-&AOk-"},
      {u"a\tb", "a&AAk-b"},
      {u"\U0001F600", "&2D3eAA-"},
  };
  for (const auto &c : cases) {
    int position = 99;
    Bytes out(charset_modutf7_encode(c.units.c_str(), &position));
    EXPECT_STREQ(out.get(), c.text);
    EXPECT_EQ(position, -1);
    // Decoding must restore the same units, which shows that the padding bits added at the end of
    // a run do not turn into an extra unit.
    Units back(charset_modutf7_decode(out.get(), nullptr));
    EXPECT_EQ(std::u16string(back.get()), c.units);
  }
}

}  // namespace
