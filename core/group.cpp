// Mail groups: group.xml, the groupusers member file and member edits.
#include "core/group.h"

#include "core/authcenter.h"

#include "core/account.h"
#include "core/server_config.h"
#include "core/user.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/namedlock.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/pairlist.h"
#include "foundation/text/str.h"
#include "foundation/text/xml.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <set>

namespace {

struct SysFree {
  void operator()(char *p) const { Sys_x_Free(p); }
};
using Text = std::unique_ptr<char, SysFree>;

std::string text_of(const XmlElement *e) {
  Text t(xml_element_text(e));
  return t ? std::string(t.get()) : std::string();
}

// Splits "user@domain" at its one "@"; false when it does not split.
bool split_member(std::string line, GroupMember *out) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' ||
                           line.back() == '\t'))
    line.pop_back();
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  line.erase(0, start);
  size_t at = line.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= line.size()) return false;
  if (line.find('@', at + 1) != std::string::npos) return false;
  out->user = line.substr(0, at);
  out->domain = line.substr(at + 1);
  return true;
}


// The groupusers path of a group; false when the group has no home.
bool members_path(const char *group, const char *domain, std::string *out) {
  std::string home;
  if (user_home_path_by_name(domain, group, &home, true) != 0) return false;
  *out = home + "groupusers";
  return true;
}

// Holds the named lock of the member file (threads of this process) and
// the file lock of an open handle (other processes).
class MembersLock {
 public:
  explicit MembersLock(const std::string &path) : handle_(namedlock_lock(path.c_str(), 0)) {}
  ~MembersLock() {
    if (handle_) (void)namedlock_unlock(handle_, 0);
  }
  bool held() const { return handle_ != nullptr; }

 private:
  char *handle_;
};

}  // namespace

GroupRecord *group_parse_xml(const char *text, const char *domain, const char *group) {
  char *error = nullptr;
  XmlDoc *doc = xml_doc_parse(text ? text : "", &error);
  const XmlElement *root = doc ? xml_doc_root(doc) : nullptr;
  if (!root || str_ncompare_nocase(xml_element_name(root), "group", 5) != 0) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 504, "Error in group(%s@%s) file(%s): %s", group,
               domain, "group.xml", error ? error : "no group element");
    Sys_x_Free(error);
    xml_doc_free(doc);
    return nullptr;
  }
  Sys_x_Free(error);
  auto *g = new GroupRecord;
  g->address = std::string(group) + "@" + domain;
  for (const XmlElement *e = xml_element_first_child(root); e; e = xml_element_next(e)) {
    const char *n = xml_element_name(e);
    if (!str_compare_nocase(n, "users")) {
      std::string all = text_of(e);
      size_t pos = 0;
      while (pos <= all.size()) {
        size_t comma = all.find(',', pos);
        if (comma == std::string::npos) comma = all.size();
        GroupMember m;
        if (split_member(all.substr(pos, comma - pos), &m)) g->members.push_back(m);
        pos = comma + 1;
      }
    } else if (!str_compare_nocase(n, "receivecond")) {
      g->receivecond = text_of(e);
    } else if (!str_compare_nocase(n, "realname")) {
      g->realname = text_of(e);
    } else if (!str_compare_nocase(n, "remaincopy")) {
      g->remaincopy = xml_element_bool(e);
    } else if (!str_compare_nocase(n, "replacercpt")) {
      g->replacercpt = xml_element_bool(e);
    } else if (!str_compare_nocase(n, "needapprove")) {
      g->needapprove = xml_element_bool(e);
    } else if (!str_compare_nocase(n, "jointype")) {
      std::string t = text_of(e);
      g->jointype = !str_compare_nocase(t.c_str(), "FREEJOIN")      ? GROUP_JOIN_FREEJOIN
                    : !str_compare_nocase(t.c_str(), "ONLYALLOWED") ? GROUP_JOIN_ONLYALLOWED
                                                             : GROUP_JOIN_UNSET;
    }
  }
  xml_doc_free(doc);
  return g;
}

GroupRecord *group_lookup(const char *group, const char *domain) {
  if (!group || !domain) return nullptr;
  int auth = server_config() ? server_config()->general.user_auth_type : CONFIG_AUTH_DB;
  if (auth == CONFIG_AUTH_AUTHCENTER) {
    GroupRecord *g = authcenter_get_group(group, domain);
    if (g) group_load_members(group, domain, g);
    return g;
  }
  if (auth != CONFIG_AUTH_DB && auth != CONFIG_AUTH_LDAP_SIMPLE && auth != CONFIG_AUTH_AD)
    return nullptr;
  std::string home;
  if (user_home_path_by_name(domain, group, &home, true) != 0) return nullptr;
  Text text(file_read_all((home + "group.xml").c_str()));
  if (!text) return nullptr;
  GroupRecord *g = group_parse_xml(text.get(), domain, group);
  if (g) group_load_members(group, domain, g);
  return g;
}

void group_load_members(const char *group, const char *domain, GroupRecord *record) {
  std::string path;
  if (!record || !members_path(group, domain, &path)) return;
  MembersLock lock(path);
  BufFile *f = Sys_x_OpenRead(path.c_str());
  if (!f) return;
  (void)Sys_x_Lock(f, 2);
  std::vector<GroupMember> members;
  char line[256];
  while (Sys_x_ReadLine(f, line, sizeof line)) {
    GroupMember m;
    if (split_member(line, &m)) members.push_back(m);
  }
  Sys_x_Close(f);
  record->members.swap(members);
}

bool group_has_member(const char *user, const char *domain, const GroupRecord *record) {
  if (!user || !domain || !record) return false;
  for (const GroupMember &m : record->members)
    if (!str_compare_nocase(m.user.c_str(), user) && !str_compare_nocase(m.domain.c_str(), domain)) return true;
  return false;
}

int group_remove_member(GroupRecord *record, const char *group, const char *domain,
                        const char *user, const char *user_domain) {
  if (!record || !user || !user_domain) return err_fail(ERR_BAD_TAG_ADDRESS);
  std::string path;
  if (!members_path(group, domain, &path)) return err_fail(ERR_USER_NOT_FOUND, group);
  MembersLock lock(path);
  // The list is read again under the lock: a member appended since the
  // record was loaded must survive the rewrite.
  std::vector<GroupMember> current = record->members;
  if (BufFile *in = Sys_x_OpenRead(path.c_str())) {
    current.clear();
    char line[256];
    while (Sys_x_ReadLine(in, line, sizeof line)) {
      GroupMember m;
      if (split_member(line, &m)) current.push_back(m);
    }
    Sys_x_Close(in);
  }
  std::vector<GroupMember> rest;
  for (const GroupMember &m : current)
    if (str_compare_nocase(m.user.c_str(), user) || str_compare_nocase(m.domain.c_str(), user_domain))
      rest.push_back(m);
  record->members = rest;
  if (rest.empty()) {
    if (Sys_x_FileExists(path.c_str())) return Sys_x_DeleteFile(path.c_str());
    return 0;
  }
  // A new file renamed over the old one: a reader sees the old or the new
  // member list, never a half-written one.
  std::string temp = path + ".new";
  BufFile *f = Sys_x_OpenWrite(temp.c_str(), 0, 1);
  if (!f) return err_fail(ERR_FILE_CREATE, temp.c_str());
  for (const GroupMember &m : rest) Sys_x_Printf(f, "%s@%s\r\n", m.user.c_str(), m.domain.c_str());
  int rc = Sys_x_Flush(f);
  Sys_x_Close(f);
  if (rc == 0) rc = Sys_x_MoveFile(temp.c_str(), path.c_str());
  if (rc != 0) (void)Sys_x_DeleteFile(temp.c_str());
  return rc;
}

int group_append_member_line(const char *group, const char *domain, const char *line) {
  GroupMember m;
  if (!line || std::strpbrk(line, "\r\n") || !split_member(line, &m))
    return err_fail(ERR_BAD_TAG_ADDRESS, line);
  std::string path;
  if (!members_path(group, domain, &path)) return err_fail(ERR_USER_NOT_FOUND, group);
  MembersLock lock(path);
  BufFile *f = Sys_x_OpenWrite(path.c_str(), 1, 0);
  if (!f) return err_fail(ERR_FILE_OPEN, path.c_str());
  (void)Sys_x_Lock(f, 1);
  Sys_x_Printf(f, "%s\r\n", line);
  int rc = Sys_x_Flush(f);
  Sys_x_Close(f);
  return rc;
}

int group_append_member(const char *group, const char *domain, const char *line) {
  int auth = server_config() ? server_config()->general.user_auth_type : CONFIG_AUTH_DB;
  if (auth != CONFIG_AUTH_DB && auth != CONFIG_AUTH_AUTHCENTER) return 0;
  return group_append_member_line(group, domain, line);
}

std::vector<std::string> group_member_addresses(const GroupRecord *record) {
  std::vector<std::string> out;
  if (!record) return out;
  std::set<std::string> taken;
  auto add = [&](std::string address) {
    std::string key = address;
    for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!str_compare_nocase(address.c_str(), record->address.c_str())) return;
    if (taken.insert(key).second) out.push_back(std::move(address));
  };
  for (const GroupMember &m : record->members) {
    std::vector<std::string> domains;
    if (m.domain.find('*') != std::string::npos)
      domains = account_match_user_names(m.domain.c_str());
    else
      domains.push_back(m.domain);
    for (const std::string &d : domains) {
      if (m.user.find('*') == std::string::npos) {
        add(m.user + "@" + d);
        continue;
      }
      PairList *users = account_list_domain_users(d.c_str(), m.user.c_str());
      for (PairList *p = users; p; p = p->next) add(std::string(p->name) + "@" + p->value);
      pairlist_free(users);
    }
  }
  return out;
}

void group_free(GroupRecord *record) { delete record; }
