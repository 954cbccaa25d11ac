// IMAP modified UTF-7 (RFC 3501 section 5.1.3) for folder names: "&" opens
// a base64 run of UTF-16 units written with "," in place of "/", "-" closes
// it, "&-" is "&", and the other printable ASCII characters stand for
// themselves.
#include <array>

#include "foundation/charset/charset_private.h"

using namespace charset_detail;

namespace {

// A character's position is its digit value, so the order must not change: the encoder indexes
// this string and the decoder inverts it. "A" is 0 and "," is 63.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Reverse alphabet, -1 outside it; built on first use.
const std::array<signed char, 256> &reverse_alphabet() {
  // A function-local static is built once, even when several threads make the first call together.
  static const std::array<signed char, 256> table = [] {
    std::array<signed char, 256> t;
    t.fill(-1);
    // Stopping at 64 leaves out the string's closing NUL, which keeps its -1.
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    return t;
  }();
  return table;
}

}  // namespace

char16_t *charset_modutf7_decode(const char *text, int *error_position) {
  if (!text) return nullptr;
  const auto &rev = reverse_alphabet();
  auto *s = reinterpret_cast<const unsigned char *>(text);
  std::u16string out;
  for (size_t i = 0; s[i];) {
    if (s[i] != '&') {
      // Raw text outside 0x20-0x7E fails whether or not error_position is given; unlike UTF-7,
      // there is no fallback form.
      if (s[i] < 0x20 || s[i] > 0x7E) {
        if (error_position) *error_position = static_cast<int>(i);
        return nullptr;
      }
      out.push_back(s[i++]);
      continue;
    }
    ++i;
    if (s[i] == '-') {
      out.push_back('&');
      ++i;
      continue;
    }
    uint32_t bits = 0;
    int count = 0;
    for (; s[i] && s[i] != '-'; ++i) {
      int v = rev[s[i]];
      if (v < 0) {
        if (error_position) *error_position = static_cast<int>(i);
        return nullptr;
      }
      // "AOk" has digits 0, 14 and 36, which make 932 in 18 bits; dropping the low 2 gives 233,
      // U+00E9.
      bits = (bits << 6) | static_cast<uint32_t>(v);
      count += 6;
      if (count >= 16) {
        count -= 16;
        out.push_back(static_cast<char16_t>(bits >> count));
        // Clears the bits already written, so at most 5 remain here and bits cannot overflow.
        bits &= (1u << count) - 1;
      }
    }
    // A run may also end at the NUL, and stepping past that would read beyond the text.
    if (s[i] == '-') ++i;  // leftover bits of the run are dropped
  }
  if (error_position) *error_position = -1;
  return units_result(out);
}

char *charset_modutf7_encode(const char16_t *units, int *error_position) {
  if (!units) return nullptr;
  auto direct = [](char16_t u) { return u >= 0x20 && u <= 0x7E && u != '&'; };
  std::string out;
  for (size_t i = 0; units[i];) {
    if (units[i] == '&') {
      out += "&-";
      ++i;
      continue;
    }
    if (direct(units[i])) {
      out.push_back(static_cast<char>(units[i++]));
      continue;
    }
    out.push_back('&');
    // units[i] is neither NUL, "&" nor direct here, so the run takes at least one unit and the
    // loop advances.
    append_base64_run(out, units, &i, kAlphabet, u'&', direct);
  }
  // No unit is refused: a lone surrogate is simply written as its 16 bits.
  if (error_position) *error_position = -1;
  return bytes_result(out);
}

namespace charset_detail {

char16_t *modutf7_to_unicode(const Charset *, const char *bytes, int *error_position) {
  return charset_modutf7_decode(bytes, error_position);
}

char *modutf7_from_unicode(const Charset *, const char16_t *units, int *error_position) {
  return charset_modutf7_encode(units, error_position);
}

}  // namespace charset_detail
