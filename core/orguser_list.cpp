// Department members: orguserlist.xml, both directions.
#include "core/orguser_list.h"

#include "core/dir_text.h"
#include "core/published.h"

#include <atomic>
#include <unordered_map>

namespace {

// A load fills two indexes from the same entries, one per lookup direction, and publishes them
// together, so a reader never sees one without the other. The lookups lower-case their argument to
// match the stored keys and return an empty string for a null list, a null argument or an unknown
// key. The department test builds on the account lookup.
struct OrgUserTables {
  std::unordered_map<std::string, std::string> by_path;     // lower-case path -> accounts
  std::unordered_map<std::string, std::string> by_account;  // lower-case account -> paths
};

void join_into(std::string *joined, const std::string &item) {
  if (!joined->empty()) *joined += ',';
  *joined += item;
}

}  // namespace

struct OrgUserList : PublishedXml<OrgUserTables> {};

OrgUserList *orguser_list() {
  static OrgUserList *list = new OrgUserList;  // lives until the process ends
  return list;
}

OrgUserList *orguser_list_new() { return new OrgUserList; }
void orguser_list_free(OrgUserList *list) { delete list; }

bool orguser_list_load(OrgUserList *list, const char *text, int delay) {
  auto fill = [](const XmlElement *root, OrgUserTables *next) {
    for (const XmlElement *e = xml_element_first_child(root); e; e = xml_element_next(e)) {
      if (!dir_text_name_begins(e, "orguser")) continue;
      std::string path = dir_text_take(xml_attribute_text(e, "departmentid"));
      std::string account = dir_text_take_lower(xml_attribute_text(e, "useraccount"));
      if (path.empty() || account.empty()) continue;
      // A repeated entry is appended again, not merged. Entries pairing /Sales with Ann and then
      // Bob give by_path["/sales"] = "ann,bob", while by_account["ann"] holds "/Sales" in its
      // original case.
      join_into(&next->by_path[dir_text_lower(path.c_str())], account);
      join_into(&next->by_account[account], path);
    }
  };
  return published_xml_load(list, text, delay, "orguserlist", fill);
}

bool orguser_list_loaded(OrgUserList *list) { return list && list->loaded; }

std::string orguser_list_members(OrgUserList *list, const char *path) {
  // The local shared_ptr keeps this version alive through the lookup, even if a load publishes
  // another meanwhile.
  std::shared_ptr<const OrgUserTables> tables = list ? list->current.get() : nullptr;
  if (!tables || !path) return std::string();
  auto it = tables->by_path.find(dir_text_lower(path));
  return it == tables->by_path.end() ? std::string() : it->second;
}

std::string orguser_list_departments(OrgUserList *list, const char *account) {
  std::shared_ptr<const OrgUserTables> tables = list ? list->current.get() : nullptr;
  if (!tables || !account) return std::string();
  auto it = tables->by_account.find(dir_text_lower(account));
  return it == tables->by_account.end() ? std::string() : it->second;
}

bool orguser_list_in_departments(OrgUserList *list, const char *account, const char *paths) {
  std::string mine = orguser_list_departments(list, account);
  if (mine.empty() || !paths) return false;
  std::vector<std::string> own = dir_text_split(mine, ',');
  for (const std::string &item : dir_text_split(paths, ',')) {
    if (item.empty()) continue;
    for (const std::string &path : own) {
      // Stored paths keep the case of the file, so the comparison must ignore it. Only whole paths
      // match: /sales does not cover /sales/east.
      if (str_compare_nocase(path.c_str(), item.c_str()) == 0) return true;
    }
  }
  return false;
}
