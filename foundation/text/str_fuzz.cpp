// Fuzz target for the text helpers that parse outside input: glob patterns,
// command-line arguments, header unfolding, digit normalising, splitting and
// replacement. Checks properties that hold for every input besides memory
// safety.
#include "foundation/text/str.h"

#include "foundation/sys/sys_x.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  // The helpers stop at the first NUL, so cutting there keeps size() equal to strlen, which the
  // length comparison at the end needs.
  input = input.substr(0, input.find('\0'));
  // Byte 1 separates text from pattern. Without it the whole input is the text and the pattern is
  // "*".
  size_t cut = input.find('\x01');
  std::string text = input.substr(0, cut);
  std::string pattern = cut == std::string::npos ? "*" : input.substr(cut + 1);

  str_glob_match(text.c_str(), pattern.c_str());
  str_glob_match_nocase(text.c_str(), pattern.c_str());
  if (!str_glob_match(text.c_str(), "*")) std::abort();
  std::string escaped;
  // Quoting each character makes it literal, so a text such as "a*" must match its own escaped
  // form.
  for (char c : text) escaped += std::string("\\") + c;
  if (!str_glob_match(text.c_str(), escaped.c_str())) std::abort();

  int count = 0;
  StrArray args = str_split_args(input.c_str(), &count);
  if (strarr_count(args) != count) std::abort();
  for (int i = 0; i < count; ++i)
    if (std::strlen(args[i]) >= STR_ARG_SIZE) std::abort();
  strarr_free(args);

  // Small buffers let even short inputs reach the cutting code.
  char first[16], second[16];
  str_split_first(text.c_str(), pattern.c_str(), first, sizeof first, second, sizeof second);

  std::string copy = input;
  str_unfold_lines(copy.data());
  if (std::strpbrk(copy.c_str(), "\r\n")) std::abort();
  copy = input;
  str_normalize_digits(copy.data());
  for (const char *p = copy.c_str(); *p; ++p)
    if (*p < '0' || *p > '9') std::abort();

  if (char *r = str_replace_all(text.c_str(), pattern.c_str(), "<>")) Sys_x_Free(r);
  if (char *r = str_replace_all_nocase(text.c_str(), pattern.c_str(), pattern.c_str())) {
    // Every match is replaced by a pattern of the same length, so only the case of letters may
    // change, never the length.
    if (std::strlen(r) != text.size()) std::abort();
    Sys_x_Free(r);
  }
  return 0;
}
