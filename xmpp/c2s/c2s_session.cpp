// One client connection: reading what the poller found, feeding the stream
// parser, answering the stream header, dispatching stanzas, and every write
// to the client.
#include <cstdarg>
#include <cstring>
#include <string>

#include "core/domain.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "xmpp/c2s/c2s_private.h"
#include "xmpp/poll/sockpoll.h"

namespace {

inline constexpr int kReadSize = 8191;

struct StanzaRoute {
  const char *name;
  void (*handler)(XmppSession *s, XNode *stanza);
};

// The three kinds of stanza a client sends; any other element is ignored.
const StanzaRoute kStanzas[] = {
    {"iq", c2s_handle_iq},
    {"message", c2s_handle_message},
    {"presence", c2s_handle_presence},
};

std::string default_domain() {
  const DomainRecord *record = domain_table_default(domain_table());
  return record ? record->name : std::string();
}

void on_stream_event(int status, XNode *node, void *argument) {
  auto *s = static_cast<XmppSession *>(argument);
  if (status == XSTREAM_ROOT) {
    xmpp_session_write(s, c2s_format(c2s_reply::kStreamHeader,
                                     c2s_escape(default_domain().c_str()).c_str(),
                                     s->id_text.c_str()));
    return;
  }
  if (status == XSTREAM_CLOSED) {
    // The client ended its stream: so does the server, and the session ends
    // after this read instead of waiting for the connection to drop.
    xmpp_session_write(s, c2s_reply::kStreamEnd);
    xmpp_session_set_stream_state(s, C2S_STATE_CLOSING);
    return;
  }
  if (status != XSTREAM_RUNNING || !node) return;
  const char *name = xnode_name(node);
  for (const StanzaRoute &route : kStanzas) {
    if (name && strcmp(name, route.name) == 0 && !(node->prefix && *node->prefix)) {
      route.handler(s, node);
      break;
    }
  }
  xnode_free(node);
}

bool blanks_only(const char *text, int n) {
  for (int i = 0; i < n; ++i)
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') return false;
  return true;
}

// A new session's stream, peer and domain. False when memory runs out.
bool session_init(XmppSession *s) {
  s->settings = c2s_settings();
  s->server_domain = default_domain();
  SysSockAddr peer{};
  char text[SYS_ADDR_TEXT_SIZE] = "";
  if (Sys_x_GetPeerAddr(s->socket, &peer) == 0) Sys_x_SockAddrToText(&peer, text);
  s->peer = text;
  s->peer_number = Sys_x_InetAddr(text);
  s->pool = mempool_create_sized(1024);
  if (!s->pool) return false;
  s->stream = xstream_new(s->pool, on_stream_event, s);
  return s->stream != nullptr;
}

}  // namespace

std::string c2s_escape(const char *text) {
  // Control characters cannot be written in XML at all: they are left out
  // (a mail subject or an address-book name may hold them).
  std::string clean;
  for (const char *p = text ? text : ""; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') clean.push_back(*p);
  }
  char *copy = xml_escape_string(clean.c_str());
  std::string out = copy ? copy : "";
  Sys_x_Free(copy);
  return out;
}

std::string c2s_attr(const char *name, const char *value) {
  if (!value) return "";
  return std::string(" ") + name + "='" + c2s_escape(value) + "'";
}

std::string c2s_format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = str_vformat(format, args);
  va_end(args);
  std::string out = text ? text : "";
  Sys_x_Free(text);
  return out;
}

std::string jid_bare(const char *jid) {
  std::string bare = jid ? jid : "";
  size_t slash = bare.find('/');
  if (slash != std::string::npos) bare.resize(slash);
  for (char &c : bare) c = char(tolower(static_cast<unsigned char>(c)));
  return bare;
}

std::string xmpp_session_full_jid(const XmppSession *s) {
  return s->resource.empty() ? s->bare_jid : s->bare_jid + "/" + s->resource;
}

void xmpp_session_write(XmppSession *s, const std::string &text) {
  std::lock_guard<std::mutex> guard(s->mutex);
  if (s->closed) return;
  if (s->settings.log_session)
    log_module(LOG_MOD_XMPP, 0, LOG_DEBUG, 60180, "C2S server(user:%s)->client(IP:%s):%s",
               s->bare_jid.c_str(), s->peer.c_str(), text.c_str());
  int n = int(text.size());
  if (Sys_x_SendAll(s->socket, text.data(), n, s->settings.timeout) < n) {
    // The descriptor stays ours until the session leaves the table; shut,
    // it reads as closed and the read path or the reaper ends the session.
    s->closed = true;
    Sys_x_ShutdownSocket(s->socket);
  }
}

void xmpp_session_send_node(XmppSession *s, XNode *node, bool free_node) {
  std::string text = xnode_to_text(node, XSTREAM_KIND_CLIENT);
  if (free_node) xnode_free(node);
  xmpp_session_write(s, text);
}

void xmpp_session_set_stream_state(XmppSession *s, int state) {
  std::lock_guard<std::mutex> guard(s->mutex);
  s->state = state;
}

int xmpp_session_stream_state(XmppSession *s) {
  std::lock_guard<std::mutex> guard(s->mutex);
  return s->state;
}

bool xmpp_session_authenticated(XmppSession *s) {
  return xmpp_session_stream_state(s) == C2S_STATE_AUTHENTICATED;
}

void c2s_send_stanza_error(XmppSession *s, const char *type, const char *condition) {
  xmpp_session_write(s, c2s_format(c2s_reply::kError, type, condition));
}

void c2s_send_iq_error(XmppSession *s, const char *id, const char *type,
                       const char *condition) {
  xmpp_session_write(s, c2s_format(c2s_reply::kIqErrorOpen, c2s_attr("id", id).c_str()) +
                            c2s_format(c2s_reply::kError, type, condition) + "</iq>");
}

void c2s_not_authorized(XmppSession *s, const char *iq_id, bool iq) {
  if (iq)
    c2s_send_iq_error(s, iq_id, "auth", "not-authorized");
  else
    c2s_send_stanza_error(s, "auth", "not-authorized");
  xmpp_session_set_stream_state(s, C2S_STATE_CLOSING);
}

void c2s_on_client_readable(PolledSocket *entry) {
  bool made = false;
  XmppSession *s = session_table_for_socket(entry->socket, &made);
  if (!s) return;  // no memory: the socket is watched again
  if (made && !session_init(s)) {
    session_table_release(s, true);
    return;
  }
  bool closed;
  {
    std::lock_guard<std::mutex> guard(s->mutex);
    closed = s->closed;
  }
  char buffer[kReadSize + 1];
  int n = closed ? -1 : Sys_x_RecvTimeout(s->socket, buffer, kReadSize, 0);
  if (n == ERR_TIMEOUT) {  // nothing there after all
    session_table_release(s);
    return;
  }
  // Closed, failed, or the peer has gone (0 bytes): the session ends.
  if (n <= 0) {
    session_table_release(s, true);
    return;
  }
  buffer[n] = '\0';
  if (blanks_only(buffer, n)) {
    session_table_release(s);
    return;
  }
  if (s->settings.log_session)
    log_module(LOG_MOD_XMPP, 0, LOG_DEBUG, 6017, "C2S client(%s:%s)->server:%s",
               s->peer.c_str(), s->bare_jid.c_str(),
               c2s_mask_secrets(s->log_mask, buffer, n).c_str());
  int status = xstream_eat(s->stream, buffer, n);
  if (status == XSTREAM_ERROR)
    log_module(LOG_MOD_XMPP, 0, LOG_MESSAGE, 6018, "C2S client(%s:%s) stream ended: %s",
               s->peer.c_str(), s->bare_jid.c_str(), xstream_error_text(s->stream));
  bool end = status == XSTREAM_ERROR || xmpp_session_stream_state(s) == C2S_STATE_CLOSING;
  session_table_release(s, end);
}
