// Test items for the container tests: heap strings whose live count shows
// whether a container copied and freed exactly what its flags say.
#pragma once

#include "foundation/text/cont.h"

#include <string>

namespace cont_testing {

inline int &live() {
  static int count = 0;
  return count;
}

inline std::string *make(const std::string &text) {
  ++live();
  return new std::string(text);
}

inline void *copy(const void *item) { return make(*static_cast<const std::string *>(item)); }

inline void drop(void *item) {
  --live();
  delete static_cast<std::string *>(item);
}

inline int compare(const void *stored, const void *key) {
  return static_cast<const std::string *>(stored)->compare(*static_cast<const std::string *>(key));
}

inline const std::string &text(const void *item) { return *static_cast<const std::string *>(item); }

// Small deterministic generator, so a failing run can be repeated.
struct Rand {
  unsigned long long state;
  unsigned next(unsigned bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>((state >> 33) % bound);
  }
};

}  // namespace cont_testing
