// The session table: every session by socket, the logged-in ones by bare
// JID and in login order, the references that keep a session alive while
// another thread writes to it, and the reaper.
//
// Lock order: the table mutex may be held while a session mutex is taken,
// never the reverse. A session leaves the tables before the poller is asked
// to close its socket, so a new connection that gets the same descriptor
// number never meets the old session.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <unordered_map>

#include "core/user.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/unique_id.h"
#include "xmpp/c2s/c2s.h"
#include "xmpp/c2s/c2s_private.h"
#include "xmpp/poll/sockpoll.h"

namespace {

inline constexpr int kReaperFirstMs = 2000;
inline constexpr int kReaperPeriodMs = 5000;

struct SessionTable {
  std::mutex mutex;
  std::unordered_map<SysSocket, XmppSession *> by_socket;
  std::map<std::string, XmppSession *> by_jid;
  std::list<XmppSession *> logged_in;
  std::vector<XmppSession *> doomed;  // removed while still referenced
  std::condition_variable stop_signal;
  bool stop = false;
  SysHandle reaper = nullptr;
};

SessionTable &table() {
  static SessionTable *t = new SessionTable();  // lives to the process's end
  return *t;
}

// Under the table mutex: takes s out of every table.
void unlink_locked(SessionTable &t, XmppSession *s) {
  auto it = t.by_socket.find(s->socket);
  if (it != t.by_socket.end() && it->second == s) t.by_socket.erase(it);
  if (s->registered) {
    auto jid = t.by_jid.find(s->bare_jid);
    if (jid != t.by_jid.end() && jid->second == s) t.by_jid.erase(jid);
    t.logged_in.remove(s);
    s->registered = false;
  }
}

// Under the table mutex: s is closed (no more writes) and leaves the
// tables; the caller then has the poller close its socket.
void retire_locked(SessionTable &t, XmppSession *s) {
  {
    std::lock_guard<std::mutex> session(s->mutex);
    s->closed = true;
  }
  unlink_locked(t, s);
}

bool closed(XmppSession *s) {
  std::lock_guard<std::mutex> guard(s->mutex);
  return s->closed;
}

// One pass: a blank to every open logged-in session, then every closed,
// unreferenced session goes.
void reap_once(SessionTable &t) {
  std::vector<XmppSession *> open;
  {
    std::lock_guard<std::mutex> guard(t.mutex);
    for (XmppSession *s : t.logged_in) {
      s->refs++;
      open.push_back(s);
    }
  }
  // Written outside the table mutex: a client that does not read stalls
  // only this pass.
  for (XmppSession *s : open) xmpp_session_write(s, c2s_reply::kKeepAlive);
  std::vector<XmppSession *> gone;
  {
    std::lock_guard<std::mutex> guard(t.mutex);
    for (XmppSession *s : open) s->refs--;
    for (auto &[socket, s] : t.by_socket)
      if (s->refs == 0 && closed(s)) gone.push_back(s);
    for (XmppSession *s : gone) retire_locked(t, s);
    for (XmppSession *s : gone) sockpoll_mark_close(socket_poller(), s->socket);
    // Removed sessions whose last reference has gone are freed too.
    auto unreferenced = std::partition(t.doomed.begin(), t.doomed.end(),
                                       [](XmppSession *s) { return s->refs > 0; });
    gone.insert(gone.end(), unreferenced, t.doomed.end());
    t.doomed.erase(unreferenced, t.doomed.end());
  }
  for (XmppSession *s : gone) delete s;
}

int reaper_thread(void *) {
  SessionTable &t = table();
  std::unique_lock<std::mutex> lock(t.mutex);
  int wait_ms = kReaperFirstMs;
  while (!t.stop) {
    if (t.stop_signal.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return t.stop; }))
      break;
    lock.unlock();
    reap_once(t);
    lock.lock();
    wait_ms = kReaperPeriodMs;
  }
  return 0;
}

}  // namespace

XmppSession::~XmppSession() {
  user_info_free(account);
  mempool_destroy(pool);  // the stream and its parser go with it
}

int session_table_start() {
  SessionTable &t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  if (t.reaper) return 0;
  t.stop = false;
  t.reaper = Sys_x_CreateThread(reaper_thread, nullptr);
  if (!t.reaper) {
    return err_fail(ERR_BEGIN_THREAD, "xmpp session reaper");
  }
  return 0;
}

void session_table_stop() {
  SessionTable &t = table();
  SysHandle reaper;
  {
    std::lock_guard<std::mutex> guard(t.mutex);
    t.stop = true;
    reaper = t.reaper;
    t.reaper = nullptr;
  }
  t.stop_signal.notify_all();
  if (reaper) {
    (void)Sys_x_WaitThread(reaper, 30);
    Sys_x_CloseThread(reaper, 0);
  }
  // The poller's workers are stopped by now: nothing holds a session.
  std::vector<XmppSession *> all;
  {
    std::lock_guard<std::mutex> guard(t.mutex);
    for (auto &[socket, s] : t.by_socket) all.push_back(s);
    all.insert(all.end(), t.doomed.begin(), t.doomed.end());
    t.by_socket.clear();
    t.by_jid.clear();
    t.logged_in.clear();
    t.doomed.clear();
  }
  for (XmppSession *s : all) {
    sockpoll_mark_close(socket_poller(), s->socket);
    delete s;
  }
}

XmppSession *session_table_for_socket(SysSocket socket, bool *made) {
  SessionTable &t = table();
  *made = false;
  {
    std::lock_guard<std::mutex> guard(t.mutex);
    auto it = t.by_socket.find(socket);
    if (it != t.by_socket.end()) {
      it->second->refs++;
      return it->second;
    }
  }
  auto *s = new (std::nothrow) XmppSession();
  if (!s) return nullptr;
  s->socket = socket;
  s->id = unique_id_next();
  char id[24];
  Sys_x_Snprintf(id, sizeof id, "%llX", (unsigned long long)s->id);
  s->id_text = id;
  s->refs = 1;
  std::lock_guard<std::mutex> guard(t.mutex);
  try {
    t.by_socket[socket] = s;
  } catch (...) {
    delete s;
    return nullptr;
  }
  *made = true;
  return s;
}

XmppSession *session_table_find_jid(const std::string &bare_jid) {
  SessionTable &t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.by_jid.find(bare_jid);
  if (it == t.by_jid.end() || closed(it->second)) return nullptr;
  it->second->refs++;
  return it->second;
}

bool session_table_has_jid(const std::string &bare_jid) {
  SessionTable &t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  return t.by_jid.count(bare_jid) != 0;
}

bool session_table_add_jid(XmppSession *s) {
  SessionTable &t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  if (t.by_jid.count(s->bare_jid)) return false;
  t.by_jid[s->bare_jid] = s;
  t.logged_in.push_back(s);
  s->registered = true;
  return true;
}

void session_table_release(XmppSession *s, bool remove) {
  if (!s) return;
  SessionTable &t = table();
  bool free_now = false;
  {
    std::lock_guard<std::mutex> guard(t.mutex);
    if (s->refs > 0) s->refs--;
    auto doomed = std::find(t.doomed.begin(), t.doomed.end(), s);
    if (remove && doomed == t.doomed.end()) {
      bool linked = t.by_socket.count(s->socket) && t.by_socket[s->socket] == s;
      retire_locked(t, s);
      // Closed under its mutex first: no write reaches a descriptor that the
      // poller may close and the kernel hand to a new connection.
      if (linked) sockpoll_mark_close(socket_poller(), s->socket);
      if (s->refs > 0)
        t.doomed.push_back(s);  // another thread still holds it
      else
        free_now = true;
    } else if (doomed != t.doomed.end() && s->refs == 0) {
      t.doomed.erase(doomed);  // removed earlier; this was the last holder
      free_now = true;
    }
  }
  if (free_now) delete s;
}

char *session_table_list(int start, int *count, int *total) {
  SessionTable &t = table();
  std::string text;
  int want = count ? *count : 0, listed = 0, index = 0;
  {
    std::lock_guard<std::mutex> guard(t.mutex);
    for (XmppSession *s : t.logged_in) {
      if (index++ < start) continue;
      if (listed >= want) break;
      text += s->peer + "\t" + s->id_text + "\t" + s->bare_jid + "\t" + s->resource + "\r\n";
      ++listed;
    }
    if (total) *total = int(t.logged_in.size());
  }
  if (count) *count = listed;
  auto *out = static_cast<char *>(Sys_x_Alloc(text.size() + 1));
  if (out) memcpy(out, text.data(), text.size());
  return out;
}
