// pop3agent.xml, the UIDL bookkeeping and the moveto look-up of the POP3
// agent (pop3agent.h).
#include "access/pop3agent/pop3agent.h"

#include <memory>
#include <unordered_set>

#include "core/user.h"
#include "core/user_folders.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/password.h"
#include "foundation/text/str.h"
#include "foundation/text/xml.h"

namespace {

struct SysFree {
  void operator()(void *p) const { Sys_x_Free(p); }
};
using Text = std::unique_ptr<char, SysFree>;

bool name_begins(const XmlElement *e, const char *prefix) {
  return str_starts_with_nocase(xml_element_name(e), prefix);
}

std::string text_of(const XmlElement *e) {
  Text t(xml_element_text(e));
  return t ? t.get() : "";
}

Pop3AgentAccount account_of(const XmlElement *element) {
  Pop3AgentAccount a;
  for (const XmlElement *c = xml_element_first_child(element); c; c = xml_element_next(c)) {
    if (name_begins(c, "server")) {
      a.server = text_of(c);
    } else if (name_begins(c, "username")) {
      a.username = text_of(c);
    } else if (name_begins(c, "password")) {
      Text plain(password_decode(text_of(c).c_str()));
      a.password = plain ? plain.get() : "";
    } else if (name_begins(c, "port")) {
      int port = xml_element_int(c);
      a.port = port > 0 && port <= 65535 ? uint32_t(port) : 110;
    } else if (name_begins(c, "removemessage")) {
      a.removemessage = xml_element_bool(c);
    } else if (name_begins(c, "moveto")) {
      a.moveto = text_of(c);
    } else if (name_begins(c, "ssl")) {
      a.ssl = xml_element_bool(c);
    }
  }
  return a;
}

}  // namespace

std::vector<Pop3AgentAccount> pop3agent_parse_config(const char *text, const char *user,
                                                      const char *domain, const char *name) {
  std::vector<Pop3AgentAccount> out;
  char *error = nullptr;
  XmlDoc *doc = xml_doc_parse(text ? text : "", &error);
  if (!doc) {
    log_module(LOG_MOD_POP3AGENT, 0, LOG_ERROR, 1025, "Error in pop3 agent(%s@%s) file(%s): %s\n",
               user, domain, name, error ? error : "");
    Sys_x_Free(error);
    return out;
  }
  const XmlElement *root = xml_doc_root(doc);
  if (root && name_begins(root, "pop3agent")) {
    for (const XmlElement *e = xml_element_first_child(root); e; e = xml_element_next(e)) {
      if (!name_begins(e, "account")) continue;
      Pop3AgentAccount a = account_of(e);
      if (!a.server.empty() && !a.username.empty()) out.push_back(std::move(a));
    }
  }
  xml_doc_free(doc);
  return out;
}

std::vector<Pop3AgentAccount> pop3agent_load_config(const char *domain, const char *user) {
  std::string home;
  if (user_home_path_by_name(domain, user, &home, true) != 0) {
    err_clear();
    return {};
  }
  std::string path = home + "pop3agent.xml";
  if (!Sys_x_FileExists(path.c_str())) return {};
  Text text(file_read_all(path.c_str()));
  if (!text) {
    err_clear();
    return {};
  }
  return pop3agent_parse_config(text.get(), user, domain, path.c_str());
}

bool pop3agent_parse_uidl_line(const char *line, uint32_t *number, std::string *uid) {
  const char *p = line;
  uint64_t n = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + uint64_t(*p - '0');
    if (n > 0xFFFFFFFFu) return false;
    ++p;
    ++digits;
  }
  if (!digits || n == 0 || (*p != ' ' && *p != '\t')) return false;
  while (*p == ' ' || *p == '\t') ++p;
  const char *end = p;
  while (*end && *end != '\r' && *end != '\n' && *end != ' ' && *end != '\t') ++end;
  if (end == p) return false;
  *number = uint32_t(n);
  uid->assign(p, size_t(end - p));
  return true;
}

bool pop3agent_new_messages(const std::string &seen, const std::string &listing,
                            std::vector<Pop3AgentNew> *out, int *skipped) {
  out->clear();
  if (skipped) *skipped = 0;
  auto for_lines = [](const std::string &text, auto fn) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      if (!fn(line)) return false;
    }
    return true;
  };
  std::unordered_set<std::string> known;
  bool seen_ok = for_lines(seen, [&](const std::string &line) {
    uint32_t n;
    std::string uid;
    if (!pop3agent_parse_uidl_line(line.c_str(), &n, &uid)) return false;
    known.insert(uid);
    return true;
  });
  if (!seen_ok) return false;
  for_lines(listing, [&](const std::string &line) {
    uint32_t n;
    std::string uid;
    if (!pop3agent_parse_uidl_line(line.c_str(), &n, &uid)) {
      log_module(LOG_MOD_POP3AGENT, 0, LOG_ERROR, 1026, "skip bad UIDL line(%s)", line.c_str());
      if (skipped) ++*skipped;
      return true;
    }
    if (!known.count(uid)) out->push_back({uid, n});
    return true;
  });
  return true;
}

std::string pop3agent_uid_file_name(const std::string &username, const std::string &server) {
  std::string name = username + "@" + server;
  for (char &c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  if (!name.empty() && name[0] == '.') name[0] = '_';
  return name + ".lastpop3.uid";
}

std::string pop3agent_find_moveto(const char *domain, const char *user, const char *key) {
  if (!domain || !user || !key) return "";
  for (const Pop3AgentAccount &a : pop3agent_load_config(domain, user)) {
    std::string name = a.username + "@" + a.server;
    if (str_compare_nocase(name.c_str(), key) != 0) continue;
    // The remote account's word is not a path: only a folder the user
    // has in folder.xml is taken.
    std::string home;
    if (a.moveto.empty() || user_home_path_by_name(domain, user, &home, true) != 0) break;
    std::string folder = user_folders_find(home, a.moveto);
    if (folder.empty())
      log_module(LOG_MOD_POP3AGENT, 0, LOG_ERROR, 1035,
                 "moveto(%s) of pop3agent(%s) is no folder of UserAccount(%s@%s): inbox",
                 a.moveto.c_str(), key, user, domain);
    return folder;
  }
  err_clear();
  return "";
}
