// The node users (`g_node_users`): the users hosted here (the local set,
// sent to the other nodes whenever it changes) and the users the other
// nodes announced, each with the address of its node.
//
// A list received from a node replaces every entry of that node, so a user
// deleted there or moved to another node stops routing to it.
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "admin/distribute/distribute_private.h"
#include "core/domain.h"
#include "core/server.h"
#include "core/store.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/ipnet.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/text/str.h"
#include "foundation/text/xml.h"

namespace {

// Keeps two address tables under one mutex and turns them into and out of the XML lists that nodes
// exchange. Outgoing, a scan of the store's directories is compared with g_local, and a difference
// raises g_changed, which lets nodeusers_changed_xml hand out the list once. Incoming,
// nodeusers_load replaces a node's entries in g_remote and can keep the file for
// nodeusers_load_saved to read again. The lookups rely on addresses being stored in lower case.
std::mutex g_mutex;
std::set<std::string> g_local;
std::map<std::string, std::string> g_remote;  // address -> node ip
bool g_changed = true;

std::string lower(std::string text) {
  for (char &c : text) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return text;
}

std::string text_of(const XmlElement *element, const char *name) {
  char *text = xml_child_text(element, name);
  std::string value = text ? text : "";
  Sys_x_Free(text);
  return value;
}

std::string nodes_dir() { return std::string(server_root_dir()) + "nodes/"; }

std::string saved_path(const std::string &ip) { return nodes_dir() + "nodeusers_" + ip + ".xml"; }

// A user is a directory below the domain's directory in one of the store roots. The set folds a
// user found under several roots into one address.
std::set<std::string> scan_store() {
  std::set<std::string> users;
  std::vector<StoreRoot> roots = store_roots();
  for (const std::string &domain : domain_table_names(domain_table())) {
    if (str_compare_nocase(domain.c_str(), "root") == 0) continue;
    for (const StoreRoot &root : roots) {
      std::string dir = root.dir + lower(domain);
      char name[SYS_MAX_PATH];
      FindRecord *find = Sys_x_FindFirst(dir.c_str(), name, sizeof name);
      for (bool more = find != nullptr; more; more = Sys_x_FindNext(find, name, sizeof name) == 1) {
        if (!Sys_x_FindIsDir(find) || !strcmp(name, ".") || !strcmp(name, "..")) continue;
        users.insert(lower(std::string(name) + "@" + domain));
      }
      if (find) Sys_x_FindClose(find);
    }
  }
  return users;
}

}  // namespace

// Scans before taking the mutex, so lookups are not held up by disk reads. True means the set
// differed and the change flag is now raised.
bool nodeusers_rebuild_local() {
  std::set<std::string> users = scan_store();
  std::lock_guard<std::mutex> guard(g_mutex);
  if (users == g_local) return false;
  g_local.swap(users);
  g_changed = true;
  return true;
}

std::string nodeusers_xml(const std::set<std::string> &addresses) {
  std::string xml = "<nodeusers>\r\n";
  for (const std::string &address : addresses) {
    size_t at = address.rfind('@');
    if (at == std::string::npos) continue;
    char *user = xml_escape(address.substr(0, at).c_str());
    char *domain = xml_escape(address.substr(at + 1).c_str());
    if (user && domain)
      xml += std::string("<user>\r\n<username>") + user + "</username>\r\n<domain>" + domain +
             "</domain>\r\n</user>\r\n";
    Sys_x_Free(user);
    Sys_x_Free(domain);
  }
  return xml + "</nodeusers>\r\n";
}

std::string nodeusers_changed_xml() {
  bool changed;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    changed = g_changed;
  }
  // nodeusers_rebuild_local locks g_mutex itself and the mutex is not recursive, so the flag is
  // read in a block of its own and the lock dropped before this call.
  if (!changed) nodeusers_rebuild_local();
  std::lock_guard<std::mutex> guard(g_mutex);
  if (!g_changed) return std::string();
  // Clearing the flag and reading g_local happen under one lock, so a change made afterwards
  // raises the flag again and is not lost.
  g_changed = false;
  return nodeusers_xml(g_local);
}

void nodeusers_mark_changed() {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_changed = true;
}

int nodeusers_load(const char *path, const char *ip, bool save) {
  // The ip becomes part of a file name in saved_path, so anything but a dotted quad is turned away
  // before the file is read.
  if (!ip_is_dotted_quad(ip)) return err_fail(ERR_BAD_ADDRESS, ip);
  char *text = file_read_all(path);
  if (!text) return err_fail(ERR_FILE_OPEN, path);
  char *error = nullptr;
  XmlDoc *doc = xml_doc_parse(text, &error);
  Sys_x_Free(text);
  const XmlElement *root = doc ? xml_doc_root(doc) : nullptr;
  if (!root || str_ncompare_nocase(xml_element_name(root), "nodeusers", 9) != 0) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 890, "Error in nodeusers.xml file(%s): %s", path,
               error ? error : "no nodeusers element");
    Sys_x_Free(error);
    xml_doc_free(doc);
    return err_fail(ERR_FILE_STRUCTURE, path);
  }
  std::set<std::string> users;
  for (const XmlElement *e = xml_element_first_child(root); e; e = xml_element_next(e)) {
    if (!xml_element_is(e, "user")) continue;
    std::string user = text_of(e, "username"), domain = text_of(e, "domain");
    if (user.empty() || domain.empty()) continue;
    users.insert(lower(user + "@" + domain));
  }
  xml_doc_free(doc);
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    // Entries are matched on the node, not the address: a user that a later list gave to another
    // node stays there when its former node sends a list without it.
    for (auto it = g_remote.begin(); it != g_remote.end();)
      it = it->second == ip ? g_remote.erase(it) : std::next(it);
    // An address already held for another node is taken over, so the list loaded last decides.
    for (const std::string &address : users) g_remote[address] = ip;
  }
  if (save) {
    std::string dir = nodes_dir();
    if (!Sys_x_IsDir(dir.c_str())) (void)Sys_x_MakeDir(dir.c_str());
    std::string target = saved_path(ip);
    // The received file was synced; the rename replaces the old list whole.
    if (Sys_x_MoveFile(path, target.c_str()) != 0) return err_get();
    (void)Sys_x_SyncDir(dir.c_str());
  }
  return 0;
}

// Needs the node list loaded first, since the file names come from its ips. Passing false for save
// leaves the files where they are, and a file that fails to load does not stop the others.
void nodeusers_load_saved() {
  for (const DNode &node : dnode_list_nodes()) {
    std::string path = saved_path(node.ip);
    if (Sys_x_FileExists(path.c_str())) (void)nodeusers_load(path.c_str(), node.ip.c_str(), false);
  }
}

std::string nodeusers_node_ip(const char *address) {
  std::lock_guard<std::mutex> guard(g_mutex);
  auto it = g_remote.find(lower(address ? address : ""));
  return it == g_remote.end() ? std::string() : it->second;
}

std::vector<std::string> nodeusers_remote_names(const char *domain, const char *pattern) {
  std::vector<std::string> names;
  if (str_is_empty(domain)) return names;
  std::string suffix = "@" + lower(domain);
  std::lock_guard<std::mutex> guard(g_mutex);
  for (const auto &[address, ip] : g_remote) {
    if (address.size() <= suffix.size() ||
        address.compare(address.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string name = address.substr(0, address.size() - suffix.size());
    if (!pattern || str_glob_match_nocase(name.c_str(), pattern)) names.push_back(name);
  }
  return names;
}
