// What the files of the distribute module share: the node list, the node
// users, the queue of waiting files, the protocol's texts and the data
// transfer of both sides.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct Channel;

inline constexpr int DISTRIBUTE_END = -1000;
inline constexpr const char *DISTRIBUTE_BANNER = "[Corvane 4.3.0 Distribute Server]";

// Reply codes of the protocol ("%d %s").
inline constexpr int DIST_CODE_OK = 0;
inline constexpr int DIST_CODE_LOGIN = 1;
inline constexpr int DIST_CODE_FIELDS = 2;
inline constexpr int DIST_CODE_COMMAND = 3;
inline constexpr int DIST_CODE_EMPTY = 505;

// ---- Node list (dnode_list.cpp). ----
struct DNode {
  std::string ip;
  int port = 0;
  bool enable = false;
  int priority = 0;
  std::string username;
  std::string password;
  uint32_t address = 0xFFFFFFFFu;
};
// Reads the node list file; 0, or 1 after a parse error (logged, list kept).
int dnode_list_load(const char *path);
// A copy of the list in file order.
std::vector<DNode> dnode_list_nodes();
// The node of the dotted address; false when none.
bool dnode_list_find_text(const char *ip, DNode *out);
// The first node of the list; false when the list is empty.
bool dnode_list_first(DNode *out);

// ---- Node users (nodeusers.cpp). ----
// Rebuilds the local set from the store; true when it changed.
bool nodeusers_rebuild_local();
// The local set's XML when it must be sent (rebuilt first), "" otherwise;
// the changed flag is cleared.
std::string nodeusers_changed_xml();
// The next round sends again.
void nodeusers_mark_changed();
// The list of node ip read from the file at path; with save the file is
// kept as nodes/nodeusers_<ip>.xml. All of that node's earlier entries go.
// 0, or a negative code (old entries kept).
int nodeusers_load(const char *path, const char *ip, bool save);
// Loads every saved nodes/nodeusers_<ip>.xml.
void nodeusers_load_saved();
// The node address of a user of another node; "" when none.
std::string nodeusers_node_ip(const char *address);
// The names of domain's users hosted on other nodes that match pattern
// (wildcards, any case; null matches all), in name order.
std::vector<std::string> nodeusers_remote_names(const char *domain, const char *pattern);
// The XML text of a set of "user@domain" addresses.
std::string nodeusers_xml(const std::set<std::string> &addresses);

// ---- Waiting files (distribute_queue.cpp). ----
struct DistributeItem {
  std::string path;
  std::string node_ip;
  int attempts = 0;
  int64_t not_before_ms = 0;  // back-off
};
void distribute_queue_push(const DistributeItem &item);
// Takes the first item whose time has come, waiting up to seconds; false
// when none came.
bool distribute_queue_pop(DistributeItem *out, int seconds);
// Queues every file of spool/distribute.
void distribute_spool_scan();
std::string distribute_spool_dir();
// Wakes a waiting pop (stop).
void distribute_queue_wake();
size_t distribute_queue_size();

// ---- Data transfer (distribute_data.cpp). ----
// Reads dot-stuffed lines up to "." into a new file at path (synced). Lines
// longer than the read buffer arrive in pieces and are written whole; only
// real line starts are unstuffed. 0, or the error (the file is removed).
int distribute_receive_data(Channel *channel, int t, const char *path);
// Sends the file dot-stuffed with a final CRLF and ".". 0 or the error.
int distribute_send_data(Channel *channel, int t, const char *path);
// Sends text (XML) dot-stuffed with ".". 0 or the error.
int distribute_send_text(Channel *channel, int t, const std::string &text);

// ---- Client (distribute_client.cpp). ----
// Sends the list / the file to node over one connection. 0 on "0 OK".
int distribute_push_nodeusers(const DNode &node, const std::string &xml);
int distribute_send_mail(const DNode &node, const char *path);
