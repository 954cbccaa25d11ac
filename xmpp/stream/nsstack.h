// Namespace bindings in force: an ordered list of (prefix, IRI) pairs, the
// newest last. The default namespace has the prefix "". Lookups in both
// directions search from the newest binding.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct XNode;

struct NamespaceStack {
  std::vector<std::pair<std::string, std::string>> bindings;
};

// A stack holding "xml" and "xmlns" bound to their W3C namespaces.
NamespaceStack nsstack_new();
NamespaceStack nsstack_copy(const NamespaceStack &stack);
void nsstack_push(NamespaceStack &stack, const char *prefix, const char *iri);
// Removes the newest binding of prefix (null or "" is the default namespace).
void nsstack_pop(NamespaceStack &stack, const char *prefix);
// The IRI bound to prefix; std::invalid_argument "Namespace prefix not bound
// to a namespace" when none is.
const std::string &nsstack_iri_of_prefix(const NamespaceStack &stack, const char *prefix);
// A prefix bound to iri ("" only when also_default allows the default
// namespace); std::invalid_argument "Namespace currently not declared".
const std::string &nsstack_prefix_of_iri(const NamespaceStack &stack, const char *iri,
                                         bool also_default);
// The same without throwing: null when iri is not bound.
const std::string *nsstack_prefix_of(const NamespaceStack &stack, const char *iri,
                                     bool also_default);
// True when prefix is bound to iri now.
bool nsstack_prefix_is(const NamespaceStack &stack, const char *prefix, const char *iri);
// The stack in force at node: the base bindings, then the xmlns attributes
// of its ancestors and its own, outermost first.
NamespaceStack nsstack_from_node(XNode *node);
