// Flags and function types shared by the generic containers (AVL tree, hash
// table, value list, pointer ring). None of the containers locks; their
// owners guard them.
#pragma once

// Free keys and values with the stored free functions when they are
// replaced, removed or destroyed.
inline constexpr int CONT_OWN = 1;
// One key may hold several values.
inline constexpr int CONT_MULTI = 2;
// Copy keys and values with the stored copy functions when inserted.
inline constexpr int CONT_COPY = 4;

// Compares a stored key (first) with a searched key (second): negative,
// 0 (equal) or positive. A negative result means the stored key is smaller.
using ContCompare = int (*)(const void *stored, const void *key);
// Returns a new copy, or null when memory runs out.
using ContCopy = void *(*)(const void *item);
using ContFree = void (*)(void *item);
