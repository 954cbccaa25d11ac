// Growable text buffer.
#include "foundation/text/strbuf.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

#include <algorithm>
#include <cstring>

int strbuf_init(StrBuf *buffer) {
  if (!buffer) return -1;
  buffer->length = 0;
  buffer->capacity = 0;
  buffer->data = static_cast<char *>(Sys_x_Alloc(1));
  return buffer->data ? 0 : err_get();
}

int strbuf_append(StrBuf *buffer, const char *data, ptrdiff_t n) {
  if (!buffer || !data) return -1;
  size_t add = n < 0 ? std::strlen(data) : static_cast<size_t>(n);
  if (!buffer->data || buffer->length + add + 1 >= buffer->capacity) {
    size_t capacity = buffer->capacity + std::max<size_t>(2 * add, 256);
    auto *grown = static_cast<char *>(Sys_x_Alloc(capacity));
    if (!grown) return err_get();
    if (buffer->data) std::memcpy(grown, buffer->data, buffer->length);
    Sys_x_Free(buffer->data);
    buffer->data = grown;
    buffer->capacity = capacity;
  }
  std::memcpy(buffer->data + buffer->length, data, add);
  buffer->length += add;
  buffer->data[buffer->length] = '\0';
  return 0;
}

void strbuf_clear(StrBuf *buffer) {
  if (!buffer) return;
  if (buffer->data) std::memset(buffer->data, 0, buffer->capacity ? buffer->capacity : 1);
  buffer->length = 0;
}

size_t strbuf_length(const StrBuf *buffer) { return buffer ? buffer->length : 0; }

void strbuf_free(StrBuf *buffer) {
  if (!buffer) return;
  Sys_x_Free(buffer->data);
  *buffer = StrBuf{};
}
