// Stanzas between the users logged in here: messages, presences, routed iq
// requests, and the new-mail headlines of local delivery. A stanza for a
// user who is not logged in here is dropped.
#include <cstring>
#include <string>

#include "core/user.h"
#include "xmpp/c2s/c2s.h"
#include "xmpp/c2s/c2s_private.h"

namespace {

inline constexpr const char *kPostmaster = "postmaster@root";

std::string child_text(XNode *stanza, const char *name) {
  const char *text = xnode_text(xnode_find(stanza, name));
  return c2s_escape(text);
}

}  // namespace

void c2s_route_iq(XmppSession *s, XNode *iq) {
  const char *to = xnode_attr(iq, "to");
  if (!to) return;
  if (!xmpp_session_authenticated(s)) {
    c2s_not_authorized(s, xnode_attr(iq, "id"), true);
    return;
  }
  XmppSession *target = session_table_find_jid(jid_bare(to));
  if (!target) return;
  xnode_set_attr(iq, "from", xmpp_session_full_jid(s).c_str());
  xmpp_session_send_node(target, iq, false);
  session_table_release(target);
}

// The message is written anew from this session's JID, with its body,
// subject and thread; other children (chat states, events) stay behind.
void c2s_handle_message(XmppSession *s, XNode *message) {
  if (!xmpp_session_authenticated(s)) {
    c2s_not_authorized(s, nullptr, false);
    return;
  }
  const char *to = xnode_attr(message, "to");
  if (!to || !xnode_first_element(message)) return;
  XmppSession *target = session_table_find_jid(jid_bare(to));
  if (!target) return;
  std::string text = c2s_format(c2s_reply::kMessageOpen, c2s_escape(s->bare_jid.c_str()).c_str(),
                                c2s_escape(to).c_str(),
                                c2s_attr("type", xnode_attr(message, "type")).c_str());
  text += "<body>" + child_text(message, "body") + "</body><subject>" +
          child_text(message, "subject") + "</subject><thread>" +
          child_text(message, "thread") + "</thread></message>";
  xmpp_session_write(target, text);
  session_table_release(target);
}

// Every presence counts as "available": each logged-in contact of the
// roster and this session tell each other so.
void c2s_handle_presence(XmppSession *s, XNode *presence) {
  if (!xmpp_session_authenticated(s)) {
    c2s_not_authorized(s, nullptr, false);
    return;
  }
  std::string self = c2s_escape(xmpp_session_full_jid(s).c_str());
  bool any = false;
  for (const RosterItem &item : s->roster) {
    XmppSession *contact = session_table_find_jid(jid_bare(item.jid.c_str()));
    if (!contact) continue;
    if (contact != s) {
      std::string other = c2s_escape(xmpp_session_full_jid(contact).c_str());
      xmpp_session_write(s, c2s_format(c2s_reply::kPresenceToSelf, other.c_str(), self.c_str()));
      xmpp_session_write(contact,
                         c2s_format(c2s_reply::kPresenceToContact, other.c_str(), self.c_str()));
      any = true;
    }
    session_table_release(contact);
  }
  if (!any)
    xmpp_session_write(s, c2s_format(c2s_reply::kPresenceAlone,
                                     c2s_attr("id", xnode_attr(presence, "id")).c_str()));
}

void xmpp_send_headline(const char *from, const char *bare_jid, const char *text) {
  XmppSession *target = session_table_find_jid(jid_bare(bare_jid));
  if (!target) return;
  std::string sender = c2s_escape(from && *from ? from : kPostmaster);
  std::string message = c2s_format(c2s_reply::kHeadlineOpen, sender.c_str(),
                                   c2s_escape(bare_jid).c_str());
  message += "<body>" + c2s_escape(text) + "</body><subject>" + sender + "</subject></message>";
  xmpp_session_write(target, message);
  session_table_release(target);
}

void xmpp_headline_for_user(const UserInfo *user, const char *from, const char *subject) {
  if (!user || !c2s_is_running()) return;
  std::string jid = std::string(user->username ? user->username : "") + "@" +
                    (user->domain ? user->domain : "");
  xmpp_send_headline(from, jid.c_str(), subject);
}
