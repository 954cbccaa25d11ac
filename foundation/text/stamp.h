// Comparison of decimal time stamps kept as text.
#pragma once

// Compares two decimal texts as numbers: the longer text is greater, texts
// of equal length compare byte-wise. -1, 0 or 1; null counts as "".
int stamp_compare(const char *a, const char *b);
