// The alias list: alias.xml and its lookups.
#include "core/alias.h"

#include "core/dir_text.h"
#include "core/published.h"
#include "core/server.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"

#include <atomic>
#include <unordered_map>

namespace {

using AliasTable = std::unordered_map<std::string, AliasRecord>;  // lower-case names

}  // namespace

// Declared only by name in the header, so users handle it through pointers and the table type
// stays private to this file.
struct AliasList : PublishedXml<AliasTable> {};

AliasList *alias_list() {
  static AliasList *list = new AliasList;  // lives until the process ends
  return list;
}

AliasList *alias_list_new() { return new AliasList; }
void alias_list_free(AliasList *list) { delete list; }

// The index in kNames is the returned code, so the order must match AliasType: "Subscribe" matches
// at index 1, ALIAS_TYPE_SUBSCRIBE.
int alias_type_code(const char *type_text) {
  static const char *const kNames[] = {"alias", "subscribe", "unsubscribe", "department",
                                       "addressbook"};
  if (!type_text) return ALIAS_TYPE_ALIAS;
  for (int i = 0; i < 5; ++i) {
    if (str_compare_nocase(type_text, kNames[i]) == 0) return i;
  }
  return ALIAS_TYPE_ALIAS;
}

// The lambda fills a fresh table from the parsed root, so lookups never see a half-read list.
bool alias_list_load(AliasList *list, const char *text, int delay) {
  auto fill = [](const XmlElement *root, AliasTable *next) {
    for (const XmlElement *e = xml_element_first_child(root); e; e = xml_element_next(e)) {
      // Matches the beginning of the name only, so an "aliasx" element is read as an entry too.
      if (!dir_text_name_begins(e, "alias")) continue;
      AliasRecord record;
      // Names are lowered here and again in alias_list_find; both sides must do it the same way,
      // or entries would not be found.
      record.name = dir_text_take_lower(xml_attribute_text(e, "name"));
      record.useraccount = dir_text_take_lower(xml_attribute_text(e, "useraccount"));
      char *type = xml_attribute_text(e, "type");
      record.type = alias_type_code(type);
      Sys_x_Free(type);
      if (record.name.empty()) continue;
      next->emplace(record.name, record);  // the first entry of a name wins
    }
  };
  return published_xml_load(list, text, delay, "alias", fill);
}

bool alias_list_find(AliasList *list, const char *name, AliasRecord *out) {
  if (!list || !name) return false;
  // The shared_ptr keeps this table alive during the lookup even if a load publishes another one
  // meanwhile. The record is copied out, so the caller does not depend on the table afterwards.
  std::shared_ptr<const AliasTable> table = list->current.get();
  if (!table) return false;
  auto it = table->find(dir_text_lower(name));
  if (it == table->end()) return false;
  if (out) *out = it->second;
  return true;
}

bool alias_list_find_address(AliasList *list, const char *user, const char *domain,
                             AliasRecord *out) {
  if (!user || !domain) return false;
  std::string address = std::string(user) + "@" + domain;
  // The limit covers the whole address including "@": 255 characters are looked up, 256 are
  // refused.
  if (address.size() > 255) return false;
  return alias_list_find(list, address.c_str(), out);
}

int alias_list_setup() {
  std::string path = std::string(server_root_dir()) + "conf/alias.xml";
  char *text = file_read_all(path.c_str());
  // A file that cannot be read gives null and is passed over without a log line; only a text that
  // fails to load is logged. Set-up goes on in both cases.
  if (text && !alias_list_load(alias_list(), text, 0))
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 9720, "Error in alias.xml file(%s)", path.c_str());
  Sys_x_Free(text);
  return 0;
}
