// The XML stream of one XMPP connection: bytes in, events out. The root
// element is reported once (status 0), then each complete top-level element
// (a stanza) as its own node tree (status 1), then the end of the stream
// (status 2) or one error (status 4), after which nothing more is reported.
//
// Hostile input ends the stream with status 4: malformed XML, a document
// type declaration (so no entity is ever declared or expanded), nesting
// deeper than 100 elements below the root, or more than 1,000,000 bytes
// since the last complete stanza (an unterminated tag counts too) or in one
// stanza's pool.
#pragma once

#include <cstdint>
#include <string>

#include "xmpp/stream/nsstack.h"
#include "xmpp/xnode/mempool.h"
#include "xmpp/xnode/xnode.h"

enum XStreamStatus : int {
  XSTREAM_ROOT = 0,     // before the root; with the callback: the root node
  XSTREAM_RUNNING = 1,  // stanzas; with the callback: one finished stanza
  XSTREAM_CLOSED = 2,   // the peer ended its stream
  XSTREAM_ERROR = 4,    // parse error or limit; with the callback: the error node
};

inline constexpr int XSTREAM_MAX_DEPTH = 100;
inline constexpr int64_t XSTREAM_MAX_STANZA = 1000000;

// status, node (status 1: owned by the callback, to free with xnode_free;
// status 0 and 4: valid during the call only; status 2: null), argument.
// The callback must not destroy the stream it is called from.
using XStreamCallback = void (*)(int status, XNode *node, void *argument);

struct XStream;

// A stream in pool (it goes away with the pool); null when memory runs out.
[[nodiscard]] XStream *xstream_new(MemPool *pool, XStreamCallback callback, void *argument);
// Feeds n bytes (n < 0: a zero-terminated text). The status afterwards;
// XSTREAM_ERROR for a null stream.
int xstream_eat(XStream *stream, const char *bytes, long n);
int xstream_status(const XStream *stream);
// The text of the error that ended the stream ("" otherwise).
const char *xstream_error_text(const XStream *stream);

// Stream kinds of the serializer: for whom the text is meant.
enum XStreamKind : int { XSTREAM_KIND_CLIENT = 1, XSTREAM_KIND_COMPONENT = 2,
                         XSTREAM_KIND_SERVER = 3 };
// Appends node as XML text to out, declaring every namespace of the tree
// that stack does not bind (the server namespace under the name the reader
// of kind expects).
void xnode_write(XNode *node, NamespaceStack &stack, int kind, std::string &out);
// The same from the bindings in force at node.
std::string xnode_to_text(XNode *node, int kind);
