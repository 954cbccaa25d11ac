// The peer nodes (`g_dnode_list`), read from <root>nodes/nodes.xml:
//
//   <nodes><node><ip>a.b.c.d</ip><port>9835</port><priority>1</priority>
//   <username>u</username><password>stored form</password>
//   <enable>true</enable></node>...</nodes>
//
// Element names compare by the length of the expected word, without case.
// The password is kept in the stored form of the other configuration files.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "admin/distribute/distribute_private.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/text/password.h"
#include "foundation/text/str.h"
#include "foundation/text/xml.h"

namespace {

// Builds the peer node list from an XML file and answers lookups from memory. A load parses the
// whole file into a vector of its own and swaps it in under g_mutex, so readers see the old list
// or the new one, never a mix. The lookups copy nodes out under the same mutex, so callers hold no
// reference into g_nodes.
std::mutex g_mutex;
std::vector<DNode> g_nodes;

// The length compared is that of word, so longer names pass too: "nodeX" and "nodes" both match
// "node".
bool named(const XmlElement *element, const char *word) {
  return str_ncompare_nocase(xml_element_name(element), word, strlen(word)) == 0;
}

std::string text_of(const XmlElement *element) {
  char *text = xml_element_text(element);
  std::string value = text ? text : "";
  Sys_x_Free(text);
  return value;
}

DNode read_node(const XmlElement *node) {
  DNode out;
  for (const XmlElement *e = xml_element_first_child(node); e; e = xml_element_next(e)) {
    std::string value = text_of(e);
    if (named(e, "ip")) {
      out.ip = value.substr(0, 128);
    } else if (named(e, "port")) {
      out.port = str_to_int_default(value.c_str(), 0);
    } else if (named(e, "priority")) {
      out.priority = str_to_int_default(value.c_str(), 0);
    } else if (named(e, "username")) {
      out.username = value.substr(0, 128);
    } else if (named(e, "password")) {
      char *decoded = password_decode(value.c_str());
      out.password = decoded ? decoded : "";
      Sys_x_Free(decoded);
    } else if (named(e, "enable")) {
      out.enable = str_ncompare_nocase(value.c_str(), "true", 4) == 0;
    }
  }
  // The number is kept beside the text because dnode_list_find_text compares numbers; text that is
  // no address leaves 0xFFFFFFFF here.
  out.address = Sys_x_InetAddr(out.ip.c_str());
  return out;
}

}  // namespace

// Returns 0 when the file cannot be read and 1 when it does not parse, and both leave the current
// list in force. A file that parses under another root name gives an empty list and 0.
int dnode_list_load(const char *path) {
  char *text = file_read_all(path);
  if (!text) return 0;  // no node list: a node alone
  char *error = nullptr;
  XmlDoc *doc = xml_doc_parse(text, &error);
  Sys_x_Free(text);
  if (!doc) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 890, "Error in DNodes List file(%s): %s", path,
               error ? error : "");
    Sys_x_Free(error);
    return 1;
  }
  std::vector<DNode> nodes;
  const XmlElement *root = xml_doc_root(doc);
  if (root && named(root, "nodes")) {
    for (const XmlElement *e = xml_element_first_child(root); e; e = xml_element_next(e))
      if (named(e, "node")) nodes.push_back(read_node(e));
  }
  xml_doc_free(doc);
  std::lock_guard<std::mutex> guard(g_mutex);
  g_nodes.swap(nodes);
  return 0;
}

std::vector<DNode> dnode_list_nodes() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_nodes;
}

bool dnode_list_find_text(const char *ip, DNode *out) {
  uint32_t address = Sys_x_InetAddr(ip);
  // Entries with an unusable ip carry this same number, so without the early return "bad ip" would
  // match such an entry.
  if (address == 0xFFFFFFFFu) return false;
  std::lock_guard<std::mutex> guard(g_mutex);
  for (const DNode &node : g_nodes) {
    if (node.address != address) continue;
    *out = node;
    return true;
  }
  return false;
}

// Takes file order: neither priority nor enable is looked at.
bool dnode_list_first(DNode *out) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_nodes.empty()) return false;
  *out = g_nodes.front();
  return true;
}
