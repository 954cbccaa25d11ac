// The iq requests: the table of what the service answers itself, keyed by
// the first child element and its namespace, and one dispatcher; anything
// else is routed to the user its "to" names.
#include <cstring>
#include <string>

#include "core/user.h"
#include "xmpp/c2s/c2s_private.h"

namespace {

inline constexpr unsigned IQ_NEEDS_LOGIN = 1;

struct IqRequest {
  XNode *iq;
  XNode *child;
  const char *id;
  bool set;  // type "set"; any other type counts as a get
};

struct IqHandler {
  const char *child;  // element name
  const char *ns;     // namespace; null: any, "" none
  void (*handler)(XmppSession *s, const IqRequest &request);
  unsigned flags;
};

// <iq type='get'><vCard/></iq>: the account's user name as FN.
void iq_vcard(XmppSession *s, const IqRequest &r) {
  const char *to = xnode_attr(r.iq, "to");
  xmpp_session_write(s, c2s_format(c2s_reply::kVcard, c2s_attr("to", to).c_str(),
                                   c2s_attr("id", r.id).c_str(),
                                   c2s_escape(s->user.c_str()).c_str()));
}

// <iq><query/></iq> without a namespace of its own.
void iq_bad_query(XmppSession *s, const IqRequest &r) {
  c2s_send_iq_error(s, r.id, "modify", "bad-request");
}

void iq_auth(XmppSession *s, const IqRequest &r) {
  if (r.set)
    c2s_handle_auth_set(s, r.iq, r.child);
  else
    c2s_handle_auth_get(s, r.iq, r.child);
}

const char *subscription_name(int subscription) {
  switch (subscription) {
    case 1: return "to";
    case 2: return "from";
    case 3: return "both";
    default: return "none";
  }
}

// <iq type='get'><query xmlns='jabber:iq:roster'/></iq>
void iq_roster(XmppSession *s, const IqRequest &r) {
  if (r.set) return;
  std::string id = c2s_attr("id", r.id);
  std::string self = c2s_escape((s->user + "@" + s->server_domain + "/" + s->resource).c_str());
  if (s->roster.empty()) {
    xmpp_session_write(s, c2s_format(c2s_reply::kRosterEmpty, id.c_str(), self.c_str()));
    return;
  }
  std::string text = c2s_format(c2s_reply::kRosterOpen, id.c_str(), self.c_str());
  for (const RosterItem &item : s->roster) {
    text += c2s_format(c2s_reply::kRosterItem, c2s_escape(item.jid.c_str()).c_str(),
                       c2s_escape(item.name.c_str()).c_str(),
                       subscription_name(item.subscription));
    if (!item.group.empty()) text += "<group>" + c2s_escape(item.group.c_str()) + "</group>";
    text += "</item>";
  }
  xmpp_session_write(s, text + "</query></iq>");
}

void iq_disco_items(XmppSession *s, const IqRequest &r) {
  if (!r.set) xmpp_session_write(s, c2s_format(c2s_reply::kDiscoItems, c2s_attr("id", r.id).c_str()));
}

// Asked of a user logged in here, the question goes to that user's client;
// otherwise the service answers with an empty feature list.
void iq_disco_info(XmppSession *s, const IqRequest &r) {
  const char *to = xnode_attr(r.iq, "to");
  if (r.set || !to) return;
  XmppSession *target = session_table_find_jid(jid_bare(to));
  if (target) {
    if (!xmpp_session_authenticated(s)) {
      session_table_release(target);
      c2s_not_authorized(s, r.id, true);
      return;
    }
    xnode_set_attr(r.iq, "from", s->bare_jid.c_str());
    xmpp_session_send_node(target, r.iq, false);
    session_table_release(target);
    return;
  }
  xmpp_session_write(s, c2s_format(c2s_reply::kDiscoInfo, c2s_attr("id", r.id).c_str(),
                                   c2s_escape(to).c_str()));
}

void iq_private(XmppSession *s, const IqRequest &r) {
  if (!r.set) xmpp_session_write(s, c2s_format(c2s_reply::kPrivate, c2s_attr("id", r.id).c_str()));
}

void iq_vcard_query(XmppSession *s, const IqRequest &r) {
  if (!r.set) xmpp_session_write(s, c2s_format(c2s_reply::kIqResult, c2s_attr("id", r.id).c_str()));
}

void iq_route(XmppSession *s, const IqRequest &r) { c2s_route_iq(s, r.iq); }

// First match wins; the last row takes everything else.
const IqHandler kIqHandlers[] = {
    {"vCard", nullptr, iq_vcard, IQ_NEEDS_LOGIN},
    {"query", "", iq_bad_query, 0},
    {"query", XNS_IQ_AUTH, iq_auth, 0},
    {"query", XNS_IQ_ROSTER, iq_roster, IQ_NEEDS_LOGIN},
    {"query", XNS_DISCO_ITEMS, iq_disco_items, 0},
    {"query", XNS_DISCO_INFO, iq_disco_info, 0},
    {"query", XNS_IQ_PRIVATE, iq_private, 0},
    {"query", XNS_VCARD, iq_vcard_query, IQ_NEEDS_LOGIN},
    {nullptr, nullptr, iq_route, 0},
};

// The namespace of the child as the table names it: "" when it has none of
// its own (it inherited the stream's).
const char *child_ns(XNode *child) {
  const char *ns = xnode_ns_iri(child);
  if (!ns || strcmp(ns, XNS_SERVER) == 0) return "";
  return ns;
}

bool matches(const IqHandler &h, XNode *child) {
  if (!h.child) return true;
  if (strcmp(xnode_name(child), h.child) != 0) return false;
  return !h.ns || strcmp(child_ns(child), h.ns) == 0;
}

}  // namespace

void c2s_handle_iq(XmppSession *s, XNode *iq) {
  IqRequest request{iq, xnode_first_element(iq), xnode_attr(iq, "id"), false};
  const char *type = xnode_attr(iq, "type");
  request.set = type && strcmp(type, "set") == 0;
  if (!request.child) return;  // nothing asked
  for (const IqHandler &h : kIqHandlers) {
    if (!matches(h, request.child)) continue;
    if ((h.flags & IQ_NEEDS_LOGIN) && !xmpp_session_authenticated(s)) {
      c2s_not_authorized(s, request.id, true);
      return;
    }
    h.handler(s, request);
    return;
  }
}
