// The XML node tree of one stanza: elements, attributes and texts allocated
// from one MemPool and freed together with it.
//
// Names are local names with their prefix and namespace IRI apart. Elements
// without an explicit namespace, and those in the client namespaces
// "jabber:client" and "jabber:component:accept", are held in the server
// namespace "jabber:server"; the serializer writes it back as the namespace
// its reader expects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xmpp/xnode/mempool.h"

inline constexpr const char *XNS_SERVER = "jabber:server";
inline constexpr const char *XNS_CLIENT = "jabber:client";
inline constexpr const char *XNS_COMPONENT = "jabber:component:accept";
inline constexpr const char *XNS_DIALBACK = "jabber:server:dialback";
inline constexpr const char *XNS_STREAM = "http://etherx.jabber.org/streams";
inline constexpr const char *XNS_XML = "http://www.w3.org/XML/1998/namespace";
inline constexpr const char *XNS_XMLNS = "http://www.w3.org/2000/xmlns/";
inline constexpr const char *XNS_STANZAS = "urn:ietf:params:xml:ns:xmpp-stanzas";

enum XNodeType : int16_t { XNODE_ELEMENT = 0, XNODE_ATTRIBUTE = 1, XNODE_TEXT = 2 };

struct XNode {
  char *name;    // local name (null for text)
  char *prefix;  // null: none
  char *ns;      // namespace IRI, null: none
  int16_t type;  // XNodeType
  char *data;    // text of a text node, value of an attribute
  size_t data_size;
  MemPool *pool;
  XNode *parent;
  XNode *first_child;
  XNode *last_child;
  XNode *prev;
  XNode *next;
  XNode *first_attr;
  XNode *last_attr;
};

// ---- Building. ----
// A node of type in pool; null for a type above 2, a missing name of an
// element or attribute, or no memory.
XNode *xnode_create(MemPool *pool, int type, const char *name, const char *prefix,
                    const char *ns);
// name may carry a prefix: "stream" gives the streams namespace, "db" the
// dialback namespace, anything else the server namespace.
XNode *xnode_create_prefixed(MemPool *pool, const char *qname);
// A root element in a new pool of 1024 bytes (xnode_free frees both).
XNode *xnode_new_root(const char *qname);
XNode *xnode_new_root_ns(const char *name, const char *prefix, const char *ns);
// A root element in namespace ns, declared by its xmlns attribute.
XNode *xnode_new_element_ns(const char *name, const char *ns);
XNode *xnode_add_child(XNode *parent, const char *qname);
XNode *xnode_add_child_ns(XNode *parent, const char *name, const char *prefix, const char *ns);
// A text (data empty) or element-less node of type appended under parent.
XNode *xnode_add_node(XNode *parent, int type);
// The node after sibling in its parent's list.
XNode *xnode_add_sibling(XNode *sibling, const char *qname);
// Appends n bytes of text (n < 0: up to the terminating zero).
XNode *xnode_add_text(XNode *element, const char *text, long n);
// Sets (or replaces) an attribute. "xmlns" and "xmlns:..." go to the xmlns
// namespace, "xml:..." to the XML namespace.
XNode *xnode_set_attr(XNode *element, const char *qname, const char *value);
XNode *xnode_set_attr_ns(XNode *element, const char *name, const char *prefix, const char *ns,
                         const char *value);
// Removes an attribute of that qualified name when present.
void xnode_remove_attr(XNode *element, const char *qname);

// ---- Reading. ----
const char *xnode_attr(XNode *element, const char *qname);
const char *xnode_attr_ns(XNode *element, const char *name, const char *ns);
XNode *xnode_first_attr(XNode *node);
XNode *xnode_first_child(XNode *node);
XNode *xnode_first_element(XNode *node);  // first child element
XNode *xnode_next(XNode *node);
XNode *xnode_next_element(XNode *node);   // next sibling element
XNode *xnode_parent(XNode *node);
const char *xnode_name(XNode *node);
// "prefix:name" (a pool string) or the bare name.
const char *xnode_qname(XNode *node);
const char *xnode_ns_iri(XNode *node);
int xnode_type(XNode *node);  // -1 for null
MemPool *xnode_pool(XNode *node);
// The nearest xml:lang up from node, or null.
const char *xnode_lang(XNode *node);
// The text of a text node, or of an element's first text child (adjacent
// texts merged first); null when there is none.
const char *xnode_text(XNode *node);
// Joins each run of adjacent text children of element into its first node.
void xnode_merge_text(XNode *element);
// Destroys the node's pool and so the whole tree (null-safe).
void xnode_free(XNode *node);

// ---- Searching (xnode_find.cpp). ----
// The first node along the sibling chain from node of type whose name
// (qualified name when it holds ':') is name and, with ns, whose namespace is ns.
XNode *xnode_search_sibling(XNode *node, int type, const char *name, const char *ns);
// Searches element's children by path: "name", "name/rest" (an empty name
// matches any element), "name?attr", "name?attr=value", "name=text". Null
// when nothing matches.
XNode *xnode_find(XNode *element, const char *path);
const char *xnode_find_text(XNode *element, const char *path);

// A new copy (Sys_x_Free) of text with & ' " < > written as entities; null
// for null text or no memory.
char *xml_escape_string(const char *text);
