// Searching a node tree by name, attribute, text and path.
#include <cstring>
#include <string>

#include "xmpp/xnode/xnode.h"

namespace {

// Finds nodes by walking sibling chains, and elements by a path that xnode_find takes apart one
// step at a time, recursing for each slash. The last step is handed to the attribute or text form,
// or matched by name alone. Names are compared as written, so "b" does not match an element stored
// as "stream:b".
bool name_is(XNode *node, const std::string &name) {
  if (name.empty()) return true;
  if (name.find(':') != std::string::npos) {
    const char *qname = xnode_qname(node);
    return qname && name == qname;
  }
  return (!node->prefix || !*node->prefix) && node->name && name == node->name;
}

XNode *find_attr_form(XNode *element, const std::string &name, const std::string &rest) {
  size_t equals = rest.find('=');
  std::string attr = rest.substr(0, equals);
  for (XNode *child = xnode_first_element(element); child; child = xnode_next_element(child)) {
    if (!name_is(child, name)) continue;
    const char *value = xnode_attr(child, attr.c_str());
    if (!value) continue;
    // Without '=' the attribute only has to be present; with it the whole value must match.
    if (equals == std::string::npos || rest.compare(equals + 1, std::string::npos, value) == 0)
      return child;
  }
  return nullptr;
}

XNode *find_text_form(XNode *element, const std::string &name, const std::string &text) {
  for (XNode *child = xnode_first_element(element); child; child = xnode_next_element(child)) {
    if (!name_is(child, name)) continue;
    const char *value = xnode_text(child);
    if (text == (value ? value : "")) return child;
  }
  return nullptr;
}

}  // namespace

XNode *xnode_search_sibling(XNode *node, int type, const char *name, const char *ns) {
  for (; node; node = node->next) {
    if (node->type != type) continue;
    // A null name or ns matches anything, so a caller that wants no namespace must check the hit
    // itself.
    if (name && !(node->name && strcmp(node->name, name) == 0)) continue;
    if (ns && !(node->ns && strcmp(node->ns, ns) == 0)) continue;
    return node;
  }
  return nullptr;
}

XNode *xnode_find(XNode *element, const char *path) {
  if (!element || element->type != XNODE_ELEMENT || !path) return nullptr;
  std::string text(path);
  size_t question = text.find('?'), slash = text.find('/'), equals = text.find('=');
  // The earliest separator decides, and an absent one is npos, larger than any position. In
  // "item?jid=a/b" the question mark comes first, so the slash stays in the value.
  if (question != std::string::npos && question < slash && question < equals)
    return find_attr_form(element, text.substr(0, question), text.substr(question + 1));
  if (slash != std::string::npos && slash < equals) {
    std::string name = text.substr(0, slash), rest = text.substr(slash + 1);
    for (XNode *child = xnode_first_element(element); child; child = xnode_next_element(child)) {
      if (!name_is(child, name)) continue;
      XNode *hit = xnode_find(child, rest.c_str());
      // A miss below one child moves on to the next child of that name.
      if (hit) return hit;
    }
    return nullptr;
  }
  if (equals != std::string::npos)
    return find_text_form(element, text.substr(0, equals), text.substr(equals + 1));
  // name_is accepts an empty name, so the check here keeps "query/" from matching any child.
  for (XNode *child = xnode_first_element(element); child; child = xnode_next_element(child))
    if (!text.empty() && name_is(child, text)) return child;
  return nullptr;
}

const char *xnode_find_text(XNode *element, const char *path) {
  return xnode_text(xnode_find(element, path));
}
