// The organisation: organization.xml (enterprises and nested departments)
// and the member texts of departments and enterprises.
#include "core/organization.h"

#include "core/dir_text.h"
#include "core/orguser_list.h"
#include "core/published.h"
#include "core/server.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace {

// Children are held by pointer, so a node keeps its address when the vector around it grows. The
// path index depends on that.
struct OrgNode {
  OrgUnit unit;
  std::vector<std::unique_ptr<OrgNode>> children;  // departments
};

// by_path points into the nodes that enterprises owns, so its pointers are good only as long as
// the tree. It holds departments and no enterprises.
struct OrgTree {
  std::vector<std::unique_ptr<OrgNode>> enterprises;          // file order
  std::unordered_map<std::string, const OrgNode *> by_path;   // lower-case department paths
};

// The path is built from ids, not names: parent "/e1" and id "sales" give "/e1/sales". An
// enterprise passes an empty parent path and becomes "/e1".
OrgUnit read_unit(const XmlElement *element, const std::string &parent_path) {
  OrgUnit unit;
  unit.id = dir_text_take(xml_attribute_text(element, "id"));
  unit.name = dir_text_take(xml_attribute_text(element, "name"));
  unit.desc = dir_text_take(xml_attribute_text(element, "desc"));
  unit.receivecond = dir_text_take(xml_child_text(element, "receivecond"));
  unit.path = parent_path + "/" + unit.id;
  return unit;
}

void read_departments(const XmlElement *parent, OrgNode *node, OrgTree *tree, int depth) {
  // Nesting deeper than this is not an organisation but a hostile file.
  if (depth > 64) return;
  for (const XmlElement *e = xml_element_first_child(parent); e; e = xml_element_next(e)) {
    if (!dir_text_name_begins(e, "department")) continue;
    auto child = std::make_unique<OrgNode>();
    child->unit = read_unit(e, node->unit.path);
    // Indexed before the move below, which hands over ownership but leaves the node in place. A
    // later department with the same path is missing from the index, yet still becomes a child and
    // is seen when members are gathered.
    tree->by_path.emplace(dir_text_lower(child->unit.path.c_str()), child.get());  // first wins
    read_departments(e, child.get(), tree, depth + 1);
    node->children.push_back(std::move(child));
  }
}

// Own members (an enterprise has none of its own), then each
// sub-department's non-empty member text.
std::string department_members(const OrgNode *node, OrgUserList *users, bool own = true) {
  std::string members = own ? orguser_list_members(users, node->unit.path.c_str()) : "";
  for (const auto &child : node->children) {
    std::string more = department_members(child.get(), users);
    // Skipping empty texts, and adding the comma only after something was written, avoids leading,
    // trailing or doubled commas.
    if (more.empty()) continue;
    if (!members.empty()) members += ',';
    members += more;
  }
  return members;
}

}  // namespace

struct Organization : PublishedXml<OrgTree> {};

// Created on the first call; C++ makes this initialisation happen once even when threads race for
// it.
Organization *organization() {
  static Organization *org = new Organization;  // lives until the process ends
  return org;
}

Organization *organization_new() { return new Organization; }
void organization_free(Organization *org) { delete org; }

bool organization_load(Organization *org, const char *text, int delay) {
  auto fill = [](const XmlElement *root, OrgTree *next) {
    for (const XmlElement *e = xml_element_first_child(root); e; e = xml_element_next(e)) {
      if (!dir_text_name_begins(e, "enterprise")) continue;
      auto enterprise = std::make_unique<OrgNode>();
      enterprise->unit = read_unit(e, "");
      // The enterprise is the parent here but is not indexed itself, so a department look-up of
      // "/e1" finds nothing.
      read_departments(e, enterprise.get(), next, 0);
      next->enterprises.push_back(std::move(enterprise));
    }
  };
  return published_xml_load(org, text, delay, "organization", fill);
}

namespace {

// Searches in file order by name, so of two enterprises with the same name the first is found.
const OrgNode *find_enterprise(const OrgTree &tree, const char *name) {
  for (const auto &enterprise : tree.enterprises) {
    if (str_compare_nocase(enterprise->unit.name.c_str(), name) == 0) return enterprise.get();
  }
  return nullptr;
}

const OrgNode *find_department(const OrgTree &tree, const char *path) {
  // The index keys are lower-case, so the path has to be folded the same way.
  auto it = tree.by_path.find(dir_text_lower(path));
  return it == tree.by_path.end() ? nullptr : it->second;
}

}  // namespace

bool organization_find_enterprise(Organization *org, const char *name, OrgUnit *out) {
  // Holding the shared pointer keeps this tree alive until the return, even if a load publishes
  // another one meanwhile.
  std::shared_ptr<const OrgTree> tree = org && name ? org->current.get() : nullptr;
  const OrgNode *node = tree ? find_enterprise(*tree, name) : nullptr;
  // Copied out because node dies with the tree. A null out turns the call into a mere test for
  // existence.
  if (node && out) *out = node->unit;
  return node != nullptr;
}

bool organization_find_department(Organization *org, const char *path, OrgUnit *out) {
  std::shared_ptr<const OrgTree> tree = org && path ? org->current.get() : nullptr;
  const OrgNode *node = tree ? find_department(*tree, path) : nullptr;
  if (node && out) *out = node->unit;
  return node != nullptr;
}

std::string organization_members_by_department_id(Organization *org, OrgUserList *users,
                                                  const char *path) {
  // The tree is held through the whole recursion, since department_members follows raw pointers
  // into it.
  std::shared_ptr<const OrgTree> tree = org && path ? org->current.get() : nullptr;
  const OrgNode *node = tree ? find_department(*tree, path) : nullptr;
  return node ? department_members(node, users) : std::string();
}

std::string organization_members_by_enterprise(Organization *org, OrgUserList *users,
                                               const char *name) {
  std::shared_ptr<const OrgTree> tree = org && name ? org->current.get() : nullptr;
  const OrgNode *node = tree ? find_enterprise(*tree, name) : nullptr;
  // Passing false leaves out accounts filed directly under the enterprise's own path.
  return node ? department_members(node, users, false) : std::string();
}

// The two files are independent: a missing one is passed over silently, a bad one is logged, and
// neither stops the other from loading.
int organization_setup() {
  std::string conf = std::string(server_root_dir()) + "conf/";
  if (char *text = file_read_all((conf + "organization.xml").c_str())) {
    if (!organization_load(organization(), text, 0))
      log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 9720, "Error in organization.xml file");
    Sys_x_Free(text);
  }
  if (char *text = file_read_all((conf + "orguserlist.xml").c_str())) {
    if (!orguser_list_load(orguser_list(), text, 0))
      log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 9720, "Error in orguserlist.xml file");
    Sys_x_Free(text);
  }
  return 0;
}
