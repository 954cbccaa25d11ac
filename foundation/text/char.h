// Character classes that do not depend on the process locale.
#pragma once

// True for space, TAB, LF, VT, FF and CR.
inline bool char_is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
