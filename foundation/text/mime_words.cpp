// RFC 2047 encoded words: writing UTF-8 header values as one base64 word and
// decoding the words of received header values to UTF-8.
#include "foundation/text/mime_words.h"

#include <cstring>
#include <string>

#include "foundation/charset/charset.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/mime_codec.h"
#include "foundation/text/str.h"

namespace {

constexpr size_t kMaxCharsetName = 30;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Decoded bytes of a word converted to UTF-8; the bytes themselves when the
// charset is unknown or the conversion fails. An empty name is ISO-8859-1.
std::string to_utf8(const std::string &bytes, const std::string &charset) {
  const char *name = charset.empty() ? "ISO-8859-1" : charset.c_str();
  char *converted = charset_convert_by_name(bytes.c_str(), name, "UTF-8");
  if (!converted) return bytes;
  std::string out(converted);
  Sys_x_Free(converted);
  return out;
}

// One encoded word found at the start of text.
struct Word {
  size_t length = 0;  // characters of the whole word, "=?" to "?="
  std::string charset;
  char encoding = 0;
  std::string text;  // the encoded text
};

// Reads an encoded word "=?charset?e?text?=" at p; false when there is none.
bool read_word(const std::string &s, size_t p, Word *word) {
  if (s.compare(p, 2, "=?") != 0) return false;
  size_t charset_end = s.find('?', p + 2);
  if (charset_end == std::string::npos || charset_end + 2 >= s.size()) return false;
  if (s[charset_end + 2] != '?') return false;
  size_t text_start = charset_end + 3;
  // The end marker must not reuse the "?" that closes the encoding field, so
  // that a Q text starting with "=" is read as text.
  size_t end = s.find("?=", text_start);
  if (end == std::string::npos) return false;
  size_t charset_length = charset_end - (p + 2);
  word->charset = charset_length <= kMaxCharsetName ? s.substr(p + 2, charset_length) : "";
  word->encoding = s[charset_end + 1];
  word->text = s.substr(text_start, end - text_start);
  word->length = end + 2 - p;
  return true;
}

// The decoded bytes of a word; false for an encoding other than B and Q.
bool decode_word(const Word &word, std::string *bytes) {
  if (word.encoding == 'B' || word.encoding == 'b') {
    bytes->assign(mime_base64_decoded_size(word.text.size()), '\0');
    bytes->resize(mime_base64_decode(word.text.data(), word.text.size(), bytes->data()));
    return true;
  }
  if (word.encoding == 'Q' || word.encoding == 'q') {
    std::string text = word.text;
    for (char &c : text)
      if (c == '_') c = ' ';
    bytes->assign(text.size(), '\0');
    bytes->resize(mime_qp_decode(text.data(), text.size(), bytes->data()));
    return true;
  }
  return false;
}

}  // namespace

char *mime_encode_word_utf8(const char *text, int fold) {
  if (!text || !*text) return nullptr;
  size_t length = std::strlen(text);
  for (size_t i = 0; i + 1 < length; ++i)
    if (text[i] == '=' && text[i + 1] == '?') return str_dup(text);
  std::string encoded(mime_base64_encoded_size(length), '\0');
  encoded.resize(mime_base64_encode(text, length, encoded.data()));
  std::string out = "=?UTF-8?B?";
  for (char c : encoded) {
    out += c;
    if (fold && c == '\n') out += '\t';
  }
  out += "?=";
  return str_dup(out.c_str());
}

char *mime_decode_header_words(const char *value, char *charset_out) {
  if (!value || !*value) return nullptr;
  std::string s = value;
  s.resize(std::strlen(str_unfold_lines(s.data())));
  std::string out;
  std::string pending_blanks;  // whitespace after a decoded word, dropped
                               // when another word follows
  bool after_word = false;
  for (size_t p = 0; p < s.size();) {
    Word word;
    if (read_word(s, p, &word)) {
      std::string bytes;
      if (decode_word(word, &bytes)) {
        out += to_utf8(bytes, word.charset);
        if (charset_out) {
          std::strncpy(charset_out, word.charset.c_str(), 31);
          charset_out[31] = '\0';
        }
      }
      pending_blanks.clear();
      after_word = true;
      p += word.length;
      continue;
    }
    if (after_word && is_blank(s[p])) {
      pending_blanks += s[p++];
      continue;
    }
    out += pending_blanks;
    pending_blanks.clear();
    after_word = false;
    out += s[p++];
  }
  out += pending_blanks;
  return str_dup(out.c_str());
}
