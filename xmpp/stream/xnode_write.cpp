// Writing a node tree as XML text with the namespace declarations it needs.
#include <cstring>
#include <string>
#include <vector>

#include "foundation/sys/sys_x.h"
#include "xmpp/stream/xstream.h"

namespace {

// The session-control namespace every stream root declares as "sc".
inline constexpr const char *kSessionControlNs = "http://corvane.invalid/ns/session-control";

// Hands the escaped text back as a std::string, so the callers have no buffer to free. A null text
// and a failed escape both come out as an empty string.
std::string escaped(const char *text) {
  char *copy = xml_escape_string(text ? text : "");
  std::string out = copy ? copy : "";
  Sys_x_Free(copy);
  return out;
}

// The namespace as its reader expects it.
const char *written_ns(const char *ns, int kind) {
  // Trees hold XNS_SERVER whoever the peer is, and only the text differs: for a client the same
  // node is written with XNS_CLIENT. Other namespaces pass unchanged, and null becomes "".
  if (!ns || strcmp(ns, XNS_SERVER) != 0) return ns ? ns : "";
  if (kind == XSTREAM_KIND_CLIENT) return XNS_CLIENT;
  if (kind == XSTREAM_KIND_COMPONENT) return XNS_COMPONENT;
  return XNS_SERVER;
}

// Declares prefix (null or "": the default namespace) as ns unless it is
// bound so already; the prefixes pushed are noted in pushed.
void declare(const char *prefix, const char *ns, int kind, NamespaceStack &stack,
             std::string &out, std::vector<std::string> &pushed) {
  const char *p = prefix ? prefix : "";
  const char *iri = ns ? ns : "";
  if (nsstack_prefix_is(stack, p, iri)) return;
  // A name without a namespace needs a declaration only to undo a default.
  if (!*p && !*iri) {
    bool any_default = false;
    // With a default in force, an unprefixed name without a namespace would be read as belonging
    // to it, so xmlns='' is written. With none bound, nothing is needed.
    for (const auto &binding : stack.bindings) any_default |= binding.first.empty();
    if (!any_default) return;
  }
  out += *p ? std::string(" xmlns:") + p + "='" : std::string(" xmlns='");
  out += escaped(written_ns(iri, kind));
  out += "'";
  // The stack gets the tree's own name, not the one written_ns put in the text. Otherwise a child
  // in XNS_SERVER would not match its parent's binding and would be declared again.
  nsstack_push(stack, p, iri);
  pushed.emplace_back(p);
}

void write_qname(const XNode *node, std::string &out) {
  if (node->prefix && *node->prefix) {
    out += node->prefix;
    out += ':';
  }
  out += node->name;
}

// Leaves the stack as it found it: each binding pushed here is noted in pushed and popped at the
// end, so a sibling never relies on a declaration that closed with this element.
void write_element(XNode *node, NamespaceStack &stack, int kind, std::string &out, int level) {
  std::vector<std::string> pushed;
  out += '<';
  write_qname(node, out);
  bool stream_root = node->prefix && strcmp(node->prefix, "stream") == 0 &&
                     strcmp(node->name, "stream") == 0;
  if (stream_root) {
    out += std::string(" xmlns:stream='") + XNS_STREAM + "' xmlns:db='" + XNS_DIALBACK +
           "' xmlns:sc='" + kSessionControlNs + "'";
    // Pushed before declare runs, which then finds the stream prefix bound and does not write a
    // second xmlns:stream on the same tag.
    nsstack_push(stack, "stream", XNS_STREAM);
    nsstack_push(stack, "db", XNS_DIALBACK);
    nsstack_push(stack, "sc", kSessionControlNs);
    pushed.insert(pushed.end(), {"stream", "db", "sc"});
  }
  declare(node->prefix, node->ns, kind, stack, out, pushed);
  for (XNode *attr = node->first_attr; attr; attr = attr->next)
    if (attr->prefix && *attr->prefix && !(attr->ns && strcmp(attr->ns, XNS_XMLNS) == 0))
      declare(attr->prefix, attr->ns, kind, stack, out, pushed);
  for (XNode *attr = node->first_attr; attr; attr = attr->next) {
    // The needed declarations were already produced from the names in use. Copying these as well
    // could put the same attribute on the tag twice, which is not well-formed XML.
    if (attr->ns && strcmp(attr->ns, XNS_XMLNS) == 0) continue;  // declarations
    out += ' ';
    write_qname(attr, out);
    out += "='";
    out += escaped(attr->data);
    out += "'";
  }
  if (!node->first_child) {
    out += "/>";
  } else {
    out += '>';
    // The level bound limits the recursion: an element at level 4096 is still written with its
    // text, but its child elements are left out.
    for (XNode *child = node->first_child; child; child = child->next) {
      if (child->type == XNODE_TEXT)
        out += escaped(child->data);
      else if (child->type == XNODE_ELEMENT && level < 4096)
        write_element(child, stack, kind, out, level + 1);
    }
    out += "</";
    write_qname(node, out);
    out += '>';
  }
  for (auto it = pushed.rbegin(); it != pushed.rend(); ++it) nsstack_pop(stack, it->c_str());
}

}  // namespace

// Appends to out without clearing it. A null node, or one that is neither text nor element, adds
// nothing.
void xnode_write(XNode *node, NamespaceStack &stack, int kind, std::string &out) {
  if (!node) return;
  if (node->type == XNODE_TEXT) {
    out += escaped(node->data);
    return;
  }
  if (node->type == XNODE_ELEMENT) write_element(node, stack, kind, out, 0);
}

std::string xnode_to_text(XNode *node, int kind) {
  // Starts from the parent's bindings, so what the node itself introduces is still declared in the
  // text, while a binding an ancestor holds is taken as known.
  NamespaceStack stack = nsstack_from_node(xnode_parent(node));
  std::string out;
  xnode_write(node, stack, kind, out);
  return out;
}
