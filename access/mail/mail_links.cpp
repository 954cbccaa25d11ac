// Link extraction (mail_links.h).
#include "access/mail/mail_links.h"

#include <cstring>
#include <string>
#include <vector>

#include "foundation/sys/sys_x.h"
#include "foundation/text/regex.h"
#include "foundation/text/str.h"

namespace {

// The digits a telephone number may be written with, by value (UTF-8).
constexpr const char *kDigits[10][4] = {
    {"0", "０", "零", "〇"}, {"1", "１", "一", "壹"}, {"2", "２", "二", "贰"},
    {"3", "３", "三", "叁"}, {"4", "４", "四", "肆"}, {"5", "５", "五", "伍"},
    {"6", "６", "六", "陆"}, {"7", "７", "七", "柒"}, {"8", "８", "八", "捌"},
    {"9", "９", "九", "玖"},
};

std::string phone_pattern() {
  std::string digit;
  for (const auto &forms : kDigits)
    for (const char *f : forms) {
      if (std::strcmp(f, "〇") == 0) continue;  // not one of the numerals a number uses
      if (!digit.empty()) digit += "|";
      digit += f;
    }
  // "\d" stands for the ASCII digits already listed.
  return "((" + digit + ")[\\s\\-_#]{0,3}){6,13}";
}

// The number with every digit form replaced by its ASCII digit and every
// separator dropped.
std::string ascii_digits(const char *text) {
  std::string out;
  for (const char *p = text; *p;) {
    bool matched = false;
    for (int v = 0; v < 10 && !matched; ++v)
      for (const char *f : kDigits[v]) {
        size_t n = std::strlen(f);
        if (std::strncmp(p, f, n) == 0) {
          out += char('0' + v);
          p += n;
          matched = true;
          break;
        }
      }
    if (!matched) ++p;
  }
  return out;
}

void append(StrArray *array, const std::vector<std::string> &items) {
  if (items.empty()) return;
  auto *more = static_cast<StrArray>(Sys_x_Alloc(sizeof(char *) * (items.size() + 1)));
  if (!more) return;
  size_t n = 0;
  for (const std::string &item : items)
    if (char *copy = str_dup(item.c_str())) more[n++] = copy;
  more[n] = nullptr;
  StrArray joined = strarr_concat(*array, more);
  if (joined) {
    *array = joined;
    Sys_x_Free(more);  // its strings now belong to the joined array
  } else {
    strarr_free(more);
  }
}

std::vector<std::string> matches(const char *pattern, const char *subject, int group) {
  std::vector<std::string> out;
  StrArray found = regex_extract_all(pattern, subject, group, 1000, "extractLink");
  for (int i = 0; found && found[i]; ++i) out.push_back(found[i]);
  strarr_free(found);
  return out;
}

}  // namespace

void extractLink(MailLinks *links, const char *text, const char *html_source) {
  if (!links) return;
  const char *url_source = text ? text : "";
  std::string after_head;
  if (html_source) {
    const char *head = nullptr;
    for (const char *p = html_source; *p && !head; ++p)
      if (str_ncompare_nocase(p, "</head>", 7) == 0) head = p;
    url_source = head ? head : html_source;
  }
  // "http", then "s://" or "://" and the host and path; the capture starts
  // after "http", so both schemes give the host the same way.
  std::vector<std::string> urls;
  for (std::string u : matches("\"?https?([:\\/\\w\\d\\-\\.]+)\"?", url_source, 1)) {
    size_t a = u.find_first_not_of(":/");
    size_t b = u.find_last_not_of(":/");
    if (a == std::string::npos) continue;
    urls.push_back(u.substr(a, b - a + 1));
  }
  append(&links->urls, urls);
  if (!text) return;
  append(&links->emails, matches("([\\w\\d\\.\\-_]+)@([\\w\\d\\.\\-_]+)", text, 0));
  std::vector<std::string> phones;
  for (const std::string &p : matches(phone_pattern().c_str(), text, 0))
    phones.push_back(ascii_digits(p.c_str()));
  append(&links->phones, phones);
}

void mail_links_free(MailLinks *links) {
  if (!links) return;
  strarr_free(links->urls);
  strarr_free(links->emails);
  strarr_free(links->phones);
  *links = MailLinks{};
}
