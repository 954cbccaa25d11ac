// The namespace stack of the stream parser and the serializer.
#include "xmpp/stream/nsstack.h"

#include <cstring>
#include <stdexcept>

#include "xmpp/xnode/xnode.h"

namespace {
// Makes null and "" the same key, so a null prefix means the default namespace in every function
// here.
const char *text_of(const char *text) { return text ? text : ""; }
}  // namespace

NamespaceStack nsstack_new() {
  NamespaceStack stack;
  stack.bindings.emplace_back("xml", XNS_XML);
  stack.bindings.emplace_back("xmlns", XNS_XMLNS);
  return stack;
}

NamespaceStack nsstack_copy(const NamespaceStack &stack) { return stack; }

void nsstack_push(NamespaceStack &stack, const char *prefix, const char *iri) {
  stack.bindings.emplace_back(text_of(prefix), text_of(iri));
}

// Only the newest binding goes, so an older one of the same prefix is in force again. A prefix
// that is not bound leaves the stack as it was.
void nsstack_pop(NamespaceStack &stack, const char *prefix) {
  const char *wanted = text_of(prefix);
  for (auto it = stack.bindings.rbegin(); it != stack.bindings.rend(); ++it) {
    if (it->first == wanted) {
      // A reverse iterator's base() is the element after the one it refers to, so stepping on once
      // first gives the forward iterator of the match itself.
      stack.bindings.erase(std::next(it).base());
      return;
    }
  }
}

// The reference points into the stack's own storage, so use or copy it before the next push or
// pop.
const std::string &nsstack_iri_of_prefix(const NamespaceStack &stack, const char *prefix) {
  const char *wanted = text_of(prefix);
  for (auto it = stack.bindings.rbegin(); it != stack.bindings.rend(); ++it)
    if (it->first == wanted) return it->second;
  throw std::invalid_argument("Namespace prefix not bound to a namespace");
}

// With p bound to A, q to A and then q to B, a search for A meets q first, rejects it because q
// now means B, and returns p. The pointer refers to a string inside the stack and lasts only until
// the stack changes.
const std::string *nsstack_prefix_of(const NamespaceStack &stack, const char *iri,
                                     bool also_default) {
  const char *wanted = text_of(iri);
  for (auto it = stack.bindings.rbegin(); it != stack.bindings.rend(); ++it) {
    if (it->second != wanted || (it->first.empty() && !also_default)) continue;
    // A prefix bound again later to another IRI no longer stands for this one.
    if (nsstack_prefix_is(stack, it->first.c_str(), wanted)) return &it->first;
  }
  return nullptr;
}

const std::string &nsstack_prefix_of_iri(const NamespaceStack &stack, const char *iri,
                                         bool also_default) {
  const std::string *prefix = nsstack_prefix_of(stack, iri, also_default);
  if (!prefix) throw std::invalid_argument("Namespace currently not declared");
  return *prefix;
}

// The newest binding of prefix alone decides, even when an older one matches iri. An unbound
// prefix gives false, also for an empty iri.
bool nsstack_prefix_is(const NamespaceStack &stack, const char *prefix, const char *iri) {
  const char *wanted = text_of(prefix);
  for (auto it = stack.bindings.rbegin(); it != stack.bindings.rend(); ++it)
    if (it->first == wanted) return it->second == text_of(iri);
  return false;
}

NamespaceStack nsstack_from_node(XNode *node) {
  std::vector<XNode *> chain;
  // Climbs from node to the root, so the chain is innermost first. The cap bounds the walk; beyond
  // 4096 elements the outermost declarations are left out.
  for (XNode *at = node; at && chain.size() < 4096; at = xnode_parent(at))
    if (xnode_type(at) == XNODE_ELEMENT) chain.push_back(at);
  NamespaceStack stack = nsstack_new();
  // Read backwards, so outer declarations are pushed first and an inner one for the same prefix is
  // the newest and wins.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    for (XNode *attr = xnode_first_attr(*it); attr; attr = xnode_next(attr)) {
      if (!attr->ns || strcmp(attr->ns, XNS_XMLNS) != 0) continue;
      // "xmlns" itself declares the default namespace, "xmlns:p" the prefix p.
      bool is_default = !attr->prefix && strcmp(attr->name, "xmlns") == 0;
      // The tree holds the client namespaces as the server namespace.
      const char *iri = attr->data;
      // Mapped here too, so that a lookup by the namespace the tree's nodes carry finds the prefix
      // declared for the client or component one.
      if (iri && (strcmp(iri, XNS_CLIENT) == 0 || strcmp(iri, XNS_COMPONENT) == 0))
        iri = XNS_SERVER;
      // A declaration without a value is pushed as "", which hides an outer binding of the same
      // prefix.
      nsstack_push(stack, is_default ? "" : attr->name, iri);
    }
  }
  return stack;
}
