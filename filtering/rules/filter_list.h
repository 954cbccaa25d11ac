// Mail filter rules: the in-memory form of a "filterlist" rule file, its
// reader and the loaders that merge the server, domain and user files of one
// kind into the list a delivery runs.
//
// A rule file is
//   <filterlist>
//     <filter name=".." filterid=".." continue="false" enable="false" score="1.5">
//       <cond type="subject" raw="true"><include>pattern</include></cond>
//       <action><forward>someone@example.com</forward></action>
//     </filter>
//   </filterlist>
// Rules are immutable once read: each file's rules are kept per file and
// shared by every list made from it until the file changes; a list holds
// references, so a list in use outlives a reload of its files.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

// The rule kind: which file a rule came from.
enum FilterKind : int {
  FILTER_KIND_SENDMONITOR = 0,
  FILTER_KIND_RCPTMONITOR = 1,
  FILTER_KIND_SENDFILTER = 2,
  FILTER_KIND_RCPTFILTER = 3,
  FILTER_KIND_AUTOFORWARD = 4,
  FILTER_KIND_AUTOREPLY = 5,
  FILTER_KIND_USER = 6,
  FILTER_KIND_SPAMFILTER = 7,
  FILTER_KIND_WLCFILTER = 8,
  FILTER_KIND_SENDAPPROVE = 9,
  FILTER_KIND_RCPTAPPROVE = 10,
};

// The operator element of a condition.
enum FilterOperator : int {
  FILTER_OP_NONE = 0,  // none, or an element of another name
  FILTER_OP_MORE = 1,
  FILTER_OP_LESS = 2,
  FILTER_OP_EQUAL = 3,
  FILTER_OP_INCLUDE = 4,
  FILTER_OP_EXCLUDE = 5,
};

// A "**" value: pieces that must occur in order, either only in order
// (kind 1) or each within min..max characters after the previous one
// (kind 0).
struct FilterPattern {
  int kind = 0;
  int min_distance = 0;
  int max_distance = 0;
  std::vector<std::string> pieces;
};

// One time window; every field of struct tm is -1 unless the rule gave it.
struct TimeWindow {
  struct tm from;
  struct tm to;
};

struct FilterAction {
  std::string type;   // the element's name, e.g. "forward"
  bool has_value = false;
  std::string value;  // its text, "\n" already turned into CR LF
};

struct FilterCond {
  bool has_type = false;
  std::string type;
  int op = FILTER_OP_NONE;
  std::string op_name;
  bool has_value = false;
  std::string value;
  std::unique_ptr<FilterPattern> pattern;  // when the value is a "**" pattern
  bool has_pieces = false;
  std::vector<std::string> pieces;  // the value split at "&" (any 0) or ";" (any 1)
  int any = 0;
  bool raw = false;                       // header values matched undecoded
  std::vector<TimeWindow> send_windows;   // type "sendtime"
  std::vector<TimeWindow> rcpt_windows;   // type "rcpttime"
};

struct Filter {
  std::string continue_text;
  bool has_name = false;
  std::string name;
  std::string qualified_name;  // name:user@domain:tag; "" without a name
  std::string filterid;
  bool enable = true;
  int kind = 0;
  double score = 0;
  std::vector<FilterAction> actions;
  std::vector<FilterCond> conditions;
};

// The rules of one run in order: the first file's rules first.
struct FilterList {
  std::vector<std::shared_ptr<const Filter>> rules;
};

// New empty list (filter_list_free); never null.
[[nodiscard]] FilterList *filter_list_new();
// Frees the list (the rules go when no other list shares them); null-safe.
void filter_list_free(FilterList *list);

// Parses one file's text and appends its rules to list, with user, domain
// and tag (each may be null) in the qualified names and kind on every rule.
// name is the file's name for the log line. False for a null list or text
// and for XML that does not parse (logged "Error in %s: %s[%d]", nothing
// appended); a root other than "filterlist" adds nothing and is no error.
bool filter_list_read(const char *domain, const char *user, const char *tag, FilterList *list,
                      const char *text, int kind, const char *name);

// Loaders. Each returns a new list (possibly empty; filter_list_free). A
// missing or empty file adds nothing; a file that does not parse is logged
// and, when it parsed before, its previous rules are used.
// Monitors: the server file, then the domain's when a user or domain is
// given (kind 0 with send, else 1).
[[nodiscard]] FilterList *filter_load_monitor_list(const char *user, const char *domain, int send);
// Send or receive filters: server file, domain file; on the receiving side
// also the user's autoforward.xml, autoreply.xml and filter.xml.
[[nodiscard]] FilterList *filter_load_user_filters(const char *user, const char *domain, int send);
// Approval rules: server file (tag "APPROVE"), then the domain's file; null
// when the server file is missing and no domain is given.
[[nodiscard]] FilterList *filter_load_approve_list(const char *domain, int send);
// The anti-spam engine's two lists from conf/ under the server root.
[[nodiscard]] FilterList *filter_load_spamfilter();
[[nodiscard]] FilterList *filter_load_wlcfilter();

// A copy of the value of the rule's last "forward" action (any case);
// empty when it has none.
std::string filter_forward_address(const Filter &filter);

// "**" values: the pattern, or null when value is not a valid one.
[[nodiscard]] std::unique_ptr<FilterPattern> filter_pattern_parse(const char *value);
// True when every piece occurs in text as the pattern asks. charset (may be
// null): the pieces are converted from UTF-8 into it first ("gbk" as second
// try for "gb2312"); text is then in that charset.
bool filter_pattern_match(const FilterPattern &pattern, const char *text, const char *charset);

// Appends one window per ";"-separated piece of value ("A~B", "A", "~B").
void filter_time_windows_parse(std::vector<TimeWindow> *list, const char *value);
// True when time (seconds since 1970, local time) lies in one of windows.
bool filter_time_match(const std::vector<TimeWindow> &windows, int64_t time);
