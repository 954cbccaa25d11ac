// Growable text buffer.
//
// A StrBuf holds text without NUL bytes in a block that is always
// terminated. It grows in steps of at least 256 bytes; clearing keeps the
// block for reuse.
#pragma once

#include <cstddef>

struct StrBuf {
  char *data;
  size_t length;
  size_t capacity;
};

// Makes buffer a new empty text (length 0, capacity 0). 0, or ERR_MEMORY.
int strbuf_init(StrBuf *buffer);

// Appends n bytes of data, or the whole terminated text when n is negative.
// When length + n would reach capacity - 1 the block grows by
// max(2n, 256). 0 on success, -1 for null data or buffer, the thread's last
// error code (ERR_MEMORY) when memory runs out; the old text is kept then.
int strbuf_append(StrBuf *buffer, const char *data, ptrdiff_t n);

// Zeroes the data and the length; the capacity stays.
void strbuf_clear(StrBuf *buffer);

// Current length; 0 for null.
size_t strbuf_length(const StrBuf *buffer);

// Frees the data and zeroes the record; null-safe.
void strbuf_free(StrBuf *buffer);
