// Double-byte and EUC character sets: GB2312, GBK, BIG5, BIG5-HKSCS, EUC-JP,
// SHIFT_JIS, EUC-KR and CP949.
//
// Five grids hold the standards (GBK, BIG5-HKSCS, CP949, JIS X 0208, JIS X
// 0212); the other sets are views on them with their own byte ranges, a few
// differing positions and, for BIG5, the refusals of plain Big5. Grids are
// unpacked from the generated strings and the reverse hash tables built on
// first use; both stay for the life of the process.
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/charset/charset_private.h"

namespace charset_detail {

namespace {

// Turns double-byte text into UTF-16 units and back. Reading splits off one character with parse,
// which gives its length and a numeric code, and dbcs_lookup takes that code to a code point
// through a grid that several sets may share. Writing uses a hash table filled by running those
// same two functions over a set's valid codes, so a refusal in either one also holds for output.
// ASCII never reaches the tables, because the two converter loops pass it through. Zero stands for
// "no character" in cells, codes and hash slots alike. Building is guarded by std::call_once, so
// threads may convert at the same time.
struct GridShape {
  int lead_first, lead_last, trail_first, trail_last;
};
// Indexed by DbcsGrid, so the order here must follow that enum. Bounds are inclusive, and a packed
// grid has to fill exactly this rectangle, gaps such as trail 0x7F included.
constexpr GridShape kShapes[GRID_COUNT] = {
    {0x81, 0xFE, 0x40, 0xFE}, {0x87, 0xFE, 0x40, 0xFE}, {0x81, 0xFE, 0x41, 0xFE},
    {0xA1, 0xFE, 0xA1, 0xFE}, {0xA1, 0xFE, 0xA1, 0xFE},
};

int digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

// Reads the packed form described in gen_tables.py.
std::vector<char32_t> unpack(const char *packed, size_t cells) {
  std::vector<char32_t> out;
  out.reserve(cells);
  char32_t prev = 0;
  for (const char *p = packed; *p && out.size() < cells;) {
    int d = digit(*p++);
    // The first digit picks the form: below 32 it is a run of d + 1 empty cells, which leaves prev
    // alone, and from 32 to 47 a run of d - 31 code points following prev.
    if (d < 32) {
      out.insert(out.end(), static_cast<size_t>(d + 1), 0);
    } else if (d < 48) {
      for (int k = 0; k < d - 31; ++k) out.push_back(++prev);
    } else if (d < 52) {
      // Two digits hold a step of -128 to 127 from prev. "yC" is 50 and 2, so (2 << 6 | 2) - 128 =
      // +2. Negative steps rely on unsigned wraparound.
      prev = prev + static_cast<char32_t>(((d - 48) << 6 | digit(*p))) - 128;
      p += 1;
      out.push_back(prev);
    } else if (d < 60) {
      // Three digits hold a step of -16384 to 16383.
      prev = prev + static_cast<char32_t>((d - 52) << 12 | digit(p[0]) << 6 | digit(p[1])) -
             16384;
      p += 2;
      out.push_back(prev);
    } else {
      // Four digits hold the code point itself, for jumps too far for a step.
      prev = static_cast<char32_t>((d - 60) << 18 | digit(p[0]) << 12 | digit(p[1]) << 6 |
                                   digit(p[2]));
      p += 3;
      out.push_back(prev);
    }
  }
  // Pads a short string with empty cells and cuts a run that went past the end, so the grid's
  // pointer always covers the full rectangle.
  out.resize(cells, 0);
  return out;
}

DbcsKind kind_of(const Charset *cs) { return *static_cast<const DbcsKind *>(cs->tables); }

bool in(int b, int low, int high) { return b >= low && b <= high; }

// Length and code of the character at s in a set; length 0 when the bytes
// there form none.
int parse(DbcsKind kind, const unsigned char *s, uint32_t *code) {
  // A NUL is outside every trail range, and the byte after it is not read, so a lead byte cut off
  // by the end of the text gives length 0.
  int b = s[0], t = s[0] ? s[1] : 0;
  auto pair = [&](bool ok) {
    *code = static_cast<uint32_t>(b << 8 | t);
    return ok ? 2 : 0;
  };
  switch (kind) {
    case DbcsKind::GB2312:
    case DbcsKind::EUC_KR:
      return pair(in(b, 0xA1, 0xFE) && in(t, 0xA1, 0xFE));
    case DbcsKind::GBK:
      return pair(in(b, 0x81, 0xFE) && (in(t, 0x40, 0x7E) || in(t, 0x80, 0xFE)));
    case DbcsKind::CP949:
      return pair(in(b, 0x81, 0xFE) &&
                  (in(t, 0x41, 0x5A) || in(t, 0x61, 0x7A) || in(t, 0x81, 0xFE)));
    case DbcsKind::BIG5:
      return pair(in(b, 0xA1, 0xFE) && (in(t, 0x40, 0x7E) || in(t, 0xA1, 0xFE)));
    case DbcsKind::BIG5_HKSCS:
      return pair(in(b, 0x88, 0xFE) && (in(t, 0x40, 0x7E) || in(t, 0xA1, 0xFE)));
    case DbcsKind::EUC_JP:
      if (b == 0x8E) return pair(in(t, 0xA1, 0xDF));
      if (b == 0x8F) {
        // The third byte is read only when the second is not NUL. The 0x8F stays in bits 16-23 of
        // the code, which is how dbcs_lookup tells JIS X 0212 from JIS X 0208.
        int u = t ? s[2] : 0;
        *code = static_cast<uint32_t>(0x8F0000 | t << 8 | u);
        return in(t, 0xA1, 0xFE) && in(u, 0xA1, 0xFE) ? 3 : 0;
      }
      return pair(in(b, 0xA1, 0xFE) && in(t, 0xA1, 0xFE));
    case DbcsKind::SHIFT_JIS:
      if (in(b, 0xA1, 0xDF)) {
        *code = static_cast<uint32_t>(b);
        return 1;
      }
      return pair((in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC)) &&
                  (in(t, 0x40, 0x7E) || in(t, 0x80, 0xFC)));
  }
  return 0;
}

// The list ends at code 0. An override may itself have the value 0, meaning the position is
// refused, so callers must test found and not the value.
char32_t find_override(const CodeOverride *list, uint32_t code, bool *found) {
  for (; list->code; ++list)
    if (list->code == code) {
      *found = true;
      return list->value;
    }
  *found = false;
  return 0;
}

// JIS X 0208 cell (EUC form) of a Shift_JIS pair.
char32_t shift_jis_cell(int lead, int trail) {
  // Each lead byte covers two rows of 94, and trails from 0x9F on belong to the second. For 0x88
  // 0x9F, row = 7 * 2 + 2 = 16 and col = 1, which is EUC 0xB0A1. The column steps over the unused
  // trail 0x7F.
  int row = (lead < 0xA0 ? lead - 0x81 : lead - 0xC1) * 2 + (trail < 0x9F ? 1 : 2);
  int col = trail < 0x9F ? trail - 0x40 + 1 - (trail > 0x7F ? 1 : 0) : trail - 0x9F + 1;
  // Leads from 0xF0 up give row 95 or more, beyond the standard's 94 rows.
  if (row < 1 || row > 94) return 0;
  return dbcs_grid(GRID_JIS0208).at(row + 0xA0, col + 0xA0);
}

char32_t halfwidth_katakana(int b) { return static_cast<char32_t>(0xFF61 + (b - 0xA1)); }

// Every valid code of a set, in byte order, for building the reverse table.
template <typename F>
void each_code(DbcsKind kind, F &&f) {
  unsigned char s[4] = {0, 0, 0, 0};
  uint32_t code;
  for (int b = 0x80; b <= 0xFF; ++b) {
    s[0] = static_cast<unsigned char>(b);
    // A zero trail lets only one-byte codes through here, so each is reported once and not again
    // for every trail below.
    s[1] = 0;
    if (parse(kind, s, &code) == 1) f(code);
    for (int t = 0x40; t <= 0xFE; ++t) {
      s[1] = static_cast<unsigned char>(t);
      s[2] = 0;
      if (parse(kind, s, &code) == 2) f(code);
      if (b == 0x8F && kind == DbcsKind::EUC_JP)
        for (int u = 0xA1; u <= 0xFE; ++u) {
          s[2] = static_cast<unsigned char>(u);
          if (parse(kind, s, &code) == 3) f(code);
        }
    }
  }
}

// Code point -> code, open addressing with linear probing; at most half
// full, so a miss ends quickly.
class ReverseTable {
 public:
  void insert(char32_t cp, uint32_t code) {  // the first code of a point stays
    // Growing before the search keeps free slots in the table; find_slot would loop forever in a
    // full one. The 513th point takes 1024 slots to 2048.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    size_t i = find_slot(cp);
    if (slots_[i].cp) return;
    slots_[i] = {cp, code};
    ++count_;
  }
  uint32_t find(char32_t cp) const {
    // An empty table has no slot to probe, and its mask would wrap around.
    if (slots_.empty()) return 0;
    return slots_[find_slot(cp)].code;
  }

 private:
  struct Slot {
    char32_t cp;
    uint32_t code;
  };
  // Gives the slot that holds cp, or the free slot where it belongs. A slot is free when its cp is
  // 0, so code point 0 cannot be stored.
  size_t find_slot(char32_t cp) const {
    size_t mask = slots_.size() - 1;
    // The mask works only while the size is a power of two, which grow keeps by starting at 1024
    // and doubling.
    size_t i = (cp * 2654435761u) & mask;
    while (slots_[i].cp && slots_[i].cp != cp) i = (i + 1) & mask;
    return i;
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{0, 0});
    // insert counts the moved entries again. They fill about a quarter of the doubled table, so
    // this insert never calls grow.
    count_ = 0;
    for (const Slot &s : old)
      if (s.cp) insert(s.cp, s.code);
  }
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

// Must be larger than the highest DbcsKind value, since the kind is used as an index.
constexpr int kKinds = 8;

const ReverseTable &reverse_table(DbcsKind kind) {
  static std::once_flag once[kKinds];
  static ReverseTable tables[kKinds];
  int k = static_cast<int>(kind);
  std::call_once(once[k], [&] {
    each_code(kind, [&](uint32_t code) {
      char32_t cp = dbcs_lookup(kind, code);
      if (cp) tables[k].insert(cp, code);  // byte order: the lowest code wins
    });
  });
  return tables[k];
}

}  // namespace

const Grid &dbcs_grid(DbcsGrid which) {
  static std::once_flag once[GRID_COUNT];
  static std::vector<char32_t> cells[GRID_COUNT];
  static Grid grids[GRID_COUNT];
  std::call_once(once[which], [which] {
    const GridShape &g = kShapes[which];
    size_t n = static_cast<size_t>((g.lead_last - g.lead_first + 1) *
                                   (g.trail_last - g.trail_first + 1));
    cells[which] = unpack(dbcs_packed(which), n);
    // The Grid only points into cells, so that vector must never be resized after this.
    grids[which] = {g.lead_first, g.lead_last, g.trail_first, g.trail_last,
                    cells[which].data()};
  });
  return grids[which];
}

char32_t dbcs_lookup(DbcsKind kind, uint32_t code) {
  // For a three-byte code these are its last two bytes.
  int lead = static_cast<int>(code >> 8 & 0xFF), trail = static_cast<int>(code & 0xFF);
  bool found;
  char32_t v;
  switch (kind) {
    case DbcsKind::GB2312:
      v = find_override(gb2312_overrides(), code, &found);
      // Overrides come first, so they can also define positions above lead 0xF7, where the shared
      // GBK grid is not consulted.
      return found ? v : lead <= 0xF7 ? dbcs_grid(GRID_GBK).at(lead, trail) : 0;
    case DbcsKind::GBK:
      return dbcs_grid(GRID_GBK).at(lead, trail);
    case DbcsKind::BIG5:
      // Plain Big5 has no HKSCS rows below 0xA1, no Eten/HKSCS block at
      // 0xC6BF-0xC6D7 and no private-use characters.
      if (lead < 0xA1 || (lead == 0xC6 && in(trail, 0xBF, 0xD7))) return 0;
      v = dbcs_grid(GRID_BIG5_HKSCS).at(lead, trail);
      // The shared grid may hold private-use values, which BIG5 refuses and BIG5-HKSCS passes on.
      return in(static_cast<int>(v), 0xE000, 0xF8FF) ? 0 : v;
    case DbcsKind::BIG5_HKSCS:
      return lead < 0x88 ? 0 : dbcs_grid(GRID_BIG5_HKSCS).at(lead, trail);
    case DbcsKind::EUC_JP:
      if (code >> 16 == 0x8F) return dbcs_grid(GRID_JIS0212).at(lead, trail);
      if (lead == 0x8E) return in(trail, 0xA1, 0xDF) ? halfwidth_katakana(trail) : 0;
      return dbcs_grid(GRID_JIS0208).at(lead, trail);
    case DbcsKind::SHIFT_JIS:
      if (code < 0x100) return in(trail, 0xA1, 0xDF) ? halfwidth_katakana(trail) : 0;
      v = find_override(shift_jis_overrides(), code, &found);
      return found ? v : shift_jis_cell(lead, trail);
    case DbcsKind::EUC_KR:
      v = find_override(euc_kr_overrides(), code, &found);
      return found ? v : dbcs_grid(GRID_CP949).at(lead, trail);
    case DbcsKind::CP949:
      return dbcs_grid(GRID_CP949).at(lead, trail);
  }
  return 0;
}

uint32_t dbcs_encode(DbcsKind kind, char32_t cp) {
  return reverse_table(kind).find(cp);
}

char16_t *dbcs_to_unicode(const Charset *cs, const char *bytes, int *error_position) {
  if (!bytes) return nullptr;
  DbcsKind kind = kind_of(cs);
  auto *s = reinterpret_cast<const unsigned char *>(bytes);
  std::u16string out;
  // A character never gives more units than it has bytes, so this is enough for the whole text.
  out.reserve(std::strlen(bytes));
  for (size_t i = 0; s[i];) {
    if (s[i] < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    uint32_t code = 0;
    int length = parse(kind, s + i, &code);
    char32_t cp = length ? dbcs_lookup(kind, code) : 0;
    if (!cp) {
      if (fail_at(error_position, static_cast<long>(i))) return nullptr;
      out.push_back(0xFFFD);
      // A well-formed pair without a mapping is skipped whole. With GBK 0x81 0x20 the pair is
      // malformed, so only 0x81 is replaced and the space survives.
      i += length ? length : 1;  // a bad trail byte is read again on its own
      continue;
    }
    append_code_point(out, cp);
    i += length;
  }
  if (error_position) *error_position = -1;
  return units_result(out);
}

char *dbcs_from_unicode(const Charset *cs, const char16_t *units, int *error_position) {
  if (!units) return nullptr;
  DbcsKind kind = kind_of(cs);
  std::string out;
  for (size_t i = 0; units[i];) {
    int used;
    char32_t cp = read_code_point(units, i, &used);
    uint32_t code = cp < 0x80 ? cp : dbcs_encode(kind, cp);
    if (!code) {
      // i is still at the first unit of a surrogate pair, so the reported position is the start of
      // the character.
      if (fail_at(error_position, static_cast<long>(i))) return nullptr;
      code = '?';
    }
    // The size of the code gives the byte count: 0xB6 is written as one byte, 0xB0A1 as two and
    // 0x8FB0A1 as three.
    if (code > 0xFFFF) out.push_back(static_cast<char>(code >> 16));
    if (code > 0xFF) out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code));
    i += used;
  }
  if (error_position) *error_position = -1;
  return bytes_result(out);
}

}  // namespace charset_detail
