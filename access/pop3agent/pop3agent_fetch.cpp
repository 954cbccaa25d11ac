// One remote POP3 account fetched into the spool queue (pop3agent.h).
//
// A session: connect (each address of the server in turn), greeting, USER,
// PASS, STAT, UIDL, then per new message RETR, commit, record its UID, and
// DELE when the account asks for it; a NOOP pause every 20 messages keeps a
// long download alive; QUIT. Every wait is 60 s.
//
// The order per message is what keeps mail from being lost or taken twice:
// the spool file is committed (durable, in the queue) before the UID is
// recorded (appended and synced), and the UID is recorded before DELE goes
// out. A crash between commit and record fetches the message once more on
// the next pass; nothing deletes a message the server still has to hand
// over.
#include "access/pop3agent/pop3agent.h"

#include <cstring>
#include <memory>
#include <unordered_set>

#include "core/user.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/sys/temp_file.h"
#include "foundation/sys/unique_id.h"
#include "foundation/text/date.h"
#include "foundation/text/str.h"
#include "core/server_config.h"
#include "transport/spool/spool_queue.h"
#include "transport/spool/spool_queue_write.h"

namespace {

constexpr int kWait = 60;                   // seconds of every network wait
constexpr int kLineRoom = 2048;             // piece of a line read at once
constexpr size_t kLineMax = 4u << 20;       // a longer line fails the command
constexpr int kPauseEvery = 20;             // messages between NOOP pauses

struct SysFree {
  void operator()(void *p) const { Sys_x_Free(p); }
};
using Text = std::unique_ptr<char, SysFree>;
struct FileClose {
  void operator()(BufFile *f) const { Sys_x_Close(f); }
};
using FilePtr = std::unique_ptr<BufFile, FileClose>;

void agent_log(int level, int code, const char *format, const char *a = "", const char *b = "",
               const char *c = "") {
  log_module(LOG_MOD_POP3AGENT, 0, level, code, format, a, b, c);
}

// Results of the exchanges: a "+OK" reply, another reply, no reply.
constexpr int kOk = 0;
constexpr int kBad = 1;
constexpr int kNone = -1;

struct Session {
  Channel *channel = nullptr;
  bool log_session = false;
  int last = kOk;  // result of the last exchange
};

// One whole line (pieces joined); false when none came or it is too long.
bool read_line(Channel *channel, std::string *line) {
  line->clear();
  char piece[kLineRoom];
  for (;;) {
    int length = 0, complete = 0;
    if (!chan_read_line(channel, piece, sizeof piece, kWait, &length, &complete, 0)) {
      err_clear();
      return false;
    }
    line->append(piece, size_t(length));
    if (complete) return true;
    if (line->size() > kLineMax) return false;
  }
}

int read_response(Session &s, std::string *line) {
  if (!read_line(s.channel, line)) {
    agent_log(LOG_ERROR, 1020, "fail to get response string");
    return s.last = kNone;
  }
  if (s.log_session) agent_log(LOG_ERROR, 0, "server:%s", line->c_str());
  if (line->compare(0, 3, "+OK") == 0) return s.last = kOk;
  agent_log(LOG_ERROR, 1021, "response error:%s", line->c_str());
  return s.last = kBad;
}

int send_command(Session &s, const std::string &command, std::string *line) {
  if (s.log_session)
    agent_log(LOG_ERROR, 0, "client:%s",
              command.compare(0, 5, "PASS ") == 0 ? "PASS xxx" : command.c_str());
  if (chan_write_line(s.channel, command.c_str(), kWait) < 0) {
    err_clear();
    agent_log(LOG_ERROR, 1030, "fail to send command(%s)",
              command.compare(0, 5, "PASS ") == 0 ? "PASS" : command.c_str());
    return s.last = kNone;
  }
  return read_response(s, line);
}

void close_session(Session &s, bool quit) {
  if (!s.channel) return;
  if (quit) {
    std::string line;
    (void)send_command(s, "QUIT", &line);
  }
  chan_close(s.channel, 1);
  s.channel = nullptr;
}

// A command whose good reply goes on with lines up to a lone ".", stored
// into path with the leading dot of stuffed lines removed and CRLF line
// ends. kOk only when the final "." came; kNone when the connection ended
// before it (the file is then incomplete and must not be used).
int multi_line(Session &s, const std::string &command, const char *path) {
  std::string line;
  int rc = send_command(s, command, &line);
  if (rc != kOk) return rc;
  FilePtr out(Sys_x_OpenWrite(path, 0, 1));
  if (!out) err_clear();
  for (;;) {
    if (!read_line(s.channel, &line)) {
      agent_log(LOG_ERROR, 1027, "reply to %s ended before its last line", command.c_str());
      return s.last = kNone;
    }
    if (line == ".") break;
    const char *text = line.c_str();
    if (text[0] == '.') ++text;
    if (out && Sys_x_WriteLine(out.get(), text) < 0) {
      err_clear();
      out.reset();
    }
  }
  if (!out) return s.last = kBad;  // the reply was read but could not be kept
  if (Sys_x_FlushWriteBuffer(out.get()) == 0) return s.last = kBad;
  return s.last = kOk;
}

// Connects to the first address of the server that answers and logs in;
// the channel, or null after logging why.
Channel *connect_login(Session &s, const Pop3AgentAccount &a) {
  std::string port = std::to_string(a.port);
  Text addresses(ip_text_of_host(a.server.c_str()));
  if (!addresses) {
    err_clear();
    agent_log(LOG_ERROR, 1002, "fail to get the pop3server(%s) IP", a.server.c_str());
    return nullptr;
  }
  SysSocket socket = SYS_INVALID_SOCKET;
  std::string current;
  std::string list = addresses.get();
  size_t pos = 0;
  while (socket == SYS_INVALID_SOCKET && pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    std::string one = list.substr(pos, end - pos);
    pos = end + 1;
    while (!one.empty() && one.front() == ' ') one.erase(0, 1);
    while (!one.empty() && one.back() == ' ') one.pop_back();
    SysSockAddr peer{};
    if (one.empty() || Sys_x_MakeSockAddrText(&peer, one.c_str(), int(a.port)) != 0) continue;
    SysSocket attempt = Sys_x_CreateSocket(peer.family, SYS_SOCK_STREAM, 0);
    if (attempt == SYS_INVALID_SOCKET) continue;
    if (Sys_x_ConnectTimeout(attempt, &peer, kWait) == 0) {
      socket = attempt;
      current = one;
    } else {
      Sys_x_CloseSocket(attempt);
    }
  }
  err_clear();
  if (socket == SYS_INVALID_SOCKET) {
    agent_log(LOG_ERROR, 1006, "fail to connect remote pop3 server(%s:%s)", a.server.c_str(),
              list.c_str());
    return nullptr;
  }
  s.channel = chan_create(socket, 4096);
  if (!s.channel) {
    Sys_x_CloseSocket(socket);
    agent_log(LOG_ERROR, 1007, "fail to attach remote pop3 socket server(%s:%s CurServerIP:%s)",
              a.server.c_str(), port.c_str(), current.c_str());
    return nullptr;
  }
  chan_set_peer(s.channel, current.c_str());
  // The account's password goes over this connection: with ssl the
  // server's certificate must verify for its name.
  if (a.ssl && chan_start_tls_client(s.channel, a.server.c_str(), 1, kWait) != 0) {
    err_clear();
    agent_log(LOG_ERROR, 1008, "fail to start TLS with remote pop3 server(%s:%s CurServerIP:%s)",
              a.server.c_str(), port.c_str(), current.c_str());
    close_session(s, false);
    return nullptr;
  }
  std::string line;
  int rc = read_response(s, &line);
  if (rc != kOk) {
    agent_log(LOG_ERROR, rc == kNone ? 10200 : 1020,
              "fail to get response from remote pop3 server(%s:%s CurServerIP:%s)",
              a.server.c_str(), port.c_str(), current.c_str());
    close_session(s, rc == kBad);
    return nullptr;
  }
  rc = send_command(s, "USER " + a.username, &line);
  if (rc != kOk) {
    agent_log(LOG_ERROR, rc == kNone ? 10220 : 1022,
              "fail to get response(USER) from remote pop3 server(%s:%s  CurServerIP:%s)",
              a.server.c_str(), port.c_str(), current.c_str());
    close_session(s, rc == kBad);
    return nullptr;
  }
  rc = send_command(s, "PASS " + a.password, &line);
  if (rc != kOk) {
    agent_log(LOG_ERROR, rc == kNone ? 10240 : 1024,
              "fail to get response(PASS) from remote pop3 server(%s:%s CurServerIP:%s)",
              a.server.c_str(), port.c_str(), current.c_str());
    close_session(s, false);
    return nullptr;
  }
  return s.channel;
}

// What may go into a command line, a spool envelope field or a header.
bool safe_field(const std::string &text, const char *refused) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || std::strchr(refused, c)) return false;
  return true;
}

bool host_name_ok(const std::string &host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '.' || c == '-' || c == '_'))
      return false;
  return true;
}

std::string read_text(const std::string &path) {
  if (!Sys_x_FileExists(path.c_str())) return "";
  Text text(file_read_all(path.c_str()));
  if (!text) err_clear();
  return text ? text.get() : "";
}

// Replaces the UID file with lines (temporary file, sync, rename, sync of
// the directory). 0 or a negative code.
int write_uid_file(const std::string &path, const std::string &lines) {
  std::string temp = path + ".tmp";
  {
    FilePtr out(Sys_x_OpenWrite(temp.c_str(), 0, 1));
    if (!out) return err_fail(ERR_FILE_CREATE, temp.c_str());
    if (Sys_x_Write(out.get(), lines.data(), int(lines.size())) != int(lines.size()) ||
        Sys_x_Flush(out.get()) != 0)
      return err_fail(ERR_FILE_WRITE, temp.c_str());
  }
  if (Sys_x_MoveFile(temp.c_str(), path.c_str()) != 0) return err_fail(ERR_FILE_MOVE, path.c_str());
  std::string dir = path.substr(0, path.find_last_of('/'));
  return Sys_x_SyncDir(dir.c_str());
}

// Appends one UID line and makes it durable.
int record_uid(const std::string &path, uint32_t number, const std::string &uid) {
  FilePtr out(Sys_x_OpenWrite(path.c_str(), 0, 0));
  if (!out) return err_fail(ERR_FILE_OPEN, path.c_str());
  std::string line = std::to_string(number) + " " + uid + "\r\n";
  if (Sys_x_Write(out.get(), line.data(), int(line.size())) != int(line.size()) ||
      Sys_x_Flush(out.get()) != 0)
    return err_fail(ERR_FILE_WRITE, path.c_str());
  return 0;
}

// The lines of listing whose UID is in seen: what the UID file keeps of
// the messages taken before that the server still lists.
std::string still_listed(const std::string &seen, const std::string &listing) {
  std::unordered_set<std::string> known;
  auto each_line = [](const std::string &text, auto fn) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      uint32_t number;
      std::string uid;
      if (pop3agent_parse_uidl_line(text.substr(pos, end - pos).c_str(), &number, &uid))
        fn(number, uid);
      pos = end + 1;
    }
  };
  each_line(seen, [&](uint32_t, const std::string &uid) { known.insert(uid); });
  std::string out;
  each_line(listing, [&](uint32_t number, const std::string &uid) {
    if (known.count(uid)) out += std::to_string(number) + " " + uid + "\r\n";
  });
  return out;
}

// The spool file of a fetched message: the agent's head, the message's
// header section without X-QZ fields (another server's or a forged one's
// would steer delivery), then the rest as it came.
struct FetchedCopy {
  std::string head;
  BufFile *in;
  const char *file;
};

int write_fetched(void *context, BufFile *out, const char *spool_path) {
  const FetchedCopy &copy = *static_cast<const FetchedCopy *>(context);
  if (Sys_x_Write(out, copy.head.data(), int(copy.head.size())) != int(copy.head.size()))
    return err_fail(ERR_FILE_WRITE, spool_path);
  char buffer[4096];
  bool dropping = false;
  for (;;) {
    int64_t at = Sys_x_Tell(copy.in);
    if (!Sys_x_ReadLine(copy.in, buffer, sizeof buffer)) return 0;  // no body
    if (buffer[0] == '\r' || buffer[0] == '\n') {
      if (Sys_x_Seek(copy.in, at, 0) != 0) return err_fail(ERR_FILE_READ, copy.file);
      break;
    }
    bool whole = std::strchr(buffer, '\n') != nullptr;
    if (buffer[0] != ' ' && buffer[0] != '\t') dropping = str_starts_with_nocase(buffer, "X-QZ");
    for (;;) {
      int n = int(std::strlen(buffer));
      if (!dropping && Sys_x_Write(out, buffer, n) != n)
        return err_fail(ERR_FILE_WRITE, spool_path);
      // A header line longer than the buffer: its rest follows as-is.
      if (whole || !Sys_x_ReadLine(copy.in, buffer, sizeof buffer)) break;
      whole = std::strchr(buffer, '\n') != nullptr;
    }
  }
  if (file_append_range(out, copy.in, Sys_x_Tell(copy.in), -1) < 0)
    return err_fail(ERR_FILE_WRITE, spool_path);
  return 0;
}

}  // namespace

int pop3agent_fetch_account(const UserInfo *user, const Pop3AgentAccount &a) {
  auto cfg = server_config();
  const char *local_user = user->username, *domain = user->domain;
  std::string port_text = std::to_string(a.port);
  if (!host_name_ok(a.server) || !safe_field(a.username, ";<>") || !safe_field(a.password, "")) {
    agent_log(LOG_ERROR, 1006, "refuse pop3 agent account(%s) of UserAccount(%s@%s): bad server, "
              "user name or password", a.server.c_str(), local_user, domain);
    return 3;
  }
  Session s;
  s.log_session = cfg->pop3.log_session;
  if (!connect_login(s, a)) {
    log_module(LOG_MOD_POP3AGENT, 0, LOG_ERROR, 1006,
               "cannot login \"%s\" to \"%s\" on port %d ,UserAccount(%s@%s)", a.username.c_str(),
               a.server.c_str(), int(a.port), local_user, domain);
    return 3;
  }
  std::string line;
  int rc = send_command(s, "STAT", &line);
  if (rc != kOk) {
    close_session(s, rc == kBad);
    return 4;
  }
  char listing_path[SYS_MAX_PATH];
  if (!temp_file_path(listing_path, sizeof listing_path)) {
    err_clear();
    close_session(s, true);
    return 4;
  }
  rc = multi_line(s, "UIDL", listing_path);
  if (rc != kOk) {
    close_session(s, rc == kBad);
    Sys_x_DeleteFile(listing_path);
    err_clear();
    return 4;
  }
  std::string listing = read_text(listing_path);
  Sys_x_DeleteFile(listing_path);
  err_clear();

  std::string home;
  if (user_home_path(user, &home, true) != 0) {
    err_clear();
    close_session(s, true);
    return 4;
  }
  std::string uid_path = home + pop3agent_uid_file_name(a.username, a.server);
  std::string seen = read_text(uid_path);
  std::vector<Pop3AgentNew> fresh;
  if (!pop3agent_new_messages(seen, listing, &fresh, nullptr)) {
    agent_log(LOG_ERROR, 1028, "bad line in %s: nothing fetched until it is mended",
              uid_path.c_str());
    close_session(s, true);
    return 0;
  }
  if (fresh.empty()) {
    close_session(s, true);
    return 0;
  }
  // Forget the UIDs the server no longer lists, then record each message
  // as it is committed.
  if (write_uid_file(uid_path, still_listed(seen, listing)) != 0) {
    agent_log(LOG_ERROR, 1029, "fail to write %s", uid_path.c_str());
    err_clear();
    close_session(s, true);
    return 0;
  }
  int pause = 0;
  for (const Pop3AgentNew &m : fresh) {
    if (pause > kPauseEvery) {
      bool alive = true;
      for (int i = 0; i < 3 && alive; ++i) {
        Sys_x_Sleep(2000);
        alive = send_command(s, "NOOP", &line) == kOk;
      }
      if (!alive) break;
      pause = 0;
    } else {
      ++pause;
    }
    char message_path[SYS_MAX_PATH];
    if (!temp_file_path(message_path, sizeof message_path)) {
      err_clear();
      break;
    }
    rc = multi_line(s, "RETR " + std::to_string(m.number), message_path);
    if (rc != kOk) {
      Sys_x_DeleteFile(message_path);
      err_clear();
      break;
    }
    int committed = pop3agent_commit_message(user, message_path, a);
    Sys_x_DeleteFile(message_path);
    if (committed != 0) {
      // Left on the server and not recorded: the next pass tries again.
      agent_log(LOG_ERROR, 1034, "fail to queue message %s of %s@%s", m.uid.c_str(),
                a.username.c_str(), a.server.c_str());
      err_clear();
      break;
    }
    if (record_uid(uid_path, m.number, m.uid) != 0) {
      // Queued but not recorded: keep it on the server (no DELE); at worst
      // it arrives once more.
      err_clear();
      break;
    }
    if (a.removemessage && send_command(s, "DELE " + std::to_string(m.number), &line) != kOk)
      break;
  }
  close_session(s, s.last != kNone);
  return 0;
}

int pop3agent_commit_message(const UserInfo *user, const char *file,
                             const Pop3AgentAccount &a) {
  if (!user) return err_fail(ERR_USER_NOT_FOUND);
  const char *domain = user->domain, *name = user->username;
  if (!safe_field(domain, ";<>") || !safe_field(name, ";<>@"))
    return err_fail(ERR_SPOOL_FILE_INVALID, "local user");
  char local_id[32];
  Sys_x_Snprintf(local_id, sizeof local_id, "L%llX",
                 static_cast<unsigned long long>(unique_id_next()));
  char date[128] = "";
  date_format_local(date, sizeof date, 0);
  FilePtr in(Sys_x_OpenRead(file));
  if (!in) return err_fail(ERR_FILE_OPEN, file);
  FetchedCopy copy{std::string(domain) + ";127.0.0.1;" + domain + ";127.0.0.1;" + date +
                       ";pop3 agent\r\n" + domain + "\r\n" + local_id +
                       "\r\nMAIL FROM: <pop3agent@root>\r\nRCPT TO: <" + name + "@" + domain +
                       ">\r\n<<MAIL-DATA>>\r\nX-QZ-POP3AGENT: " + a.username + "@" + a.server +
                       "\r\nX-QZ: " + a.server + ";" + a.server + ";127.0.0.1;" + domain + ";" +
                       a.username + ";" + name + ";pop3agent\r\n",
                   in.get(), file};
  return spool_queue_write(spool_queue_global(), write_fetched, &copy, nullptr, nullptr, 1);
}
