// Description texts of the spam check: items, cleaning and header folding.
#include "filtering/antispam/spam_desc.h"

#include <cstdio>

namespace {

// Builds a description by appending cleaned items joined with ";", then folds the finished text
// into header lines at those same separators.
constexpr size_t kPieceMinimum = 50;

}  // namespace

std::string spam_desc_clean(const std::string &text) {
  std::string out = text;
  for (char &c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    // The unsigned copy matters: where char is signed, bytes from 128 up would be negative, count
    // as below 32 and be blanked.
    if (u < 32 || u == 127) c = ' ';
  }
  return out;
}

std::string spam_desc_score(float score) {
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%f", double(score));
  return buffer;
}

void spam_desc_append(std::string *text, const char *name, float score) {
  if (!text) return;
  if (!text->empty()) text->push_back(';');
  text->append(spam_desc_clean(name ? name : ""));
  text->push_back(';');
  text->append(spam_desc_score(score));
}

void spam_desc_append_text(std::string *text, const std::string &detail) {
  if (!text || detail.empty()) return;
  if (!text->empty()) text->push_back(';');
  text->append(spam_desc_clean(detail));
}

std::string spam_desc_header_lines(const std::string &description) {
  std::string d = spam_desc_clean(description);
  std::string out = "X-QZ-Spam-Desc: ";
  size_t start = 0;
  bool first = true;
  // start never passes d.size(), because cut is a valid index and start becomes at most cut + 1;
  // the unsigned subtraction cannot wrap.
  while (d.size() - start > kPieceMinimum) {
    size_t cut = d.find(';', start + kPieceMinimum);
    if (cut == std::string::npos) break;
    if (!first) out += "\t;";
    out.append(d, start, cut - start);
    out += "\r\n";
    first = false;
    start = cut + 1;
  }
  // The ";" skipped at the last cut is written back here.
  if (!first) out += "\t;";
  out.append(d, start, std::string::npos);
  out += "\r\n";
  return out;
}
