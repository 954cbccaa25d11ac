// Fuzz target of the rule-file reader: any text must read or fail cleanly,
// and every pattern and time window read from it must match any subject
// without a crash. A prefix of the input is also tried as a bare condition
// value, so patterns and windows get inputs the XML would not carry.
#include "filtering/rules/filter_list.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  FilterList *list = filter_list_new();
  (void)filter_list_read("d.test", "u", "t", list, text.c_str(), FILTER_KIND_USER, "fuzz");
  const std::string subject = "abc def ghi " + text.substr(0, 64);
  for (const auto &rule : list->rules) {
    (void)filter_forward_address(*rule);
    for (const FilterCond &c : rule->conditions) {
      if (c.pattern) (void)filter_pattern_match(*c.pattern, subject.c_str(), nullptr);
      (void)filter_time_match(c.send_windows, 1234567890);
      (void)filter_time_match(c.rcpt_windows, 1234567890);
    }
  }
  filter_list_free(list);
  std::string value = text.substr(0, text.find('\n'));
  if (auto pattern = filter_pattern_parse(value.c_str())) {
    (void)filter_pattern_match(*pattern, subject.c_str(), nullptr);
    (void)filter_pattern_match(*pattern, subject.c_str(), "gb2312");
  }
  std::vector<TimeWindow> windows;
  filter_time_windows_parse(&windows, value.c_str());
  (void)filter_time_match(windows, 0);
  return 0;
}
