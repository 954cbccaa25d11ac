// Unicode case mapping of single 16-bit units through the generated case
// rows. The rows are bucketed by the unit's low 10 bits once, on first use;
// a lookup scans the one short bucket.
#include "foundation/charset/unicode.h"

#include <algorithm>
#include <array>
#include <vector>

#include "foundation/charset/charset_private.h"

using namespace charset_detail;

namespace {

struct CaseIndex {
  std::array<uint32_t, 1025> start{};  // bucket b holds order[start[b] .. start[b+1])
  std::vector<const CaseRow *> order;
};

const CaseIndex &case_index() {
  static const CaseIndex index = [] {
    CaseIndex x;
    size_t count = 0;
    const CaseRow *rows = unicode_case_rows(&count);
    for (size_t i = 0; i < count; ++i) x.order.push_back(&rows[i]);
    std::stable_sort(x.order.begin(), x.order.end(), [](const CaseRow *a, const CaseRow *b) {
      return (a->unit & 0x3FF) < (b->unit & 0x3FF);
    });
    size_t at = 0;
    for (uint32_t b = 0; b < 1024; ++b) {
      x.start[b] = static_cast<uint32_t>(at);
      while (at < x.order.size() && static_cast<uint32_t>(x.order[at]->unit & 0x3FF) == b) ++at;
    }
    x.start[1024] = static_cast<uint32_t>(at);
    return x;
  }();
  return index;
}

const CaseRow *find_row(char16_t unit) {
  const CaseIndex &x = case_index();
  uint32_t b = unit & 0x3FF;
  for (uint32_t i = x.start[b]; i < x.start[b + 1]; ++i)
    if (x.order[i]->unit == unit) return x.order[i];
  return nullptr;
}

}  // namespace

char16_t unicode_to_upper(char16_t unit) {
  const CaseRow *row = find_row(unit);
  return row ? static_cast<char16_t>(unit + row->upper) : unit;
}

char16_t unicode_to_lower(char16_t unit) {
  const CaseRow *row = find_row(unit);
  return row ? static_cast<char16_t>(unit + row->lower) : unit;
}

char16_t unicode_to_title(char16_t unit) {
  const CaseRow *row = find_row(unit);
  return row ? static_cast<char16_t>(unit + row->title) : unit;
}
