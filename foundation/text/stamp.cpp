// Decimal time stamps compared as numbers without converting them, so any
// number of digits works.
#include "foundation/text/stamp.h"

#include <cstring>

int stamp_compare(const char *a, const char *b) {
  size_t na = a ? std::strlen(a) : 0, nb = b ? std::strlen(b) : 0;
  if (na != nb) return na < nb ? -1 : 1;
  if (!na) return 0;
  int c = std::strcmp(a, b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}
