// The links between the nodes of one installation. Each node tells the
// others which users it hosts (its node-user list) and forwards mail for a
// user hosted elsewhere to that node over the distribute protocol.
//
// The peers come from <root>nodes/nodes.xml. Mail for a user of another node
// waits as a file in <root>spool/distribute named "<name>_<node ip>" until
// that node has taken it: the file is synced before the delivery thread
// deletes its spool file, and deleted only after the node answered "0 OK",
// which it does only once its own spool holds the mail durably.
#pragma once

#include <string>

struct PairList;
struct SpoolMessage;
struct UserNodeHit;

// Start-up step (distribute queue): loads the node list and the saved
// node-user lists, builds the local user set and queues the files waiting in
// spool/distribute. 0; a node list that does not parse is logged and leaves
// the list empty.
int distribute_setup();
// "Starting Distribute Server module": with DISTRIBUTE_SERVER_ENABLE the
// listener on DISTRIBUTE_PORT; 0, or the error when it cannot listen.
[[nodiscard]] int distribute_server_start();
void distribute_server_stop();
// "Starting Distribute Client module": with DISTRIBUTE_CLIENT_ENABLE the
// pusher of the local user list and the forwarder of waiting mail. 0 or
// ERR_BEGIN_THREAD.
[[nodiscard]] int distribute_client_start();
void distribute_client_stop();

// User lookup's question: is user@domain hosted on another node. True with
// *out filled (node_name: the node's address).
bool distribute_node_user_find(const char *domain, const char *user, UserNodeHit *out);
// The expansion of "*" members: domain's users hosted on other nodes whose
// names match pattern, as (user, domain) nodes (pairlist_free); null when
// none.
PairList *distribute_node_users_list(const char *domain, const char *pattern);
// Delivery's hand-over: when rcpt is a user of another node, a copy of the
// message for rcpt alone is written (synced) into spool/distribute and
// queued for that node. 1 queued, 0 not a user of another node, or a
// negative code when the copy could not be made (the recipient stays
// pending).
int distribute_enqueue_for_recipient(SpoolMessage *message, const char *rcpt);
// A remote recipient whose send failed, for the first node of the list
// (DISTRIBUTE_SENDMAILBYNODES): the same copy, queued for that node. 1
// queued, 0 when the list is empty or its first node is disabled, or a
// negative code when the copy could not be made.
int distribute_enqueue_first_node(SpoolMessage *message, const char *rcpt);
