// What the files of the XMPP service share: the session record, the roster,
// the reply texts, and the functions of the session table, the stanza
// handlers and the roster.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/sys/sys_x_sock.h"
#include "xmpp/stream/xstream.h"

struct UserInfo;
struct AddressBook;

// Every reply text of the service, once.
namespace c2s_reply {
inline constexpr const char *kStreamHeader =
    "<?xml version='1.0'?><stream:stream to=\"%s\" id=\"%s\" xmlns=\"jabber:client\" "
    "xmlns:stream=\"http://etherx.jabber.org/streams\">";
inline constexpr const char *kError =
    "<error type='%s'><%s xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>";
inline constexpr const char *kIqErrorOpen = "<iq type='error'%s>";
inline constexpr const char *kIqResult = "<iq type='result'%s />";
inline constexpr const char *kAuthFields =
    "<iq type='result'%s><query xmlns='jabber:iq:auth'><username>%s</username><password/>"
    "<digest/><resource/></query></iq>";
inline constexpr const char *kVcard =
    "<iq%s type='result'%s><vCard xmlns='vcard-temp'><FN>%s</FN></vCard></iq>";
inline constexpr const char *kRosterOpen =
    "<iq type='result'%s from='%s'><query xmlns='jabber:iq:roster'>";
inline constexpr const char *kRosterEmpty =
    "<iq type='result'%s from='%s'><query xmlns='jabber:iq:roster' /></iq>";
inline constexpr const char *kRosterItem = "<item jid='%s' name='%s' subscription='%s'>";
inline constexpr const char *kDiscoItems =
    "<iq type='result'%s><query xmlns='http://jabber.org/protocol/disco#items'/></iq>";
inline constexpr const char *kDiscoInfo =
    "<iq type='result'%s from='%s'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>";
inline constexpr const char *kPrivate =
    "<iq type='result'%s><error type='modify' code='406'><not-acceptable "
    "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
inline constexpr const char *kMessageOpen = "<message from='%s' to='%s'%s >";
inline constexpr const char *kHeadlineOpen = "<message from='%s' to='%s' type='headline' >";
inline constexpr const char *kPresenceToSelf =
    "<presence  from='%s' to='%s'><status>available</status></presence>";
inline constexpr const char *kPresenceToContact =
    "<presence  to='%s' from='%s'><status>available</status></presence>";
inline constexpr const char *kPresenceAlone = "<presence%s />";
inline constexpr const char *kKeepAlive = " ";
inline constexpr const char *kStreamEnd = "</stream:stream>";
}  // namespace c2s_reply

inline constexpr const char *XNS_IQ_AUTH = "jabber:iq:auth";
inline constexpr const char *XNS_IQ_ROSTER = "jabber:iq:roster";
inline constexpr const char *XNS_IQ_PRIVATE = "jabber:iq:private";
inline constexpr const char *XNS_VCARD = "vcard-temp";
inline constexpr const char *XNS_DISCO_ITEMS = "http://jabber.org/protocol/disco#items";
inline constexpr const char *XNS_DISCO_INFO = "http://jabber.org/protocol/disco#info";

enum C2sStreamState : int { C2S_STATE_NEW = 0, C2S_STATE_AUTHENTICATED = 1,
                            C2S_STATE_CLOSING = 2 };

// Subscriptions of roster items: 1 to, 2 from, 3 both, other values none.
inline constexpr int ROSTER_SUB_BOTH = 3;

struct RosterItem {
  std::string jid;
  int subscription = ROSTER_SUB_BOTH;
  std::string group;
  std::string name;
};
using Roster = std::vector<RosterItem>;

// The settings a session and the listeners read, taken once from the
// server configuration.
struct C2sSettings {
  int max_threads = 5;
  int listen_size = 128;
  int timeout = 60;  // seconds a write may wait for the client
  bool log_session = false;
  bool enable = false;
};
C2sSettings c2s_settings();

// Where the session log is in the client's text, carried from one read to
// the next (c2s_log_mask.cpp).
struct C2sLogMask {
  enum State : int { TEXT, NAME, TAG, SECRET };
  int state = TEXT;
  std::string name;      // the tag name read so far
  bool secret = false;   // the tag names a password or a digest
  bool empty = false;    // the tag read so far ends in "/"
  bool starred = false;  // "***" written for this read's secret text
};
// The client's text for the session log, the texts of password and digest
// elements written as "***".
std::string c2s_mask_secrets(C2sLogMask &mask, const char *text, int n);

struct XmppSession {
  std::mutex mutex;          // guards closed, state and every write to the socket
  bool closed = false;
  int state = C2S_STATE_NEW;
  int refs = 0;              // under the table mutex
  bool registered = false;   // in the JID table and the login list (table mutex)
  SysSocket socket = SYS_INVALID_SOCKET;
  std::string peer;          // address text
  uint32_t peer_number = 0;
  std::string server_domain;
  std::string user, resource;
  std::string bare_jid;      // lower case "user@domain"
  UserInfo *account = nullptr;
  Roster roster;
  MemPool *pool = nullptr;
  XStream *stream = nullptr;
  uint64_t id = 0;
  std::string id_text;       // the stream id
  C2sSettings settings;
  C2sLogMask log_mask;
  ~XmppSession();
};

// ---- The session table (c2s_table.cpp). ----
// Sets up the table and starts the reaper. 0 or ERR_BEGIN_THREAD.
int session_table_start();
// Stops the reaper and frees every session.
void session_table_stop();
// The session of socket with a reference taken; made (and added) when there
// is none. Null when memory runs out.
XmppSession *session_table_for_socket(SysSocket socket, bool *made);
// The logged-in session of the bare JID (any case) with a reference taken,
// or null (also for a closed one).
XmppSession *session_table_find_jid(const std::string &bare_jid);
bool session_table_has_jid(const std::string &bare_jid);
// Registers s under its bare JID and in the login list: false when that JID
// already has a session (one session per account).
bool session_table_add_jid(XmppSession *s);
// Drops a reference. With remove set, the session then leaves the tables,
// its socket is closed by the poller and it is freed (later, by the reaper,
// while other references remain).
void session_table_release(XmppSession *s, bool remove = false);

// ---- Sessions (c2s_session.cpp). ----
// The poller's read callback.
struct PolledSocket;
void c2s_on_client_readable(PolledSocket *entry);
// Writes text to the client; nothing once closed. A failed write closes the
// session (its socket is shut, so its next read ends it).
void xmpp_session_write(XmppSession *s, const std::string &text);
// Serialises node for a client and writes it; frees it when asked.
void xmpp_session_send_node(XmppSession *s, XNode *node, bool free_node);
void xmpp_session_set_stream_state(XmppSession *s, int state);
int xmpp_session_stream_state(XmppSession *s);
bool xmpp_session_authenticated(XmppSession *s);
// "bare/resource", or the bare JID without a resource.
std::string xmpp_session_full_jid(const XmppSession *s);
// The bare error element; ends nothing.
void c2s_send_stanza_error(XmppSession *s, const char *type, const char *condition);
// The same wrapped in an error iq carrying id (left out when null).
void c2s_send_iq_error(XmppSession *s, const char *id, const char *type,
                       const char *condition);
// The error "auth"/"not-authorized" (in an iq when iq is set), then the
// session ends after this read.
void c2s_not_authorized(XmppSession *s, const char *iq_id, bool iq);

// ---- Stanzas (c2s_iq.cpp, c2s_auth.cpp, c2s_route.cpp). ----
void c2s_handle_iq(XmppSession *s, XNode *iq);
void c2s_handle_message(XmppSession *s, XNode *message);
void c2s_handle_presence(XmppSession *s, XNode *presence);
void c2s_handle_auth_get(XmppSession *s, XNode *iq, XNode *query);
void c2s_handle_auth_set(XmppSession *s, XNode *iq, XNode *query);
// Routes an iq to the logged-in user its "to" names, from this session's
// full JID; dropped when that user is not logged in.
void c2s_route_iq(XmppSession *s, XNode *iq);

// ---- Text helpers (c2s_session.cpp). ----
// XML-escaped copy without control characters ("" for null).
std::string c2s_escape(const char *text);
// " name='escaped value'" or "" when value is null.
std::string c2s_attr(const char *name, const char *value);
// printf into a string.
std::string c2s_format(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The bare JID of a JID text ("user@domain" lower-cased, the resource cut).
std::string jid_bare(const char *jid);

// ---- The roster (c2s_roster.cpp). ----
// Appends the entries with a JID of book: top-level entries with group
// prefix, each folder's with "prefix_folder", sub-folders "..._sub".
void roster_add_address_book(const char *prefix, Roster &roster, AddressBook *book);
// The public roster now in force (copied under its lock).
Roster roster_public_copy();
// Builds the public roster from the public address book.
void roster_public_rebuild();
// The public items, then the domain's book, then the user's own book.
Roster xmpp_session_load_roster(const UserInfo *user);
