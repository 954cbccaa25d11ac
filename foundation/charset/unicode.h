// Unicode case mapping of single 16-bit code units.
//
// A fixed table of {unit, upper, lower, title} rows, sorted and reached
// through a 1024-way index on the unit's low 10 bits (built once on first
// use). Units outside the table map to themselves.
#pragma once

// Case mapping of one 16-bit unit; a unit without a mapping maps to itself.
[[nodiscard]] char16_t unicode_to_upper(char16_t unit);
[[nodiscard]] char16_t unicode_to_lower(char16_t unit);
[[nodiscard]] char16_t unicode_to_title(char16_t unit);
