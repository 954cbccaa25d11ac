// Link extraction over decoded UTF-8 text parts.
#include "filtering/antispam/mail_links.h"

#include <cstring>
#include <memory>

#include "access/mail/mailfile.h"
#include "foundation/text/regex.h"
#include "foundation/text/str.h"

namespace {

// Finds web addresses, mail addresses and telephone numbers in UTF-8 text with three expressions
// and appends them to the caller's MailLinks. mail_links_from_file walks a message and hands its
// text parts, through collect_part, to mail_links_extract, which does the searching for both entry
// points. Raw matches are then tidied: trim_url strips web addresses and ascii_digits rewrites
// numbers. The compiled expressions are the only state shared between calls. This limit applies to
// each expression in each text, not to the whole message.
constexpr int kMatchLimit = 1000;

const char kUrlPattern[] = "\"?https?([:\\/\\w\\d\\-\\.]+)\"?";
const char kEmailPattern[] = "([\\w\\d\\.\\-_]+)@([\\w\\d\\.\\-_]+)";
// A digit is an ASCII or full-width digit or a Chinese numeral of 0 to 9
// (ordinary or financial form), each followed by at most three of blank,
// "-", "_" or "#"; 6 to 13 of them.
const char kTelPattern[] =
    "((\\d|\xEF\xBC\x91|\xEF\xBC\x92|\xEF\xBC\x93|\xEF\xBC\x94|\xEF\xBC\x95|\xEF\xBC\x96|"
    "\xEF\xBC\x97|\xEF\xBC\x98|\xEF\xBC\x99|\xEF\xBC\x90|"
    "\xE4\xB8\x80|\xE4\xBA\x8C|\xE4\xB8\x89|\xE5\x9B\x9B|\xE4\xBA\x94|\xE5\x85\xAD|\xE4\xB8\x83|"
    "\xE5\x85\xAB|\xE4\xB9\x9D|\xE9\x9B\xB6|"
    "\xE5\xA3\xB9|\xE8\xB4\xB0|\xE5\x8F\x81|\xE8\x82\x86|\xE4\xBC\x8D|\xE9\x99\x86|\xE6\x9F\x92|"
    "\xE6\x8D\x8C|\xE7\x8E\x96)[\\s\\-_#]{0,3}){6,13}";

// Numerals and their digits, UTF-8.
const struct {
  // Must cover every non-ASCII numeral in kTelPattern: one that is missing here would still match
  // there but vanish from the digits. All entries are three bytes long and distinct, so their
  // order does not matter.
  const char *text;
  char digit;
} kNumerals[] = {
    {"\xEF\xBC\x90", '0'}, {"\xEF\xBC\x91", '1'}, {"\xEF\xBC\x92", '2'}, {"\xEF\xBC\x93", '3'},
    {"\xEF\xBC\x94", '4'}, {"\xEF\xBC\x95", '5'}, {"\xEF\xBC\x96", '6'}, {"\xEF\xBC\x97", '7'},
    {"\xEF\xBC\x98", '8'}, {"\xEF\xBC\x99", '9'}, {"\xE9\x9B\xB6", '0'}, {"\xE4\xB8\x80", '1'},
    {"\xE4\xBA\x8C", '2'}, {"\xE4\xB8\x89", '3'}, {"\xE5\x9B\x9B", '4'}, {"\xE4\xBA\x94", '5'},
    {"\xE5\x85\xAD", '6'}, {"\xE4\xB8\x83", '7'}, {"\xE5\x85\xAB", '8'}, {"\xE4\xB9\x9D", '9'},
    {"\xE5\xA3\xB9", '1'}, {"\xE8\xB4\xB0", '2'}, {"\xE5\x8F\x81", '3'}, {"\xE8\x82\x86", '4'},
    {"\xE4\xBC\x8D", '5'}, {"\xE9\x99\x86", '6'}, {"\xE6\x9F\x92", '7'}, {"\xE6\x8D\x8C", '8'},
    {"\xE7\x8E\x96", '9'},
};

using Code = std::unique_ptr<RegexCode, void (*)(RegexCode *)>;

const RegexCode *code_of(const char *pattern, int flags) {
  // Compiled once per pattern; kept for the life of the process.
  static Code url(regex_compile(kUrlPattern, REGEX_CASELESS, nullptr), regex_code_free);
  static Code email(regex_compile(kEmailPattern, REGEX_CASELESS, nullptr), regex_code_free);
  static Code tel(regex_compile(kTelPattern, REGEX_CASELESS | REGEX_UTF, nullptr),
                  regex_code_free);
  (void)flags;
  // Compares addresses, not characters: callers must pass the arrays above themselves, as an equal
  // copy of a pattern would fall through to the telephone expression.
  if (pattern == kUrlPattern) return url.get();
  if (pattern == kEmailPattern) return email.get();
  return tel.get();
}

// The ASCII digits of a matched number.
std::string ascii_digits(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= '0' && c <= '9') {
      out.push_back(char(c));
      ++i;
      continue;
    }
    bool found = false;
    for (const auto &n : kNumerals) {
      size_t len = strlen(n.text);
      // Near the end of the text compare sees fewer than len bytes and reports a difference, so a
      // cut-off numeral is never read past the end.
      if (text.compare(i, len, n.text) == 0) {
        out.push_back(n.digit);
        i += len;
        found = true;
        break;
      }
    }
    // Separators are dropped here: "010-1234 5678" becomes "01012345678".
    if (!found) ++i;
  }
  return out;
}

std::string trim_url(const std::string &text) {
  size_t start = text.find_first_not_of(":/");
  // A match made up of ":" and "/" alone has no address in it; the caller skips the empty result.
  if (start == std::string::npos) return "";
  size_t end = text.find_last_not_of(":/");
  return text.substr(start, end - start + 1);
}

struct Collect {
  MailLinks *links;
};

void collect_part(void *context, const std::string &text, bool html_source) {
  mail_links_extract(static_cast<Collect *>(context)->links, text, html_source);
}

}  // namespace

void mail_links_extract(MailLinks *links, const std::string &text, bool html_source) {
  if (!links) return;
  size_t from = 0;
  if (html_source) {
    const char *head = strcasestr(text.c_str(), "</head>");
    // Only the web address search starts here; mail addresses and numbers are still searched in
    // the whole text. Without a "</head>" the search covers everything.
    if (head) from = size_t(head - text.c_str());
  }
  std::vector<std::string> found;
  regex_code_find_all(code_of(kUrlPattern, 0), text.c_str() + from, text.size() - from, 1,
                      kMatchLimit, &found);
  for (const std::string &u : found) {
    std::string url = trim_url(u);
    if (!url.empty()) links->urls.push_back(url);
  }
  found.clear();
  regex_code_find_all(code_of(kEmailPattern, 0), text.c_str(), text.size(), 0, kMatchLimit,
                      &found);
  // The strings are moved out, so found holds nothing usable until it is cleared for the next
  // search.
  for (std::string &e : found) links->emails.push_back(std::move(e));
  found.clear();
  regex_code_find_all(code_of(kTelPattern, 0), text.c_str(), text.size(), 0, kMatchLimit, &found);
  for (const std::string &t : found) links->tels.push_back(ascii_digits(t));
}

bool mail_links_from_file(MailLinks *links, MailFile *mail, bool html_source) {
  if (!links || !mail) return false;
  if (mailfile_ensure_parsed(mail) != 0) return false;
  BufFile *stream = mailfile_open_stream(mail);
  if (!stream) return false;
  // Lives on the stack, which is enough because the parts are collected before mime_extract_text
  // returns.
  Collect context{links};
  (void)mime_extract_text(&mail->root, stream, html_source ? 1 : 0, nullptr, nullptr,
                          collect_part, &context, nullptr);
  mailfile_close_stream(mail);
  return true;
}
