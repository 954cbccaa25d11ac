// The non-SASL login (jabber:iq:auth): the fields query and the login with a
// plain password or a SHA-1 digest of the stream id and the password.
//
// Only accounts of this server log in: records of other nodes, records made
// from aliases and the catch-all cannot. The account's rights are those POP3
// and IMAP4 check (enabled, not expired, domain enabled, bindnetwork) and
// its XMPP switch. Neither the password nor the digest is ever logged.
#include <cctype>
#include <cstring>
#include <string>

#include "core/domain.h"
#include "core/safe_name.h"
#include "core/server_config.h"
#include "core/user.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/password.h"
#include "foundation/text/str.h"
#include "xmpp/c2s/c2s_private.h"
#include "xmpp/hash/xmpp_hash.h"

namespace {

// The text of a child element; null when missing or empty.
const char *field(XNode *query, const char *name) {
  const char *text = xnode_text(xnode_find(query, name));
  return text && *text ? text : nullptr;
}

bool has_control(const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
    if (*p < 0x20 || *p == 0x7f) return true;
  return false;
}

// A user name that can name an account: safe as a path part, no "@".
bool user_name_ok(const char *user) {
  return safe_name_ok(user) && !strchr(user, '@');
}

bool equal_constant_time(const char *a, const char *b) {
  size_t n = strlen(a), m = strlen(b);
  unsigned diff = unsigned(n ^ m);
  for (size_t i = 0; i < n && i < m; ++i) diff |= unsigned(a[i] ^ b[i]);
  return diff == 0;
}

void wipe(char *text) {
  if (!text) return;
  volatile char *p = text;
  while (*p) *p++ = 0;
}

// The digest login: only a password stored here in its reversible form can
// answer (not "{md5}", not one the auth centre checks).
bool digest_matches(const XmppSession *s, const UserInfo *user, const char *digest) {
  const char *stored = user->password;
  if (!stored || !*stored || str_ncompare_nocase(stored, "{md5}", 5) == 0) return false;
  int type = server_config()->general.user_auth_type;
  if (type == CONFIG_AUTH_LDAP_SIMPLE || type == CONFIG_AUTH_AD) return false;
  char *clear = password_decode(stored);
  if (!clear) return false;
  bool ok = false;
  if (*clear) {
    std::string input = s->id_text + clear;
    char expected[41];
    sha1_hex_of_cstring(input.c_str(), expected);
    std::string given(digest);
    for (char &c : given) c = char(tolower(static_cast<unsigned char>(c)));
    ok = equal_constant_time(expected, given.c_str());
    wipe(input.data());
  }
  wipe(clear);
  Sys_x_Free(clear);
  return ok;
}

// Why the account may not log in here now; null when it may.
const char *refusal(const XmppSession *s, const UserInfo *user) {
  if (!user->has_account_file || user->on_other_node || user->alias_resolved ||
      user->kind == USER_KIND_NOBODY)
    return "not a local account";
  if (!user->enable || !user->enable_xmpp) return "xmpp function not allowed";
  if (user_account_expired(user)) return "expired";
  const DomainRecord *domain = domain_table_find(domain_table(), user->domain);
  if (domain && domain->state != 1) return "domain disabled";
  if (!user_bindnetwork_allows(user, s->peer_number)) return "IP not in bindnetwork";
  return nullptr;
}

}  // namespace

// <iq type='get' to='domain'><query xmlns='jabber:iq:auth'><username/>...
void c2s_handle_auth_get(XmppSession *s, XNode *iq, XNode *query) {
  const char *id = xnode_attr(iq, "id");
  const char *user = field(query, "username");
  if (!user) {
    c2s_send_iq_error(s, id, "modify", "bad-request");
    return;
  }
  const char *to = xnode_attr(iq, "to");
  if (to && domain_table_find(domain_table(), to)) s->server_domain = jid_bare(to);
  xmpp_session_write(s, c2s_format(c2s_reply::kAuthFields, c2s_attr("id", id).c_str(),
                                   c2s_escape(user).c_str()));
}

// <iq type='set'><query xmlns='jabber:iq:auth'><username/><password/> or
// <digest/><resource/></query></iq>
void c2s_handle_auth_set(XmppSession *s, XNode *iq, XNode *query) {
  const char *id = xnode_attr(iq, "id");
  const char *name = field(query, "username");
  const char *password = field(query, "password");
  const char *digest = field(query, "digest");
  const char *resource = field(query, "resource");
  if (!name || (!password && !digest) || !user_name_ok(name) || has_control(name) ||
      (resource && has_control(resource))) {
    c2s_send_iq_error(s, id, "modify", "bad-request");
    return;
  }
  if (xmpp_session_authenticated(s)) {  // one login per stream
    c2s_send_iq_error(s, id, "modify", "bad-request");
    return;
  }
  UserInfo *user = user_lookup(s->server_domain.c_str(), name, USER_LOOKUP_LOCAL);
  const char *why = user ? refusal(s, user) : "no such account";
  if (!why) {
    bool ok = digest ? digest_matches(s, user, digest)
                     : user_check_password(user, user->password, password);
    if (!ok) why = "password error";
  }
  if (why) {
    log_module(LOG_MOD_XMPP, 0, LOG_MESSAGE, 6021, "login of user(%s@%s) from %s refused: %s",
               name, s->server_domain.c_str(), s->peer.c_str(), why);
    user_info_free(user);
    c2s_send_iq_error(s, id, "auth", "forbidden");
    return;
  }
  s->user = user->username;
  s->resource = resource ? resource : "";
  s->bare_jid = jid_bare((std::string(user->username) + "@" + user->domain).c_str());
  s->roster = xmpp_session_load_roster(user);
  user_info_free(s->account);
  s->account = user;
  if (!session_table_add_jid(s)) {
    log_module(LOG_MOD_XMPP, 0, LOG_MESSAGE, 6022, "user(%s) is logged in already; %s refused",
               s->bare_jid.c_str(), s->peer.c_str());
    c2s_send_iq_error(s, id, "auth", "conflict");
    xmpp_session_set_stream_state(s, C2S_STATE_CLOSING);
    return;
  }
  xmpp_session_set_stream_state(s, C2S_STATE_AUTHENTICATED);
  xmpp_session_write(s, c2s_format(c2s_reply::kIqResult, c2s_attr("id", id).c_str()));
  log_module(LOG_MOD_XMPP, 0, LOG_ERROR, 6020, "user(%s/%s) login from %s", s->bare_jid.c_str(),
             s->resource.c_str(), s->peer.c_str());
}
