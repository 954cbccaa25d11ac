// Expansion of list recipients, the posting permissions of lists and the
// mail-loop check.
#include "transport/deliver/spool_msg_lists.h"

#include "core/addrbook.h"
#include "core/alias.h"
#include "core/group.h"
#include "core/organization.h"
#include "core/orguser_list.h"
#include "core/server_config.h"
#include "core/user.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "foundation/text/strarr.h"
#include "transport/spool/addr.h"
#include "transport/deliver/deliver.h"

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

struct SysFree {
  // Text takes over strings that come from the Sys_x allocator, so they go back through Sys_x_Free
  // and not through delete or free.
  void operator()(char *p) const { Sys_x_Free(p); }
};
using Text = std::unique_ptr<char, SysFree>;

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char holds for bytes above 127.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Cuts at any single character of seps and trims blanks from each word. Empty words are kept: "a;
// b;" gives "a", "b" and "", and an empty text gives one empty word. Callers must decide what an
// empty word means.
std::vector<std::string> split_any(const std::string &text, const char *seps) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The bound includes text.size() so that the word after a final separator is still produced;
  // after the last word pos becomes size + 1 and the loop ends.
  while (pos <= text.size()) {
    size_t end = text.find_first_of(seps, pos);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(pos, end - pos);
    size_t a = word.find_first_not_of(" \t");
    size_t b = word.find_last_not_of(" \t");
    out.push_back(a == std::string::npos ? std::string() : word.substr(a, b - a + 1));
    pos = end + 1;
  }
  return out;
}

// The new recipient list being built: each address once (any case).
struct Collector {
  std::vector<std::string> list;
  // Holds lower-cased keys, while list keeps the spelling and the order in which addresses first
  // arrived.
  std::set<std::string> taken;
  bool add(const std::string &address) {
    if (address.find('@') == std::string::npos) return false;
    if (!taken.insert(lower(address)).second) return false;
    list.push_back(address);
    return true;
  }
};

void add_joined(Collector *c, const std::string &joined, const char *seps) {
  for (const std::string &a : split_any(joined, seps))
    if (!a.empty()) c->add(a);
}

const char *xqz_sender(const SpoolMessage *m) {
  if (!m->xqz || m->xqz_field_count < 7) return nullptr;
  return m->xqz_fields[4];
}

// The loop-stop header carries address among its values.
bool header_holds(const SpoolMessage *m, const char *name, const char *address) {
  // Walks every header, since the same name may occur more than once. The str_compare functions
  // return 0 for equal, hence the negation.
  for (MsgHeader *h = m->headers; h; h = h->next)
    if (!str_compare_nocase(h->name, name) && str_find_nocase(h->value, address)) return true;
  return false;
}

}  // namespace

// The order of the checks matters: the loop header and a missing sender refuse first, so even a
// list open to all rejects those two. After that the entries can only grant, the first match wins,
// and reaching the end means refusal.
bool deliver_list_allowed(const char *list_user, const char *list_domain,
                          const SpoolMessage *m, const char *allowed_senders,
                          const char *member_word, const char *members,
                          const char *loop_header) {
  std::string self = std::string(list_user) + "@" + list_domain;
  if (loop_header && header_holds(m, loop_header, self.c_str())) return false;
  const char *sender = xqz_sender(m);
  if (!sender || !std::strchr(sender, '@')) return false;
  // No condition at all means an open list, but the sender check above has already run.
  if (!allowed_senders || !*allowed_senders) return true;
  const char *sender_domain = std::strchr(sender, '@') + 1;
  const char *seps = member_word && !std::strcmp(member_word, "group") ? ";" : ";,";
  for (const std::string &e : split_any(allowed_senders, seps)) {
    const char *w = e.c_str();
    // An empty entry counts the same as "all".
    if (e.empty() || !str_compare_nocase(w, "all")) return true;
    if (!str_compare_nocase(w, "domain")) {
      if (!str_compare_nocase(sender_domain, list_domain)) return true;
    } else if (!str_compare_nocase(w, "local")) {
      // "local" accepts two sources; "auth" below accepts these two and authenticated submission
      // as well, so it is the wider of the pair.
      if (m->source == SPOOL_SOURCE_LOCAL || m->source == SPOOL_SOURCE_WEBMAIL) return true;
    } else if (!str_compare_nocase(w, "auth")) {
      if (m->source == SPOOL_SOURCE_AUTH || m->source == SPOOL_SOURCE_WEBMAIL ||
          m->source == SPOOL_SOURCE_LOCAL)
        return true;
    } else if (member_word && !str_compare_nocase(w, member_word)) {
      for (const std::string &a : split_any(members ? members : "", ";,"))
        if (!a.empty() && !str_compare_nocase(a.c_str(), sender)) return true;
    } else if (!str_compare_nocase(w, "admin") && member_word &&
               !std::strcmp(member_word, "group")) {
      // For a group, "admin" means mail whose sender is the group's own address. For other lists
      // the word falls to the address comparison below, which it cannot match because a sender
      // contains "@".
      if (!str_compare_nocase(sender, self.c_str())) return true;
    } else if (!str_compare_nocase(w, sender)) {
      return true;
    }
  }
  return false;
}

// Adds wildcard member matching in front of deliver_list_allowed. The loop header and the sender
// are tested here as well, because a member match returns true without ever reaching that
// function.
bool deliver_group_allowed(const char *list_user, const char *list_domain,
                           const SpoolMessage *m, const GroupRecord *g) {
  std::string self = std::string(list_user) + "@" + list_domain;
  if (header_holds(m, "X-QZ-Group", self.c_str())) return false;
  const char *sender = xqz_sender(m);
  if (!sender || !std::strchr(sender, '@')) return false;
  // "group": the sender matches a member entry, user and domain each by a
  // case-insensitive wildcard match.
  if (g) {
    for (const std::string &e : split_any(g->receivecond, ";")) {
      // Only the entry "group" is handled in this loop; the other words are left to
      // deliver_list_allowed.
      if (str_compare_nocase(e.c_str(), "group")) continue;
      char user[ADDR_USER_SIZE], domain[ADDR_DOMAIN_SIZE];
      // A sender that cannot be split ends the member test only; the remaining conditions are
      // still tried below.
      if (addr_split(sender, user, domain) != 0) break;
      for (const GroupMember &mem : g->members)
        if (str_glob_match_nocase(user, mem.user.c_str()) &&
            str_glob_match_nocase(domain, mem.domain.c_str()))
          return true;
    }
  }
  // Members are passed as "" since they were compared above, so the "group" word grants nothing a
  // second time. A null group gives a null condition, which is an open list.
  return deliver_list_allowed(list_user, list_domain, m, g ? g->receivecond.c_str() : nullptr,
                              "group", "", "X-QZ-Group");
}

int spoolmsg_check_loop(const SpoolMessage *m) {
  // Both a missing configuration and a limit of zero or less fall back to 16.
  int limit = server_config() ? server_config()->smtp.max_mta_ops : 16;
  if (limit <= 0) limit = 16;
  int received = 0;
  for (MsgHeader *h = m->headers; h; h = h->next)
    if (!str_compare_nocase(h->name, "Received")) received++;
  // Strictly greater: with a limit of 16, a message with 16 such headers passes and one with 17
  // fails.
  if (received > limit) {
    err_set(ERR_MAIL_LOOP);
    return ERR_MAIL_LOOP;
  }
  return 0;
}

// Makes one pass over the present recipients and gathers the new list in a Collector; the message
// itself is changed only at the end. Members go straight into the Collector, so a member that is
// itself a list is added as a plain address and not expanded in this pass.
int spoolmsg_expand_lists(SpoolMessage *m) {
  if (m->source == SPOOL_SOURCE_ERRORMESSAGE) return 0;
  Text commit(spoolmsg_header_value(m, "X-QZ-CommitType"));
  if (commit && (!str_compare_nocase(commit.get(), "ErrorResponse") ||
                 !str_compare_nocase(commit.get(), "AlertMessage")))
    return 0;
  Collector c;
  bool changed = false;
  // Used in the log lines only, where a null would not do for "%s"; the permission checks read the
  // sender themselves.
  const char *from = xqz_sender(m) ? xqz_sender(m) : "";
  for (int i = 0; i < m->rcpt_count; i++) {
    std::string rcpt = m->rcpts[i];
    char user[ADDR_USER_SIZE], domain[ADDR_DOMAIN_SIZE];
    // Recipients that are malformed or already collected, for instance as a member of an earlier
    // list, are dropped here before any look-up. Setting changed makes the shorter list take
    // effect even if nothing was expanded.
    if (rcpt.find('@') == std::string::npos || addr_split(rcpt.c_str(), user, domain) != 0 ||
        c.taken.count(lower(rcpt))) {
      changed = true;
      continue;
    }
    AliasRecord alias;
    bool is_alias = alias_list_find_address(alias_list(), user, domain, &alias);
    // Aliases are examined before user accounts, so an address that is both is treated as the
    // alias.
    if (is_alias && alias.type == ALIAS_TYPE_DEPARTMENT) {
      changed = true;
      std::unique_ptr<UserInfo, void (*)(UserInfo *)> info(
          user_lookup(domain, user, USER_LOOKUP_LOCAL), user_info_free);
      OrgUnit unit;
      const char *id = alias.useraccount.c_str();
      // The alias address must also exist as a local user, otherwise the recipient is dropped.
      if (!info) continue;
      // The id is tried as an enterprise first and as a department second. If it is neither, the
      // recipient is dropped without a log line.
      if (organization_find_enterprise(organization(), id, &unit)) {
        std::string members =
            organization_members_by_enterprise(organization(), orguser_list(), id);
        if (deliver_list_allowed(user, domain, m, unit.receivecond.c_str(), "enterprise",
                                 members.c_str(), "X-QZ-Department")) {
          log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 107221,
                     "process mail(messageid:%s) for enterprise(name:%s from:%s to:%s)",
                     m->line3, unit.name.c_str(), from, rcpt.c_str());
          add_joined(&c, members, ",;");
        } else {
          log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 1072201,
                     "mail(messageid:%s) for enterprise(name:%s from:%s to:%s) not allowed",
                     m->line3, unit.name.c_str(), from, rcpt.c_str());
        }
      } else if (organization_find_department(organization(), id, &unit)) {
        std::string members =
            organization_members_by_department_id(organization(), orguser_list(), id);
        if (deliver_list_allowed(user, domain, m, unit.receivecond.c_str(), "department",
                                 members.c_str(), "X-QZ-Department")) {
          log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 10722,
                     "process mail(messageid:%s) for department(name:%s from:%s to:%s)",
                     m->line3, unit.name.c_str(), from, rcpt.c_str());
          add_joined(&c, members, ",;");
        } else {
          log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 107220,
                     "mail(messageid:%s) for department(name:%s from:%s to:%s) not allowed",
                     m->line3, unit.name.c_str(), from, rcpt.c_str());
        }
      }
      continue;
    }
    if (is_alias && alias.type == ALIAS_TYPE_ADDRESSBOOK) {
      changed = true;
      AddressFolder *folder = addrbook_find_folder(addrbook_public(), alias.useraccount.c_str());
      Text joined(folder ? addrbook_folder_addresses(folder) : nullptr);
      log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 107231,
                 "process mail(messageid:%s) for addressbook(from:%s to:%s folder:%s)", m->line3,
                 from, rcpt.c_str(), alias.useraccount.c_str());
      // A missing folder leaves joined null and adds nothing. Folder addresses are split at ";"
      // only, unlike the organisation members, which may also use ",".
      if (joined) add_joined(&c, joined.get(), ";");
      continue;
    }
    std::unique_ptr<UserInfo, void (*)(UserInfo *)> info(
        user_lookup(domain, user, USER_LOOKUP_LOCAL), user_info_free);
    if (info && user_type_code(info.get()) == 1) {
      std::unique_ptr<GroupRecord, void (*)(GroupRecord *)> g(group_lookup(user, domain),
                                                              group_free);
      // When no group record is found, control falls through to the end of the loop and the
      // address stays an ordinary recipient.
      if (g) {
        changed = true;
        if (!deliver_group_allowed(user, domain, m, g.get())) {
          log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 1431,
                     "not allowed to deliver mail(messageid:%s from:%s) for group user(%s@%s)",
                     m->line3, from, user, domain);
          continue;
        }
        for (const std::string &a : group_member_addresses(g.get())) c.add(a);
        continue;
      }
    }
    // Ordinary addresses are kept, including those that match no alias and no local user.
    c.add(rcpt);
  }
  if (!changed || c.list.empty()) return 0;

  // Replace the recipients: every one pending, no approval marks, gateway
  // suffixes split again.
  int n = static_cast<int>(c.list.size());
  StrArray rcpts = static_cast<StrArray>(Sys_x_Alloc(sizeof(char *) * (n + 1)));
  char **gateways = static_cast<char **>(Sys_x_Alloc(sizeof(char *) * (n + 1)));
  int *state = static_cast<int *>(Sys_x_Alloc(sizeof(int) * (n + 1)));
  int *approved = static_cast<int *>(Sys_x_Alloc(sizeof(int) * (n + 1)));
  char **approvers = static_cast<char **>(Sys_x_Alloc(sizeof(char *) * (n + 1)));
  // All five arrays are obtained before the message is touched, so running out of memory here
  // leaves its recipients as they were.
  if (!rcpts || !gateways || !state || !approved || !approvers) {
    Sys_x_Free(rcpts);
    Sys_x_Free(gateways);
    Sys_x_Free(state);
    Sys_x_Free(approved);
    Sys_x_Free(approvers);
    err_set(ERR_MEMORY);
    return ERR_MEMORY;
  }
  for (int i = 0; i < n; i++) {
    std::string a = c.list[i];
    size_t gw = a.find("@@");
    if (gw != std::string::npos) {
      gateways[i] = str_dup(a.c_str() + gw + 2);
      a.resize(gw);
    }
    rcpts[i] = str_dup(a.c_str());
  }
  strarr_free(m->rcpts);
  if (m->gateways) {
    // These loops need the old rcpt_count, which is why the count is replaced last.
    for (int i = 0; i < m->rcpt_count; i++) Sys_x_Free(m->gateways[i]);
    Sys_x_Free(m->gateways);
  }
  if (m->approvers) {
    for (int i = 0; i < m->rcpt_count; i++) Sys_x_Free(m->approvers[i]);
    Sys_x_Free(m->approvers);
  }
  Sys_x_Free(m->rcpt_state);
  Sys_x_Free(m->approved);
  m->rcpts = rcpts;
  m->gateways = gateways;
  m->rcpt_state = state;
  m->approved = approved;
  m->approvers = approvers;
  m->rcpt_count = n;
  return 0;
}

int addr_parse_display(const char *text, char *name, int name_size, char *address,
                       int address_size) {
  // Trims blanks, then cuts to size - 1 characters without reporting it. A null buffer or a size
  // below 1 is skipped, so a caller can ask for just one of the two parts.
  auto put = [](char *out, int size, std::string s) {
    if (!out || size < 1) return;
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t");
    s = a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    if (static_cast<int>(s.size()) >= size) s.resize(size - 1);
    std::memcpy(out, s.c_str(), s.size() + 1);
  };
  if (!text) return err_fail(ERR_BAD_TAG_ADDRESS);
  while (*text == ' ' || *text == '\t') text++;
  if (!*text) return err_fail(ERR_BAD_TAG_ADDRESS);
  const char *lt = std::strchr(text, '<');
  // Without "<" the whole text is the address and the name is set empty. No "@" is required here
  // or below.
  if (!lt) {
    put(name, name_size, "");
    put(address, address_size, text);
    return 0;
  }
  // The search starts at "<", so a ">" inside the name does no harm. The error returns come before
  // any put, so on failure both buffers keep their contents.
  const char *gt = std::strchr(lt, '>');
  if (!gt) return err_fail(ERR_BAD_TAG_ADDRESS);
  put(name, name_size, std::string(text, lt - text));
  put(address, address_size, std::string(lt + 1, gt - lt - 1));
  return 0;
}
