// Fuzz target: any bytes through every set's reader and back, and the
// modified UTF-7 decoder. A checked read that succeeds must equal the
// fallback read, and UTF-8 must be accepted exactly where iconv accepts it.
#include <iconv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/charset/charset.h"
#include "foundation/sys/sys_x.h"

namespace {

const char *const kNames[] = {
    "ISO-8859-1",  "ISO-8859-6", "WINDOWS-1255", "IBM864",     "KOI8-R",        "UTF-8",
    "UTF-7",       "GB2312",     "GBK",          "BIG5",       "BIG5-HKSCS",    "EUC-JP",
    "SHIFT_JIS",   "ISO-2022-JP", "EUC-KR",      "CP949",      "ISO-2022-KR",
};

bool iconv_accepts_utf8(const std::string &in) {
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  std::string out(in.size() * 4 + 4, '\0');
  char *ip = const_cast<char *>(in.data()), *op = out.data();
  size_t il = in.size(), ol = out.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  return r != static_cast<size_t>(-1) && il == 0;
}

void check_set(const Charset *cs, const char *text) {
  int position = 0;
  char16_t *checked = cs->to_unicode(cs, text, &position);
  char16_t *loose = cs->to_unicode(cs, text, nullptr);
  if (!loose) abort();
  if (checked) {
    if (position != -1) abort();
    size_t n = 0;
    while (checked[n] && checked[n] == loose[n]) ++n;
    if (checked[n] != loose[n]) abort();
    Sys_x_Free(cs->from_unicode(cs, checked, &position));
  } else if (position < 0 || static_cast<size_t>(position) >= std::strlen(text)) {
    abort();
  }
  Sys_x_Free(cs->from_unicode(cs, loose, nullptr));
  Sys_x_Free(checked);
  Sys_x_Free(loose);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str();  // the readers take NUL-terminated text
  for (const char *name : kNames) check_set(charset_find(name), text.c_str());
  int position = 0;
  char16_t *utf16 = charset_find("UTF-8")->to_unicode(charset_find("UTF-8"), text.c_str(),
                                                      &position);
  if ((utf16 != nullptr) != iconv_accepts_utf8(text)) abort();
  Sys_x_Free(utf16);
  Sys_x_Free(charset_modutf7_to_utf8(text.c_str()));
  return 0;
}
