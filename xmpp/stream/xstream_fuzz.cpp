// Fuzz target: arbitrary bytes as a client stream, fed in pieces whose sizes
// the input's first byte chooses (its top bit: after a well-formed stream
// header, so the stanza paths are reached); every stanza is written back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "xmpp/stream/xstream.h"

namespace {
void on_event(int status, XNode *node, void *) {
  if (status == XSTREAM_RUNNING) {
    (void)xnode_find(node, "query/item?jid");
    (void)xnode_to_text(node, XSTREAM_KIND_CLIENT);
    xnode_free(node);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t step = size_t(data[0] & 0x3f) + 1;
  MemPool *pool = mempool_create();
  XStream *stream = xstream_new(pool, on_event, nullptr);
  if (data[0] & 0x80)
    (void)xstream_eat(stream,
                      "<stream:stream xmlns='jabber:client' "
                      "xmlns:stream='http://etherx.jabber.org/streams'>",
                      -1);
  for (size_t at = 1; at < size; at += step) {
    size_t n = size - at < step ? size - at : step;
    if (xstream_eat(stream, reinterpret_cast<const char *>(data) + at, long(n)) > 1) break;
  }
  mempool_destroy(pool);
  return 0;
}
