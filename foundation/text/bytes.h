// Unaligned 16-bit loads and stores in host byte order (DNS messages keep
// their fields at odd offsets; the caller converts the byte order).
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t bytes_get_u16(const void *pointer) {
  uint16_t value;
  std::memcpy(&value, pointer, sizeof value);
  return value;
}

inline void bytes_put_u16(void *pointer, uint16_t value) {
  std::memcpy(pointer, &value, sizeof value);
}
