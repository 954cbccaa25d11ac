// Character-set lookup, conversion and the modified UTF-7 codec.
#include "foundation/charset/charset.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "foundation/sys/sys_x.h"

namespace {

struct Freer {
  void operator()(void *p) const { Sys_x_Free(p); }
};
using Bytes = std::unique_ptr<char, Freer>;

std::string convert(const char *text, const char *from, const char *to, bool *ok = nullptr) {
  Bytes out(charset_convert_by_name(text, from, to));
  if (ok) *ok = out != nullptr;
  return out ? std::string(out.get()) : std::string("<null>");
}

TEST(CharsetFind, NamesAndDefaults) {
  const Charset *latin1 = charset_find("ISO-8859-1");
  ASSERT_NE(latin1, nullptr);
  EXPECT_EQ(charset_find("iso-8859-1"), latin1);
  EXPECT_EQ(charset_find(""), latin1);
  EXPECT_EQ(charset_find(nullptr), latin1);
  EXPECT_EQ(charset_find("US-ASCII"), latin1);
  EXPECT_EQ(charset_find("X-UNKNOWN"), nullptr);
  EXPECT_EQ(charset_find("X-IMAP-MODUTF-7"), nullptr);
  EXPECT_STREQ(charset_find("cp437")->name, "IBM437");
  EXPECT_STREQ(charset_find("ks_c_5601-1987")->name, "CP949");
  EXPECT_STREQ(charset_find("euc-cn")->name, "GB2312");
  EXPECT_STREQ(charset_find("TIS-620")->name, "WINDOWS-874");
  EXPECT_STREQ(charset_modutf7()->name, "X-IMAP-MODUTF-7");
}

TEST(CharsetConvert, PartEdgeCases) {
  EXPECT_EQ(convert("caf\xE9", "ISO-8859-1", "UTF-8"), "caf\xC3\xA9");
  errno = 0;
  bool ok = true;
  convert("\xE2\x82\xAC", "UTF-8", "ISO-8859-1", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(convert("\xE2\x82\xAC", "UTF-8", "WINDOWS-1252"), "\x80");
  EXPECT_EQ(charset_convert(nullptr, charset_find("UTF-8"), charset_find("GBK")), nullptr);
  EXPECT_EQ(charset_convert_by_name("x", "UTF-8", "X-UNKNOWN"), nullptr);
  EXPECT_EQ(charset_convert_by_name("x", nullptr, "UTF-8"), nullptr);
}

TEST(CharsetModUtf7, FolderNames) {
  Bytes a(charset_modutf7_to_utf8("&ZeVnLIqe-"));
  EXPECT_STREQ(a.get(), "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E");
  Bytes b(charset_modutf7_to_utf8("A&-B"));
  EXPECT_STREQ(b.get(), "A&B");
}

}  // namespace
