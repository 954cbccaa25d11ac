// Building and reading the node tree of a stanza.
#include "xmpp/xnode/xnode.h"

#include <cstring>
#include <string_view>

#include "foundation/sys/sys_x.h"

namespace {

// Builds, edits and reads stanza trees whose nodes, attributes and strings come from one pool,
// which every node points to. Qualified names are split at the first colon and the prefix picks a
// namespace; xnode_create then copies the parts into the pool, and the node is linked at the tail
// of its parent's child or attribute list. A root function starts the pool, descendants reuse it,
// and freeing through any node ends the whole tree. Reading an element's text joins adjacent text
// nodes in place, so that read changes the tree.
inline constexpr int kRootPoolSize = 1024;

// The client namespaces are held as the server namespace.
const char *held_ns(const char *ns) {
  if (ns && (strcmp(ns, XNS_CLIENT) == 0 || strcmp(ns, XNS_COMPONENT) == 0)) return XNS_SERVER;
  return ns;
}

void append_child(XNode *parent, XNode *child) {
  child->parent = parent;
  // prev must be taken from last_child before last_child moves on to the new child; in an empty
  // list it stays null and child becomes both ends.
  child->prev = parent->last_child;
  if (parent->last_child)
    parent->last_child->next = child;
  else
    parent->first_child = child;
  parent->last_child = child;
}

// Attributes use the same prev and next links as children but hang from first_attr and last_attr,
// so a walk over the children does not meet them.
void append_attr(XNode *element, XNode *attr) {
  attr->parent = element;
  attr->prev = element->last_attr;
  if (element->last_attr)
    element->last_attr->next = attr;
  else
    element->first_attr = attr;
  element->last_attr = attr;
}

// Splits "prefix:name"; *prefix_out is a pool copy or null.
const char *split_qname(MemPool *pool, const char *qname, char **prefix_out) {
  // Only the first colon splits: "stream:b" gives the prefix "stream" and a name that points at
  // "b" inside qname, so qname must stay valid until the name is copied.
  const char *colon = strchr(qname, ':');
  *prefix_out = colon ? mempool_strndup(pool, qname, size_t(colon - qname)) : nullptr;
  return colon ? colon + 1 : qname;
}

// Never returns null: a missing prefix and an unknown one both give the server namespace.
const char *ns_of_prefix(const char *prefix) {
  if (prefix && strcmp(prefix, "stream") == 0) return XNS_STREAM;
  if (prefix && strcmp(prefix, "db") == 0) return XNS_DIALBACK;
  return XNS_SERVER;
}

bool same(const char *a, const char *b) {
  // strcmp must not get a null, so two nulls count as equal and a single null as different.
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

// The namespace an attribute's qualified name stands for, with its parts.
const char *attr_ns(const char *prefix, const char *name) {
  // An unprefixed attribute has no namespace of its own and does not take the element's; the name
  // xmlns is the one exception.
  if (!prefix) return strcmp(name, "xmlns") == 0 ? XNS_XMLNS : nullptr;
  if (strcmp(prefix, "xmlns") == 0) return XNS_XMLNS;
  if (strcmp(prefix, "xml") == 0) return XNS_XML;
  return nullptr;
}

}  // namespace

XNode *xnode_create(MemPool *pool, int type, const char *name, const char *prefix,
                    const char *ns) {
  if (!pool || type < 0 || type > XNODE_TEXT) return nullptr;
  if (type != XNODE_TEXT && !name) return nullptr;
  // Zeroed memory leaves links, data and size empty, so the node stands alone until an append
  // function links it.
  auto *node = static_cast<XNode *>(mempool_alloc_zeroed(pool, sizeof(XNode)));
  if (!node) return nullptr;
  node->type = int16_t(type);
  node->pool = pool;
  node->name = mempool_strdup(pool, name);
  node->prefix = mempool_strdup(pool, prefix);
  node->ns = mempool_strdup(pool, held_ns(ns));
  return node;
}

XNode *xnode_create_prefixed(MemPool *pool, const char *qname) {
  if (!pool || !qname) return nullptr;
  char *prefix = nullptr;
  const char *name = split_qname(pool, qname, &prefix);
  return xnode_create(pool, XNODE_ELEMENT, name, prefix, ns_of_prefix(prefix));
}

XNode *xnode_new_root(const char *qname) {
  MemPool *pool = mempool_create_sized(kRootPoolSize);
  if (!pool) return nullptr;
  XNode *node = xnode_create_prefixed(pool, qname);
  // The pool can be reached only through the node, so when no node is made, as for a null qname,
  // the pool has to be destroyed here.
  if (!node) mempool_destroy(pool);
  return node;
}

XNode *xnode_new_root_ns(const char *name, const char *prefix, const char *ns) {
  MemPool *pool = mempool_create_sized(kRootPoolSize);
  if (!pool) return nullptr;
  XNode *node = xnode_create(pool, XNODE_ELEMENT, name, prefix, ns);
  if (!node) mempool_destroy(pool);
  return node;
}

XNode *xnode_new_element_ns(const char *name, const char *ns) {
  XNode *node = xnode_new_root_ns(name, nullptr, ns);
  // The attribute keeps ns as given while node->ns holds the mapped form: "jabber:client" is
  // declared as such but held as "jabber:server".
  if (node && ns) xnode_set_attr(node, "xmlns", ns);
  return node;
}

XNode *xnode_add_child_ns(XNode *parent, const char *name, const char *prefix, const char *ns) {
  if (!parent || parent->type != XNODE_ELEMENT) return nullptr;
  // The child is made in the parent's pool, which gives both the same lifetime.
  XNode *child = xnode_create(parent->pool, XNODE_ELEMENT, name, prefix, ns);
  if (child) append_child(parent, child);
  return child;
}

XNode *xnode_add_child(XNode *parent, const char *qname) {
  if (!parent || !qname) return nullptr;
  char *prefix = nullptr;
  const char *name = split_qname(parent->pool, qname, &prefix);
  // A plain name inherits its parent's namespace.
  const char *ns = prefix ? ns_of_prefix(prefix) : parent->ns;
  return xnode_add_child_ns(parent, name, prefix, ns);
}

XNode *xnode_add_node(XNode *parent, int type) {
  if (!parent || parent->type != XNODE_ELEMENT || type != XNODE_TEXT) return nullptr;
  XNode *node = xnode_create(parent->pool, XNODE_TEXT, nullptr, nullptr, nullptr);
  if (node) append_child(parent, node);
  return node;
}

XNode *xnode_add_sibling(XNode *sibling, const char *qname) {
  if (!sibling || !sibling->parent) return nullptr;
  XNode *node = xnode_add_child(sibling->parent, qname);
  // If sibling was the last child, the append already put the node in place. Otherwise other nodes
  // lie between them, so node->prev and sibling->next are not null below.
  if (!node || node->prev == sibling) return node;
  // Move it from the end of the list to just after sibling.
  XNode *parent = node->parent;
  // node->prev is needed here and on the next line before it is overwritten. With children A, B, C
  // and sibling A, the append gives A, B, C, N; C becomes the tail again and N goes between A and
  // B.
  parent->last_child = node->prev;
  node->prev->next = nullptr;
  node->prev = sibling;
  node->next = sibling->next;
  if (sibling->next) sibling->next->prev = node;
  sibling->next = node;
  return node;
}

XNode *xnode_add_text(XNode *element, const char *text, long n) {
  if (!element || !text) return nullptr;
  size_t length = n < 0 ? strlen(text) : size_t(n);
  XNode *node = xnode_add_node(element, XNODE_TEXT);
  if (!node) return nullptr;
  node->data = mempool_strndup(element->pool, text, length);
  node->data_size = node->data ? length : 0;
  return node->data ? node : nullptr;
}

XNode *xnode_set_attr_ns(XNode *element, const char *name, const char *prefix, const char *ns,
                         const char *value) {
  if (!element || element->type != XNODE_ELEMENT || !name) return nullptr;
  if (!value) value = "";
  // The lookup has to use the mapped namespace because that is the stored form; otherwise setting
  // a client-namespace attribute twice would add a second one.
  ns = held_ns(ns);
  // A null ns matches any namespace in this search, so the loop below moves past namespaced hits
  // until it finds an attribute without one.
  XNode *attr = xnode_search_sibling(element->first_attr, XNODE_ATTRIBUTE, name, ns);
  while (attr && !ns && attr->ns) attr = xnode_search_sibling(attr->next, XNODE_ATTRIBUTE, name, ns);
  if (!attr) {
    attr = xnode_create(element->pool, XNODE_ATTRIBUTE, name, prefix, ns);
    if (!attr) return nullptr;
    append_attr(element, attr);
  }
  // Replacing allocates a new copy in the pool, so a pointer read earlier through xnode_attr keeps
  // showing the old value.
  attr->data = mempool_strdup(element->pool, value);
  attr->data_size = strlen(value);
  return attr;
}

// Setting "xmlns" only records the attribute; element->ns stays as it was, and children added by
// plain name go on inheriting that.
XNode *xnode_set_attr(XNode *element, const char *qname, const char *value) {
  if (!element || !qname) return nullptr;
  char *prefix = nullptr;
  const char *name = split_qname(element->pool, qname, &prefix);
  return xnode_set_attr_ns(element, name, prefix, attr_ns(prefix, name), value);
}

const char *xnode_attr_ns(XNode *element, const char *name, const char *ns) {
  if (!element || element->type != XNODE_ELEMENT || !name) return nullptr;
  // A null ns accepts the first attribute with this local name, whatever its namespace.
  for (XNode *attr = element->first_attr; attr; attr = attr->next)
    if (same(attr->name, name) && (!ns || same(attr->ns, ns))) return attr->data;
  return nullptr;
}

const char *xnode_attr(XNode *element, const char *qname) {
  if (!element || !qname) return nullptr;
  const char *colon = strchr(qname, ':');
  if (!colon) {
    if (strcmp(qname, "xmlns") == 0) return xnode_attr_ns(element, "xmlns", XNS_XMLNS);
    // Namespaced attributes are passed over, so asking for "lang" does not return the value of
    // xml:lang.
    for (XNode *attr = element->first_attr; attr; attr = attr->next)
      if (!attr->ns && same(attr->name, qname)) return attr->data;
    return nullptr;
  }
  std::string_view prefix(qname, size_t(colon - qname));
  for (XNode *attr = element->first_attr; attr; attr = attr->next) {
    if (!same(attr->name, colon + 1)) continue;
    // xmlns declarations are recognised by namespace, other attributes by the prefix they were
    // stored with, because attr_ns gives unknown prefixes no namespace.
    if (prefix == "xmlns" ? same(attr->ns, XNS_XMLNS)
                          : (attr->prefix && prefix == attr->prefix))
      return attr->data;
  }
  return nullptr;
}

void xnode_remove_attr(XNode *element, const char *qname) {
  if (!element || !qname) return;
  const char *value = xnode_attr(element, qname);
  if (!value) return;
  for (XNode *attr = element->first_attr; attr; attr = attr->next) {
    // Compares pointers, not text: xnode_attr returned the attribute's own data, so another
    // attribute with an equal value is not removed by mistake.
    if (attr->data != value) continue;
    if (attr->prev) attr->prev->next = attr->next; else element->first_attr = attr->next;
    if (attr->next) attr->next->prev = attr->prev; else element->last_attr = attr->prev;
    return;
  }
}

XNode *xnode_first_attr(XNode *node) { return node ? node->first_attr : nullptr; }
XNode *xnode_first_child(XNode *node) { return node ? node->first_child : nullptr; }
XNode *xnode_next(XNode *node) { return node ? node->next : nullptr; }
XNode *xnode_parent(XNode *node) { return node ? node->parent : nullptr; }
const char *xnode_name(XNode *node) { return node ? node->name : nullptr; }
const char *xnode_ns_iri(XNode *node) { return node ? node->ns : nullptr; }
int xnode_type(XNode *node) { return node ? node->type : -1; }
MemPool *xnode_pool(XNode *node) { return node ? node->pool : nullptr; }

XNode *xnode_first_element(XNode *node) {
  XNode *child = xnode_first_child(node);
  while (child && child->type != XNODE_ELEMENT) child = child->next;
  return child;
}

XNode *xnode_next_element(XNode *node) {
  XNode *next = xnode_next(node);
  while (next && next->type != XNODE_ELEMENT) next = next->next;
  return next;
}

const char *xnode_qname(XNode *node) {
  if (!node || !node->name) return nullptr;
  if (!node->prefix || !*node->prefix) return node->name;
  // A prefixed name is joined anew in the pool on each call and stays there until the pool is
  // destroyed.
  return pool_strcat(node->pool, node->prefix, ":", node->name, node->pool);
}

// Starts at node itself, so its own xml:lang wins over an ancestor's; text nodes yield nothing and
// the walk goes on to the parent.
const char *xnode_lang(XNode *node) {
  for (; node; node = node->parent) {
    const char *lang = xnode_attr_ns(node, "lang", XNS_XML);
    if (lang) return lang;
  }
  return nullptr;
}

void xnode_merge_text(XNode *element) {
  if (!element) return;
  for (XNode *node = element->first_child; node; node = node->next) {
    if (node->type != XNODE_TEXT || !node->next || node->next->type != XNODE_TEXT) continue;
    size_t total = 0;
    XNode *end = node;
    // end stops at the first node after the run that is not text, or at null when the run closes
    // the list.
    for (; end && end->type == XNODE_TEXT; end = end->next) total += end->data_size;
    auto *joined = static_cast<char *>(pmalloc(element->pool, total + 1));
    // Nothing has been relinked for this run yet, so running out of memory leaves the list whole.
    if (!joined) return;
    size_t at = 0;
    for (XNode *piece = node; piece != end; piece = piece->next) {
      memcpy(joined + at, piece->data, piece->data_size);
      at += piece->data_size;
    }
    joined[at] = '\0';
    node->data = joined;
    node->data_size = total;
    // Unlinks the other pieces, so pointers to them no longer lead into the list. Texts "tw" and
    // "o" leave one node with "two" and size 3.
    node->next = end;
    if (end)
      end->prev = node;
    else
      element->last_child = node;
  }
}

const char *xnode_text(XNode *node) {
  if (!node) return nullptr;
  if (node->type == XNODE_TEXT || node->type == XNODE_ATTRIBUTE) return node->data;
  xnode_merge_text(node);
  for (XNode *child = node->first_child; child; child = child->next)
    if (child->type == XNODE_TEXT) return child->data;
  return nullptr;
}

void xnode_free(XNode *node) {
  if (node) mempool_destroy(node->pool);
}

char *xml_escape_string(const char *text) {
  if (!text) return nullptr;
  // This pass counts the exact output size, so each number must equal the length of the entity
  // written below. For "a<b&c" that is 1+4+1+5+1 = 12, plus the terminator.
  size_t n = 0;
  for (const char *p = text; *p; ++p) {
    switch (*p) {
      case '&': n += 5; break;
      case '\'': case '"': n += 6; break;
      case '<': case '>': n += 4; break;
      default: n += 1; break;
    }
  }
  auto *out = static_cast<char *>(Sys_x_Alloc(n + 1));
  if (!out) return nullptr;
  char *at = out;
  for (const char *p = text; *p; ++p) {
    const char *entity = nullptr;
    switch (*p) {
      case '&': entity = "&amp;"; break;
      case '\'': entity = "&apos;"; break;
      case '"': entity = "&quot;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      // continue goes on with the for loop, skipping the entity copy while entity is null.
      default: *at++ = *p; continue;
    }
    size_t len = strlen(entity);
    memcpy(at, entity, len);
    at += len;
  }
  *at = '\0';
  return out;
}
