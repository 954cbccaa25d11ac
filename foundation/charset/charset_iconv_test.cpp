// The converters checked against the C library's iconv as an independent
// implementation: whole single-byte tables, whole double-byte grids, and a
// sample text per set taken to the set and back.
#include <gtest/gtest.h>
#include <iconv.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/charset/charset.h"
#include "foundation/sys/sys_x.h"

namespace {

struct Freer {
  void operator()(void *p) const { Sys_x_Free(p); }
};

// iconv of a whole text; nullopt when iconv refuses any of it.
std::optional<std::string> iconv_text(const char *from, const char *to, const std::string &in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(in.size() * 8 + 16, '\0');
  char *ip = const_cast<char *>(in.data());
  size_t il = in.size();
  char *op = out.data();
  size_t ol = out.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  if (r != static_cast<size_t>(-1)) r = iconv(cd, nullptr, nullptr, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || il) return std::nullopt;
  out.resize(out.size() - ol);
  return out;
}

std::optional<std::string> ours(const std::string &text, const char *from, const char *to) {
  std::unique_ptr<char, Freer> out(charset_convert_by_name(text.c_str(), from, to));
  if (!out) return std::nullopt;
  return std::string(out.get());
}

struct SetName {
  const char *ours, *iconv;
};

const SetName kSingleByte[] = {
    {"ISO-8859-1", "ISO-8859-1"},   {"ISO-8859-2", "ISO-8859-2"},   {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},   {"ISO-8859-5", "ISO-8859-5"},   {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},   {"ISO-8859-8", "ISO-8859-8"},   {"ISO-8859-9", "ISO-8859-9"},
    {"ISO-8859-10", "ISO-8859-10"}, {"ISO-8859-13", "ISO-8859-13"}, {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"}, {"WINDOWS-1250", "CP1250"},     {"WINDOWS-1251", "CP1251"},
    {"WINDOWS-1252", "CP1252"},     {"WINDOWS-1253", "CP1253"},     {"WINDOWS-1254", "CP1254"},
    {"WINDOWS-1255", "CP1255"},     {"WINDOWS-1256", "CP1256"},     {"WINDOWS-1257", "CP1257"},
    {"WINDOWS-1258", "CP1258"},     {"WINDOWS-874", "CP874"},       {"TIS-620", "CP874"},
    {"KOI8-R", "KOI8-R"},           {"IBM437", "IBM437"},           {"CP775", "IBM775"},
    {"IBM850", "IBM850"},           {"IBM852", "IBM852"},           {"IBM855", "IBM855"},
    {"IBM857", "IBM857"},           {"IBM860", "IBM860"},           {"IBM861", "IBM861"},
    {"IBM862", "IBM862"},           {"IBM863", "IBM863"},           {"IBM865", "IBM865"},
    {"IBM866", "IBM866"},           {"IBM869", "IBM869"},           {"CP864", "IBM864"},
};

// Every byte each single-byte set defines reads as iconv reads it, and every
// character comes back to its byte; the bytes iconv refuses we refuse too.
TEST(CharsetIconv, SingleByteTablesMatchWholly) {
  for (const SetName &set : kSingleByte) {
    SCOPED_TRACE(set.ours);
    std::string sample;
    for (int b = 1; b < 256; ++b) {
      std::string one(1, static_cast<char>(b));
      auto want = iconv_text(set.iconv, "UTF-8", one);
      if (want && want->size() > 3) want.reset();  // a combining pair, not one character
      auto got = ours(one, set.ours, "UTF-8");
      ASSERT_EQ(got.has_value(), want.has_value()) << "byte " << b;
      if (!want) continue;
      EXPECT_EQ(*got, *want) << "byte " << b;
      sample += one;
    }
    auto utf8 = ours(sample, set.ours, "UTF-8");
    ASSERT_TRUE(utf8);
    EXPECT_EQ(ours(*utf8, "UTF-8", set.ours), sample);
    EXPECT_EQ(iconv_text("UTF-8", set.iconv, *utf8), sample);
  }
}

struct GridCase {
  const char *ours, *iconv;
  int lead_first, lead_last;
  std::vector<std::pair<int, int>> trails;
};

// Every pair in a set's ranges decodes as iconv decodes it. The BIG5 sets
// are left to the sample texts below: their shared table takes HKSCS's
// reading where glibc's plain BIG5 reads a position differently.
TEST(CharsetIconv, DoubleByteGridsMatchWholly) {
  const GridCase cases[] = {
      {"GBK", "GBK", 0x81, 0xFE, {{0x40, 0x7E}, {0x80, 0xFE}}},
      {"GB2312", "EUC-CN", 0xA1, 0xFE, {{0xA1, 0xFE}}},
      {"CP949", "CP949", 0x81, 0xFE, {{0x41, 0x5A}, {0x61, 0x7A}, {0x81, 0xFE}}},
      {"EUC-KR", "EUC-KR", 0xA1, 0xFE, {{0xA1, 0xFE}}},
      {"EUC-JP", "EUC-JP", 0xA1, 0xFE, {{0xA1, 0xFE}}},
      {"SHIFT_JIS", "SHIFT_JIS", 0x81, 0xFC, {{0x40, 0x7E}, {0x80, 0xFC}}},
  };
  for (const GridCase &c : cases) {
    SCOPED_TRACE(c.ours);
    int mapped = 0;
    for (int lead = c.lead_first; lead <= c.lead_last; ++lead) {
      if (std::string(c.ours) == "SHIFT_JIS" && lead >= 0xA0 && lead < 0xE0) continue;
      for (auto [first, last] : c.trails)
        for (int trail = first; trail <= last; ++trail) {
          std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
          auto want = iconv_text(c.iconv, "UTF-8", pair);
          auto got = ours(pair, c.ours, "UTF-8");
          ASSERT_EQ(got.has_value(), want.has_value()) << std::hex << lead << trail;
          if (!want) continue;
          ASSERT_EQ(*got, *want) << std::hex << lead << trail;
          ASSERT_EQ(ours(*got, "UTF-8", c.ours), pair) << std::hex << lead << trail;
          ++mapped;
        }
    }
    EXPECT_GT(mapped, 6000);
  }
  // JIS X 0212 behind EUC-JP's 0x8F.
  int mapped = 0;
  for (int lead = 0xA1; lead <= 0xFE; ++lead)
    for (int trail = 0xA1; trail <= 0xFE; ++trail) {
      std::string triple{'\x8F', static_cast<char>(lead), static_cast<char>(trail)};
      auto want = iconv_text("EUC-JP", "UTF-8", triple);
      auto got = ours(triple, "EUC-JP", "UTF-8");
      ASSERT_EQ(got.has_value(), want.has_value()) << std::hex << lead << trail;
      if (!want) continue;
      ASSERT_EQ(*got, *want);
      mapped += ours(*got, "UTF-8", "EUC-JP") == triple;
    }
  EXPECT_GT(mapped, 6000);
}

struct Sample {
  const char *ours, *iconv;
  const char *utf8;
  bool same_bytes;  // iconv writes the very same bytes (stateless sets)
};

// A text per set: to the set with our code and with iconv, and back with
// both. Every named set is covered.
TEST(CharsetIconv, SampleTextsRoundTrip) {
  const char *simplified = "Re: \xE4\xB8\xAD\xE6\x96\x87\xE9\x82\xAE\xE4\xBB\xB6\xE6\xB5\x8B"
                           "\xE8\xAF\x95\xEF\xBC\x9A\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8"
                           "\x96\xE7\x95\x8C\xEF\xBC\x81";  // 中文邮件测试：你好，世界！
  const char *traditional = "Re: \xE4\xB8\xAD\xE6\x96\x87\xE9\x83\xB5\xE4\xBB\xB6\xE6\xB8\xAC"
                            "\xE8\xA9\xA6\xEF\xBC\x9A\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x81";
  const char *japanese = "Re: \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\xA1\xE3"
                         "\x83\xBC\xE3\x83\xAB\xE3\x80\x81\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"
                         "\xE3\x80\x82";  // 日本語のメール、テスト。
  const char *halfwidth = "\xEF\xBD\xB6\xEF\xBE\x80\xEF\xBD\xB6\xEF\xBE\x85 OK";  // ｶﾀｶﾅ OK
  const char *korean = "Re: \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xEB\xA9\x94\xEC\x9D\xBC "
                       "\xEC\x8B\x9C\xED\x97\x98";  // 한국어 메일 시험
  const char *uhc = "\xEB\x98\xA0\xEB\xB0\xA9\xEA\xB0\x81\xED\x95\x98";  // 똠방각하
  const char *mixed = "caf\xC3\xA9 \xE2\x82\xAC 1+1 \xE6\x97\xA5 \xF0\x9F\x98\x80 ~\\";
  const char *hkscs = "\xE5\x98\x85\xE5\x96\xBA";  // 嘅喺 (Cantonese, HKSCS only)
  const Sample samples[] = {
      {"GB2312", "EUC-CN", simplified, true},
      {"EUC-CN", "EUC-CN", simplified, true},
      {"GBK", "GBK", simplified, true},
      {"BIG5", "BIG5", traditional, true},
      {"BIG5-HKSCS", "BIG5-HKSCS", traditional, true},
      {"BIG5-HKSCS", "BIG5-HKSCS", hkscs, true},
      {"EUC-JP", "EUC-JP", japanese, true},
      {"EUC-JP", "EUC-JP", halfwidth, true},
      {"SHIFT_JIS", "SHIFT_JIS", japanese, true},
      {"SHIFT_JIS", "SHIFT_JIS", halfwidth, true},
      {"ISO-2022-JP", "ISO-2022-JP", japanese, true},
      {"ISO-2022-JP", "ISO-2022-JP", "x\xC2\xA5y", false},  // JIS X 0201 Roman
      // ISO-2022-JP-2 extends -1; it is the oracle for the JIS X 0212 escape.
      {"ISO-2022-JP-1", "ISO-2022-JP-2", japanese, true},
      {"ISO-2022-JP-1", "ISO-2022-JP-2", "x\xE4\xB8\x82y", true},
      {"EUC-KR", "EUC-KR", korean, true},
      {"CP949", "CP949", korean, true},
      {"KS_C_5601-1987", "CP949", uhc, true},
      {"ISO-2022-KR", "ISO-2022-KR", korean, true},
      {"UTF-8", "UTF-8", mixed, true},
      {"UTF-7", "UTF-7", mixed, false},
  };
  for (const Sample &s : samples) {
    SCOPED_TRACE(std::string(s.ours) + " / " + s.utf8);
    auto encoded = ours(s.utf8, "UTF-8", s.ours);
    ASSERT_TRUE(encoded);
    if (s.same_bytes) {
      EXPECT_EQ(encoded, iconv_text("UTF-8", s.iconv, s.utf8));
    }
    EXPECT_EQ(iconv_text(s.iconv, "UTF-8", *encoded), s.utf8);
    auto theirs = iconv_text("UTF-8", s.iconv, s.utf8);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(ours(*theirs, s.ours, "UTF-8"), s.utf8);
  }
}

// Folder names through iconv's IMAP form of UTF-7, both ways.
TEST(CharsetIconv, ModifiedUtf7MatchesImapUtf7) {
  const char *names[] = {
      "INBOX", "A&B", "~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
      "caf\xC3\xA9s & bars", "\xF0\x9F\x98\x80 smile", "tab\there", "\xC3\xA9&\xC3\xA9",
  };
  for (const char *utf8 : names) {
    SCOPED_TRACE(utf8);
    auto theirs = iconv_text("UTF-8", "UTF-7-IMAP", utf8);
    ASSERT_TRUE(theirs);
    std::unique_ptr<char, Freer> decoded(charset_modutf7_to_utf8(theirs->c_str()));
    EXPECT_STREQ(decoded.get(), utf8);
    std::unique_ptr<char, Freer> encoded(
        charset_convert(utf8, charset_find("UTF-8"), charset_modutf7()));
    ASSERT_TRUE(encoded);
    EXPECT_EQ(std::string(encoded.get()), *theirs);
  }
}

}  // namespace
