// The character-set records, the name table and conversion between two sets.
//
// Each set is one constant record; conversion always goes from the source
// set to 16-bit Unicode and from there to the target set. Names are looked up
// in upper case; an empty name means ISO-8859-1.
#include "foundation/charset/charset.h"

#include <cerrno>
#include <cstring>

#include "foundation/charset/charset_private.h"
#include "foundation/sys/sys_x.h"

using namespace charset_detail;

namespace charset_detail {

char16_t *units_result(const std::u16string &units) {
  auto *out = static_cast<char16_t *>(Sys_x_Alloc((units.size() + 1) * sizeof(char16_t)));
  if (!out) return nullptr;
  std::memcpy(out, units.data(), units.size() * sizeof(char16_t));
  return out;
}

char *bytes_result(const std::string &bytes) {
  auto *out = static_cast<char *>(Sys_x_Alloc(bytes.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, bytes.data(), bytes.size());
  return out;
}

namespace {

char *via_unicode_case(const Charset *cs, const char *bytes, int *error_position,
                       char16_t (*map)(char16_t)) {
  char16_t *units = cs->to_unicode(cs, bytes, error_position);
  if (!units) return nullptr;
  for (char16_t *p = units; *p; ++p) *p = map(*p);
  char *out = cs->from_unicode(cs, units, error_position);
  Sys_x_Free(units);
  return out;
}

}  // namespace

char *unicode_case_upper(const Charset *cs, const char *bytes, int *error_position) {
  return via_unicode_case(cs, bytes, error_position, unicode_to_upper);
}
char *unicode_case_lower(const Charset *cs, const char *bytes, int *error_position) {
  return via_unicode_case(cs, bytes, error_position, unicode_to_lower);
}
char *unicode_case_title(const Charset *cs, const char *bytes, int *error_position) {
  return via_unicode_case(cs, bytes, error_position, unicode_to_title);
}
char *no_case(const Charset *, const char *, int *) { return nullptr; }

}  // namespace charset_detail

namespace {

constexpr DbcsKind kGb2312 = DbcsKind::GB2312, kGbk = DbcsKind::GBK, kBig5 = DbcsKind::BIG5,
                   kBig5Hkscs = DbcsKind::BIG5_HKSCS, kEucJp = DbcsKind::EUC_JP,
                   kShiftJis = DbcsKind::SHIFT_JIS, kEucKr = DbcsKind::EUC_KR,
                   kCp949 = DbcsKind::CP949;

#define SBCS(name, index)                                                                   \
  {name, 0, sbcs_to_unicode, sbcs_from_unicode, sbcs_to_upper, sbcs_to_lower, sbcs_to_title, \
   nullptr, sbcs_table(index)}
#define MULTI(name, to, from, data)                                                    \
  {name, 0, to, from, unicode_case_upper, unicode_case_lower, unicode_case_title, nullptr, \
   data}

// The single-byte records, in the order of the generated tables.
const char *const kSbcsNames[SBCS_COUNT] = {
    "ISO-8859-1",   "ISO-8859-2",   "ISO-8859-3",   "ISO-8859-4",   "ISO-8859-5",
    "ISO-8859-6",   "ISO-8859-7",   "ISO-8859-8",   "ISO-8859-9",   "ISO-8859-10",
    "ISO-8859-13",  "ISO-8859-14",  "ISO-8859-15",  "WINDOWS-1250", "WINDOWS-1251",
    "WINDOWS-1252", "WINDOWS-1253", "WINDOWS-1254", "WINDOWS-1255", "WINDOWS-1256",
    "WINDOWS-1257", "WINDOWS-1258", "WINDOWS-874",  "KOI8-R",       "IBM437",
    "IBM775",       "IBM850",       "IBM852",       "IBM855",       "IBM857",
    "IBM860",       "IBM861",       "IBM862",       "IBM863",       "IBM865",
    "IBM866",       "IBM869",       "IBM864",
};

struct Records {
  Charset sbcs[SBCS_COUNT];
  Charset utf8, utf7, gb2312, gbk, big5, big5_hkscs, euc_jp, shift_jis, iso2022jp, iso2022jp1,
      euc_kr, cp949, iso2022kr, modutf7;
};

const Records &records() {
  static const Records r = [] {
    Records x{};
    for (int i = 0; i < SBCS_COUNT; ++i) x.sbcs[i] = SBCS(kSbcsNames[i], i);
    x.utf8 = MULTI("UTF-8", utf8_to_unicode, utf8_from_unicode, nullptr);
    x.utf7 = MULTI("UTF-7", utf7_to_unicode, utf7_from_unicode, nullptr);
    x.gb2312 = MULTI("GB2312", dbcs_to_unicode, dbcs_from_unicode, &kGb2312);
    x.gbk = {"GBK", 0, dbcs_to_unicode, dbcs_from_unicode, no_case, no_case, no_case, nullptr,
             &kGbk};
    x.big5 = MULTI("BIG5", dbcs_to_unicode, dbcs_from_unicode, &kBig5);
    x.big5_hkscs = MULTI("BIG5-HKSCS", dbcs_to_unicode, dbcs_from_unicode, &kBig5Hkscs);
    x.euc_jp = MULTI("EUC-JP", dbcs_to_unicode, dbcs_from_unicode, &kEucJp);
    x.shift_jis = MULTI("SHIFT_JIS", dbcs_to_unicode, dbcs_from_unicode, &kShiftJis);
    x.iso2022jp = MULTI("ISO-2022-JP", iso2022jp_to_unicode, iso2022jp_from_unicode, nullptr);
    x.iso2022jp1 = MULTI("ISO-2022-JP-1", iso2022jp_to_unicode, iso2022jp_from_unicode, nullptr);
    x.euc_kr = MULTI("EUC-KR", dbcs_to_unicode, dbcs_from_unicode, &kEucKr);
    x.cp949 = MULTI("CP949", dbcs_to_unicode, dbcs_from_unicode, &kCp949);
    x.iso2022kr = MULTI("ISO-2022-KR", iso2022kr_to_unicode, iso2022kr_from_unicode, nullptr);
    x.modutf7 = MULTI("X-IMAP-MODUTF-7", modutf7_to_unicode, modutf7_from_unicode, nullptr);
    return x;
  }();
  return r;
}

#undef SBCS
#undef MULTI

struct NameEntry {
  const char *name;
  const Charset *record;
};

// Aliases beside each record's own name.
const NameEntry *alias_table(size_t *count) {
  const Records &r = records();
  auto sb = [&](int i) { return &r.sbcs[i]; };
  static const NameEntry aliases[] = {
      {"US-ASCII", sb(0)},  {"TIS-620", sb(22)},         {"CP437", sb(24)},
      {"CP775", sb(25)},    {"CP850", sb(26)},           {"CP852", sb(27)},
      {"CP855", sb(28)},    {"CP857", sb(29)},           {"CP860", sb(30)},
      {"CP861", sb(31)},    {"CP862", sb(32)},           {"CP863", sb(33)},
      {"CP865", sb(34)},    {"CP866", sb(35)},           {"CP869", sb(36)},
      {"CP864", sb(37)},    {"EUC-CN", &r.gb2312},       {"KS_C_5601-1987", &r.cp949},
  };
  *count = sizeof(aliases) / sizeof(aliases[0]);
  return aliases;
}

// Every record reachable by name (the modified UTF-7 record is not).
void named_records(const Charset **out, size_t *count) {
  const Records &r = records();
  size_t n = 0;
  for (int i = 0; i < SBCS_COUNT; ++i) out[n++] = &r.sbcs[i];
  for (const Charset *c : {&r.utf8, &r.utf7, &r.gb2312, &r.gbk, &r.big5, &r.big5_hkscs,
                           &r.euc_jp, &r.shift_jis, &r.iso2022jp, &r.iso2022jp1, &r.euc_kr,
                           &r.cp949, &r.iso2022kr})
    out[n++] = c;
  *count = n;
}

bool same_name_upper(const char *upper, const char *asked) {
  for (; *upper && *asked; ++upper, ++asked) {
    char c = *asked;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != *upper) return false;
  }
  return *upper == 0 && *asked == 0;
}

char *plain_copy(const char *text) { return bytes_result(std::string(text)); }

}  // namespace

const Charset *charset_find(const char *name) {
  const Records &r = records();
  if (!name || !*name) return &r.sbcs[0];
  const Charset *named[64];
  size_t count = 0;
  named_records(named, &count);
  for (size_t i = 0; i < count; ++i)
    if (same_name_upper(named[i]->name, name)) return named[i];
  const NameEntry *aliases = alias_table(&count);
  for (size_t i = 0; i < count; ++i)
    if (same_name_upper(aliases[i].name, name)) return aliases[i].record;
  return nullptr;
}

const Charset *charset_modutf7() { return &records().modutf7; }

char *charset_convert(const char *text, const Charset *from, const Charset *to) {
  if (!text) return nullptr;
  if (!from || !to) {
    errno = EINVAL;
    return nullptr;
  }
  if (std::strcmp(from->name, to->name) == 0) return plain_copy(text);
  int position = -1;
  char16_t *units = from->to_unicode(from, text, &position);
  if (!units) {
    errno = EINVAL;
    return nullptr;
  }
  char *out = to->from_unicode(to, units, &position);
  Sys_x_Free(units);
  if (!out) errno = EINVAL;
  return out;
}

char *charset_convert_by_name(const char *text, const char *from_name, const char *to_name) {
  if (!text || !from_name || !to_name) return nullptr;
  const Charset *from = charset_find(from_name);
  const Charset *to = charset_find(to_name);
  if (!from || !to) {
    errno = EINVAL;
    return nullptr;
  }
  return charset_convert(text, from, to);
}

char *charset_gb2312_to_utf8(const char *text) {
  const Records &r = records();
  return charset_convert(text, &r.gb2312, &r.utf8);
}

char *charset_modutf7_to_utf8(const char *name) {
  if (!name) return nullptr;
  int position = -1;
  char16_t *units = charset_modutf7_decode(name, &position);
  if (!units) return plain_copy(name);
  const Records &r = records();
  char *out = r.utf8.from_unicode(&r.utf8, units, &position);
  Sys_x_Free(units);
  return out ? out : plain_copy(name);
}
