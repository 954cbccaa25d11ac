// Fuzz target of the directory readers: account.xml and module.xml texts,
// and the domains, alias, organisation and department-member files. Any
// input must parse or fail cleanly; a record that comes out must hold the
// texts every caller relies on.
#include "core/account.h"
#include "core/alias.h"
#include "core/domain.h"
#include "core/organization.h"
#include "core/orguser_list.h"
#include "core/user.h"
#include "core/vdomain.h"
#include "foundation/text/pairlist.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  UserInfo *user = account_parse_xml(text.c_str(), "a.test", "bob");
  if (user) {
    if (!user->username || !user->realname || !user->password || !user->usertype) abort();
    account_parse_module_xml(user, text.c_str(), "fuzz");
    if (!user->bindnetwork) abort();
    (void)user_bindnetwork_allows(user, 0x0100007Fu);
    (void)user_check_password(user, user->password, "x");
    user_info_free(user);
  }
  PairList *list = account_parse_user_list(text.c_str());
  pairlist_free(list);

  DomainTable *table = domain_table_new();
  if (domain_table_load_xml(table, text.c_str(), 0) &&
      (!domain_table_default(table) || !domain_table_find(table, "root")))
    abort();
  domain_table_free(table);

  AliasList *aliases = alias_list_new();
  (void)alias_list_load(aliases, text.c_str(), 0);
  alias_list_free(aliases);

  VirtualDomainMap *map = vdomain_map_new();
  (void)vdomain_map_load_text(map, text.c_str(), "fuzz");
  vdomain_map_free(map);

  Organization *org = organization_new();
  OrgUserList *users = orguser_list_new();
  if (organization_load(org, text.c_str(), 0) && orguser_list_load(users, text.c_str(), 0))
    (void)organization_members_by_enterprise(org, users, "e");
  organization_free(org);
  orguser_list_free(users);
  return 0;
}
