// The virtual-domain map: virtualdomains.xml and its lookups.
#include "core/vdomain.h"

#include "core/dir_text.h"
#include "core/published.h"
#include "core/server.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "foundation/text/xml.h"

#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

using VdomainTable = std::unordered_map<std::string, std::string>;  // lower case both

}  // namespace

// Readers take the table from current without load_mutex; the mutex orders the loads and guards
// path.
struct VirtualDomainMap {
  Published<VdomainTable> current;
  std::mutex load_mutex;
  std::string path;  // the file of the first load
};

VirtualDomainMap *vdomain_map() {
  static VirtualDomainMap *map = new VirtualDomainMap;  // lives until the process ends
  return map;
}

VirtualDomainMap *vdomain_map_new() { return new VirtualDomainMap; }
void vdomain_map_free(VirtualDomainMap *map) { delete map; }

int vdomain_map_load_text(VirtualDomainMap *map, const char *text, const char *name) {
  char *error = nullptr;
  XmlDoc *doc = xml_doc_parse(text ? text : "", &error);
  // On a parse error the function leaves before the map is touched, so the old entries stay in
  // force.
  if (!doc) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 890, "Error in virtualdomains.xml file(%s): %s",
               name ? name : "", error ? error : "");
    Sys_x_Free(error);
    return 1;
  }
  auto table = std::make_shared<VdomainTable>();
  const XmlElement *root = xml_doc_root(doc);
  // A root with another name is no error: the table stays empty and is still published, which
  // removes the old entries.
  if (root && dir_text_name_begins(root, "virtualdomains")) {
    for (const XmlElement *e = xml_element_first_child(root); e; e = xml_element_next(e)) {
      // Just the start of the name counts, so "domainx" is read as an entry too.
      if (!dir_text_name_begins(e, "domain")) continue;
      std::string virtual_name = dir_text_take_lower(xml_child_text(e, "virtualname"));
      std::string real_name = dir_text_take_lower(xml_child_text(e, "realname"));
      // An entry needs both names; half of one is skipped.
      if (virtual_name.empty() || real_name.empty()) continue;
      (*table)[virtual_name] = real_name;  // a later entry replaces an earlier one
    }
  }
  xml_doc_free(doc);
  // The lock is taken after parsing, so a slow parse does not hold up another load.
  std::lock_guard<std::mutex> guard(map->load_mutex);
  if (map->path.empty() && name) map->path = name;
  map->current.publish(std::move(table), 0);
  return 0;
}

int vdomain_map_load(VirtualDomainMap *map, const char *path) {
  char *text = file_read_all(path);
  if (!text) return 0;  // unreadable: the map stays as it is
  int rc = vdomain_map_load_text(map, text, path);
  Sys_x_Free(text);
  return rc;
}

char *vdomain_map_lookup(VirtualDomainMap *map, const char *name) {
  if (!map || !name) return nullptr;
  // The shared pointer keeps this table alive while it is searched, even if a load publishes a new
  // one meanwhile.
  std::shared_ptr<const VdomainTable> table = map->current.get();
  if (!table) return nullptr;
  auto it = table->find(dir_text_lower(name));
  if (it == table->end()) return nullptr;
  // The caller gets a copy because the table may be gone once the shared pointer is released.
  return str_dup(it->second.c_str());
}

bool vdomain_map_contains(VirtualDomainMap *map, const char *name) {
  // The look-up hands over a copy, so it has to be freed here even though just its presence
  // matters.
  char *real = vdomain_map_lookup(map, name);
  bool found = real != nullptr;
  Sys_x_Free(real);
  return found;
}

// Returns 0 even after a parse error, so a damaged file does not stop the set-up.
int vdomain_map_setup() {
  std::string path = std::string(server_root_dir()) + "conf/virtualdomains.xml";
  (void)vdomain_map_load(vdomain_map(), path.c_str());
  return 0;
}
