// The stream parser over expat in namespace mode.
//
// expat reports names as "IRI local prefix" (triplets, blank-separated),
// "IRI local" for the default namespace or "local" without one. Each handler
// catches everything: no C++ exception crosses expat's C frames, a failure
// inside a handler ends this stream with status 4 and nothing else.
#include "xmpp/stream/xstream.h"

#include <expat.h>

#include <cstring>
#include <new>
#include <string>

namespace {

// Turns the bytes of one connection into calls of a single callback. xstream_eat pushes slices
// into expat, whose handlers run inside XML_Parse and share one XStream. on_start, on_text and
// on_end grow a tree there, which is handed over when depth falls back to 1. Limits and failures
// inside handlers go through fail, which marks the stream and stops the parser; the error callback
// waits until XML_Parse has returned. The status only moves upward, and the handlers that build
// the tree do nothing once it is past XSTREAM_RUNNING.
inline constexpr int kStanzaPoolSize = 5120;
inline constexpr long kFeedSlice = 8192;

}  // namespace

struct XStream {
  XML_Parser parser = nullptr;
  XNode *node = nullptr;  // the stanza element being built
  // Top of the tree that node lies in. Both are null between stanzas, and the stream owns the tree
  // until on_end hands it over.
  XNode *stanza = nullptr;
  MemPool *pool = nullptr;
  XStreamCallback callback = nullptr;
  void *argument = nullptr;
  int status = XSTREAM_ROOT;
  // Open elements, the root included: 1 between stanzas, 2 directly inside a stanza.
  int depth = 0;
  NamespaceStack ns;
  int64_t fed = 0;          // bytes given to the parser
  int64_t stanza_mark = 0;  // where the last complete stanza ended
  std::string error;
};

namespace {

struct Name {
  std::string iri, local, prefix;
};

// Undoes the blank-separated form: "vcard-temp vCard v" gives iri "vcard-temp", local "vCard" and
// prefix "v". With one blank the prefix stays empty, with none the iri does too.
Name split_name(const char *text) {
  Name name;
  const char *first = strchr(text, ' ');
  if (!first) {
    name.local = text;
    return name;
  }
  name.iri.assign(text, size_t(first - text));
  const char *second = strchr(first + 1, ' ');
  if (!second) {
    name.local = first + 1;
    return name;
  }
  name.local.assign(first + 1, size_t(second - first - 1));
  name.prefix = second + 1;
  return name;
}

void fail(XStream *s, const char *text) {
  // The first error wins, so a later failure during the same XML_Parse call cannot replace its
  // text.
  if (s->status == XSTREAM_ERROR) return;
  s->status = XSTREAM_ERROR;
  s->error = text;
  XML_StopParser(s->parser, XML_FALSE);
}

// Clears both pointers because node points into the freed tree. report_error calls this and the
// pool cleanup calls it again later, which must not free the same tree twice.
void forget_stanza(XStream *s) {
  xnode_free(s->stanza);
  s->stanza = nullptr;
  s->node = nullptr;
}

void copy_attributes(XStream *s, XNode *element, const XML_Char **attributes) {
  // expat passes names and values alternately in one array that ends with a null.
  for (int i = 0; attributes[i] && attributes[i + 1]; i += 2) {
    Name name = split_name(attributes[i]);
    const char *prefix = name.prefix.empty() ? nullptr : name.prefix.c_str();
    const char *iri = name.iri.empty() ? nullptr : name.iri.c_str();
    if (!xnode_set_attr_ns(element, name.local.c_str(), prefix, iri, attributes[i + 1]))
      throw std::bad_alloc();
  }
}

// Measures what the tree takes from its pool, node records included, so many tiny elements can
// reach the limit with far fewer bytes on the wire.
void check_size(XStream *s) {
  if (s->stanza && mempool_size(xnode_pool(s->stanza)) > XSTREAM_MAX_STANZA)
    fail(s, "maximum node size reached");
}

void on_root(XStream *s, const Name &name, const XML_Char **attributes) {
  const char *prefix = name.prefix.empty() ? nullptr : name.prefix.c_str();
  XNode *root = xnode_new_root_ns(name.local.c_str(), prefix,
                                  name.iri.empty() ? nullptr : name.iri.c_str());
  if (!root) throw std::bad_alloc();
  try {
    copy_attributes(s, root, attributes);
  } catch (...) {
    xnode_free(root);
    throw;
  }
  // Set before the callback, so code that asks for the status while answering the header already
  // sees a running stream.
  s->status = XSTREAM_RUNNING;
  // The root's tree is needed only while its header is answered.
  try {
    s->callback(XSTREAM_ROOT, root, s->argument);
  } catch (...) {
    xnode_free(root);
    throw;
  }
  xnode_free(root);
}

void on_start(void *data, const XML_Char *qname, const XML_Char **attributes) {
  auto *s = static_cast<XStream *>(data);
  // expat may still deliver some events after XML_StopParser, so a stopped stream has to ignore
  // them here.
  if (s->status > XSTREAM_RUNNING) return;
  try {
    Name name = split_name(qname);
    const char *prefix = name.prefix.empty() ? nullptr : name.prefix.c_str();
    const char *iri = name.iri.empty() ? nullptr : name.iri.c_str();
    if (s->depth == 0) {
      s->depth = 1;
      on_root(s, name, attributes);
      return;
    }
    // The root is not counted: the hundredth nested element makes depth 101, and 101 - 1 is not
    // above 100. The next one makes 102 and fails.
    if (++s->depth - 1 > XSTREAM_MAX_DEPTH) {
      fail(s, "maximum node depth reached");
      return;
    }
    XNode *element;
    if (!s->node) {
      // Each stanza gets a pool of its own, so it can outlive the stream once the callback owns
      // it.
      MemPool *pool = mempool_create_sized(kStanzaPoolSize);
      element = pool ? xnode_create(pool, XNODE_ELEMENT, name.local.c_str(), prefix, iri) : nullptr;
      if (!element) {
        mempool_destroy(pool);
        throw std::bad_alloc();
      }
      // Stored before the attributes are copied: if that throws, report_error finds the half-built
      // tree through s->stanza and frees it.
      s->stanza = element;
    } else {
      element = xnode_add_child_ns(s->node, name.local.c_str(), prefix, iri);
      if (!element) throw std::bad_alloc();
    }
    s->node = element;
    copy_attributes(s, element, attributes);
    check_size(s);
  } catch (...) {
    fail(s, "out of memory");
  }
}

void on_end(void *data, const XML_Char *) {
  auto *s = static_cast<XStream *>(data);
  if (s->status > XSTREAM_RUNNING) return;
  try {
    --s->depth;
    if (s->depth == 0) {
      s->status = XSTREAM_CLOSED;
      s->callback(XSTREAM_CLOSED, nullptr, s->argument);
      XML_StopParser(s->parser, XML_FALSE);
      return;
    }
    if (!s->node) return;
    // Still inside the stanza, so building goes on in the parent. At depth 1 the element just
    // closed was the stanza itself.
    if (s->depth > 1) {
      s->node = xnode_parent(s->node);
      return;
    }
    XNode *stanza = s->stanza;
    // Let go before the callback runs, since the callback may free the tree and the stream must
    // not touch it afterwards.
    s->stanza = s->node = nullptr;
    // Restarts the byte count that xstream_eat checks, so the limit applies between stanzas and
    // not to the whole connection.
    s->stanza_mark = XML_GetCurrentByteIndex(s->parser);
    s->callback(XSTREAM_RUNNING, stanza, s->argument);
  } catch (...) {
    fail(s, "stanza handler failed");
  }
}

void on_text(void *data, const XML_Char *text, int n) {
  auto *s = static_cast<XStream *>(data);
  // Without an open stanza there is nowhere to put text, so the blanks and newlines between
  // stanzas are dropped.
  if (s->status > XSTREAM_RUNNING || !s->node) return;
  try {
    if (!xnode_add_text(s->node, text, n)) throw std::bad_alloc();
    check_size(s);
  } catch (...) {
    fail(s, "out of memory");
  }
}

void on_ns_start(void *data, const XML_Char *prefix, const XML_Char *iri) {
  auto *s = static_cast<XStream *>(data);
  try {
    nsstack_push(s->ns, prefix, iri);
  } catch (...) {
    fail(s, "out of memory");
  }
}

void on_ns_end(void *data, const XML_Char *prefix) {
  nsstack_pop(static_cast<XStream *>(data)->ns, prefix);
}

// A document type could declare entities: such a stream is not served.
void on_doctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *, int) {
  fail(static_cast<XStream *>(data), "document type declarations are not allowed");
}

void on_entity_decl(void *data, const XML_Char *, int, const XML_Char *, int, const XML_Char *,
                    const XML_Char *, const XML_Char *, const XML_Char *) {
  fail(static_cast<XStream *>(data), "entity declarations are not allowed");
}

// Runs from mempool_destroy. The object was built with placement new, so its destructor has to be
// called by hand to release what its strings and bindings hold outside the pool.
void xstream_cleanup(void *argument) {
  auto *s = static_cast<XStream *>(argument);
  if (s->parser) XML_ParserFree(s->parser);
  forget_stanza(s);
  s->~XStream();
}

void report_error(XStream *s) {
  XNode *error = xnode_new_root_ns("error", nullptr, XNS_SERVER);
  // The error node is optional: if it could not be made, the callback still learns of the end,
  // with a null node.
  if (error) xnode_add_text(error, s->error.c_str(), -1);
  try {
    s->callback(XSTREAM_ERROR, error, s->argument);
  } catch (...) {
  }
  xnode_free(error);
  forget_stanza(s);
}

}  // namespace

XStream *xstream_new(MemPool *pool, XStreamCallback callback, void *argument) {
  if (!pool || !callback) return nullptr;
  void *memory = pmalloc(pool, sizeof(XStream));
  if (!memory) return nullptr;
  auto *s = new (memory) XStream();
  s->pool = pool;
  s->callback = callback;
  s->argument = argument;
  s->ns = nsstack_new();
  // The blank given here is the separator split_name looks for; the two must change together.
  s->parser = XML_ParserCreateNS(nullptr, ' ');
  // Once the cleanup is registered the pool looks after parser and object. Until then a failure
  // has to undo both here, while the raw memory stays with the pool.
  if (!s->parser || mempool_add_cleanup(pool, xstream_cleanup, s) != 0) {
    if (s->parser) XML_ParserFree(s->parser);
    s->~XStream();
    return nullptr;
  }
  XML_SetReturnNSTriplet(s->parser, 1);
  XML_SetUserData(s->parser, s);
  XML_SetElementHandler(s->parser, on_start, on_end);
  XML_SetCharacterDataHandler(s->parser, on_text);
  XML_SetNamespaceDeclHandler(s->parser, on_ns_start, on_ns_end);
  XML_SetStartDoctypeDeclHandler(s->parser, on_doctype);
  XML_SetEntityDeclHandler(s->parser, on_entity_decl);
  XML_SetParamEntityParsing(s->parser, XML_PARAM_ENTITY_PARSING_NEVER);
  return s;
}

int xstream_eat(XStream *s, const char *bytes, long n) {
  if (!s) return XSTREAM_ERROR;
  // A stream that has ended takes no more bytes and calls nobody, which is what keeps the error
  // report to a single one.
  if (s->status > XSTREAM_RUNNING) return s->status;
  if (!bytes) n = 0;
  if (n < 0) n = long(strlen(bytes));
  // Fed in slices, so the limit on bytes since the last stanza is checked
  // before expat buffers much more than it.
  for (long at = 0; at < n && s->status <= XSTREAM_RUNNING; at += kFeedSlice) {
    // 20000 bytes go in as 8192, 8192 and 3616. The slice also keeps the length within the int
    // that XML_Parse takes.
    int piece = int(n - at < kFeedSlice ? n - at : kFeedSlice);
    // XML_Parse also returns an error when a handler stopped it. The status is then already closed
    // or failed, and must not be overwritten with expat's own text.
    if (XML_Parse(s->parser, bytes + at, piece, XML_FALSE) == XML_STATUS_ERROR &&
        s->status <= XSTREAM_RUNNING) {
      s->status = XSTREAM_ERROR;
      s->error = XML_ErrorString(XML_GetErrorCode(s->parser));
    }
    s->fed += piece;
    // Catches what no handler sees: an unterminated tag raises no event, so the pool does not grow
    // while expat goes on buffering.
    if (s->status <= XSTREAM_RUNNING && s->fed - s->stanza_mark > XSTREAM_MAX_STANZA) {
      s->status = XSTREAM_ERROR;
      s->error = "maximum node size reached";
    }
  }
  if (s->status == XSTREAM_ERROR) report_error(s);
  return s->status;
}

int xstream_status(const XStream *s) { return s ? s->status : XSTREAM_ERROR; }

const char *xstream_error_text(const XStream *s) { return s ? s->error.c_str() : ""; }
