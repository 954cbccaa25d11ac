// Time windows of the "sendtime" and "rcpttime" conditions: ";"-separated
// "from~to" pieces, each side "year-month-day hours:minutes:seconds" with
// shorter forms (month-day, day; minutes:seconds, seconds). A field the rule
// does not give is not compared.
#include "filtering/rules/filter_list.h"

#include "foundation/text/date.h"

#include <cctype>
#include <cstring>

namespace {

void clear_fields(struct tm *t) {
  t->tm_sec = t->tm_min = t->tm_hour = t->tm_mday = t->tm_mon = t->tm_year = -1;
  t->tm_wday = t->tm_yday = t->tm_isdst = -1;
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Up to three decimal fields separated by sep; false for anything else.
bool read_fields(const std::string &text, char sep, int out[3], int *count) {
  *count = 0;
  size_t pos = 0;
  while (*count < 3) {
    size_t end = text.find(sep, pos);
    std::string field = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (field.empty() || field.size() > 9) return false;
    for (char c : field)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out[(*count)++] = std::stoi(field);
    if (end == std::string::npos) return true;
    pos = end + 1;
  }
  return false;
}

// One side of a window; a malformed side keeps every field at -1.
void read_side(const std::string &text, struct tm *side) {
  clear_fields(side);
  if (text.empty()) return;
  struct tm t;
  clear_fields(&t);
  size_t blank = text.find(' ');
  std::string parts[2] = {text.substr(0, blank),
                          blank == std::string::npos ? "" : trim(text.substr(blank + 1))};
  for (const std::string &part : parts) {
    if (part.empty()) continue;
    int f[3], n;
    bool time = part.find(':') != std::string::npos;
    if (!read_fields(part, time ? ':' : '-', f, &n)) return;
    if (time) {
      if (n == 3) t.tm_hour = f[0];
      if (n >= 2) t.tm_min = f[n - 2];
      t.tm_sec = f[n - 1];
    } else {
      if (n == 3) t.tm_year = f[0] - 1900;
      if (n >= 2) t.tm_mon = f[n - 2] - 1;
      t.tm_mday = f[n - 1];
    }
  }
  *side = t;
}

// -1, 0 or 1: now before, equal to (in every given field) or after side.
int compare(const struct tm &now, const struct tm &side) {
  const int a[] = {now.tm_year, now.tm_mon, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec};
  const int b[] = {side.tm_year, side.tm_mon, side.tm_mday, side.tm_hour, side.tm_min,
                   side.tm_sec};
  for (int i = 0; i < 6; i++) {
    if (b[i] == -1 || a[i] == b[i]) continue;
    return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace

void filter_time_windows_parse(std::vector<TimeWindow> *list, const char *value) {
  if (!list || !value) return;
  std::string text = value;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    std::string piece =
        trim(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (!piece.empty()) {
      TimeWindow w;
      size_t tilde = piece.find('~');
      read_side(trim(piece.substr(0, tilde)), &w.from);
      read_side(tilde == std::string::npos ? "" : trim(piece.substr(tilde + 1)), &w.to);
      list->push_back(w);
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
}

bool filter_time_match(const std::vector<TimeWindow> &windows, int64_t time) {
  struct tm now {};
  int hours = 0;
  unsigned minutes = 0;
  (void)time_zone_offset(&now, &hours, &minutes, time);
  for (const TimeWindow &w : windows)
    if (compare(now, w.to) <= 0 && compare(now, w.from) >= 0) return true;
  return false;
}
