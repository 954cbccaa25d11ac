// RETR and TOP: sending a stored message, or its header and first body
// lines, from the end of the preamble with dot-stuffing.
#include <cstring>
#include <string>

#include "access/pop3/pop3.h"
#include "access/pop3/pop3_private.h"
#include "core/server.h"
#include "core/user.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"

namespace {

// Size of one read in TOP. A stored line longer than this comes back in several pieces, and
// pop3_send_top puts them together again and counts them as one line.
inline constexpr int kTopLine = 2048;

int stop_query(void *) { return server_service_stop(SERVER_STOP_POP3) ? -1 : 0; }

// Opens the entry's file; retries a file that exists but does not open.
BufFile *open_entry(const std::string &path) {
  // Attempts run from 0 to 3, so an existing file gets four tries with three pauses between them.
  // A missing file returns null on the first pass without a wait.
  for (int attempt = 0;; ++attempt) {
    BufFile *file = Sys_x_OpenRead(path.c_str());
    if (file || attempt >= 3 || !Sys_x_FileExists(path.c_str())) return file;
    Sys_x_Sleep(2);
  }
}

// The file to send for an entry: the stored file, or for a remote-store
// account a temporary copy fetched from the store (deleted at scope end).
class EntryFile {
 public:
  // A local entry is only located here; ok_ does not promise that its file opens, so callers still
  // check open_entry. A fetched copy leaves start_ at 0 and is sent from its first byte.
  EntryFile(Pop3Session &s, const Pop3MessageEntry &entry) {
    Pop3Maildrop &drop = *s.drop;
    if (!drop.remote) {
      path_ = pop3_entry_path(drop, entry);
      start_ = pop3_message_start(path_.c_str());
      ok_ = true;
      return;
    }
    char temp[SYS_MAX_PATH];
    const Pop3RemoteStoreOps &store = pop3_remote_store();
    if (Sys_x_TempFileName(temp, sizeof temp) == 0 && store.fetch &&
        store.fetch(drop.user, entry.name.c_str(), temp) == 0) {
      path_ = temp;
      temporary_ = ok_ = true;
      return;
    }
    if (Sys_x_FileExists(temp)) (void)Sys_x_DeleteFile(temp);
    pop3_log(s, LOG_ERROR, 0,
               "user's(%s@%s) can not get message %s from mailstore", s.user.c_str(),
               s.domain.c_str(), entry.name.c_str());
  }
  ~EntryFile() {
    if (temporary_) (void)Sys_x_DeleteFile(path_.c_str());
  }
  // Two copies would each delete the same temporary file, the first while the other may still be
  // sending it.
  EntryFile(const EntryFile &) = delete;
  EntryFile &operator=(const EntryFile &) = delete;
  // False when a remote message could not be fetched (the session ends).
  bool ok() const { return ok_; }
  const std::string &path() const { return path_; }
  int64_t start() const { return start_; }

 private:
  std::string path_;
  int64_t start_ = 0;
  // Set only after a successful fetch, so the destructor cannot delete a message in the maildrop.
  bool temporary_ = false;
  bool ok_ = false;
};

}  // namespace

// Failures before the OK line are answered with an error reply and the session goes on. After that
// line the client is reading message text, so a failure can only end the session.
int pop3_send_message(Pop3Session &s, int n) {
  Pop3Maildrop &drop = *s.drop;
  int code = 0;
  Pop3MessageEntry *entry = pop3_find_entry(drop, n, &code);
  if (!entry) return pop3_reply_error(s, code);
  EntryFile source(s, *entry);
  if (!source.ok()) return POP3_END;
  const std::string &path = source.path();
  // Opened just to prove that the message is readable and to take its size before OK is promised.
  // The senders below get the path, not this handle, so it is closed first.
  BufFile *file = open_entry(path);
  if (!file) {
    return pop3_sendf(s, pop3_reply::kNotExist, entry->name.c_str());
  }
  int64_t size = Sys_x_FileSize(file);
  Sys_x_Close(file);
  int64_t start = source.start();
  if (pop3_send(s, pop3_reply::kOk) != 0) return POP3_END;
  int ends_with_crlf = 0;
  int rc = 0;
  if (size > start) {
    rc = chan_send_file_dotstuffed(s.channel, path.c_str(), start, -1, drop.timeout, stop_query,
                                   nullptr, &ends_with_crlf, 1, 0);
    // Only mapping failures are tried again through the other sender. It begins at the same start
    // offset, so a retry after a partial send would repeat text; other codes go to the error
    // branch.
    if (rc == ERR_CREATE_FILE_MAPPING || rc == ERR_MAP_VIEW || rc == ERR_MMAP) {
      pop3_log(s, LOG_ERROR, 0,
                 "mmap error,send file with text mode(errcode:%d)", rc);
      rc = chan_file_send_dotstuffed(path.c_str(), s.channel, start, drop.timeout, stop_query,
                                     nullptr, 0, &ends_with_crlf);
    }
  } else {
    ends_with_crlf = 1;  // empty message: nothing before the final "."
  }
  if (rc != 0) {
    pop3_log(s, LOG_ERROR, 0, "socket error(%d)", rc);
    return POP3_END;
  }
  // The closing dot must stand on its own line. Text ending in "end\r\n" needs just ".", while
  // text ending in "end" first needs the line break, giving "end\r\n.".
  if (pop3_send(s, ends_with_crlf ? "." : "\r\n.") != 0) return POP3_END;
  // Reached only when the whole message and its final dot went out; a broken transfer changes
  // neither the last index nor the flags.
  drop.last = n;
  entry->flags |= POP3_MSG_RETRIEVED;
  if (s.config->pop3.log_session)
    pop3_log(s, LOG_MESSAGE, 0,
               "user(%s@%s) success to retr mail(index:%d name:%s)", s.user.c_str(),
               s.domain.c_str(), n, entry->name.c_str());
  return 0;
}

int pop3_send_top(Pop3Session &s, int n, int lines) {
  Pop3Maildrop &drop = *s.drop;
  int code = 0;
  Pop3MessageEntry *entry = pop3_find_entry(drop, n, &code);
  if (!entry) return pop3_reply_error(s, code);
  EntryFile source(s, *entry);
  if (!source.ok()) return POP3_END;
  int64_t start = source.start();
  BufFile *file = open_entry(source.path());
  if (!file) return pop3_reply_error(s, ERR_FILE_OPEN);
  // The number reported is the size of the whole entry, not of the part that TOP sends.
  if (pop3_sendf(s, pop3_reply::kTopSize, (unsigned long)entry->size) != 0) {
    Sys_x_Close(file);
    return POP3_END;
  }
  (void)Sys_x_Seek(file, start, 0);
  char line[kTopLine];
  std::string block;
  bool in_header = true, at_line_start = true, ends_crlf = true;
  int body_lines = 0, rc = 0;
  // The header is sent whole whatever the count: with lines at 0 the loop ends right after the
  // blank line that closes the header.
  while (in_header || body_lines < lines) {
    if (server_service_stop(SERVER_STOP_POP3)) {
      rc = -1;
      break;
    }
    if (!Sys_x_ReadLine(file, line, sizeof line)) break;
    size_t length = strlen(line);
    // False for a piece of an overlong line and for a last line without a line end.
    bool complete = length > 0 && line[length - 1] == '\n';
    // Only a real line start is stuffed; the rest of a long line is not.
    if (at_line_start && line[0] == '.') block += '.';
    if (complete) {
      // CRLF and bare LF both leave as CRLF: "abc\r\n" has length 5, text 4, then 3 without the
      // CR; "abc\n" has length 4 and text 3.
      size_t text = length - 1;
      if (text > 0 && line[text - 1] == '\r') --text;
      block.append(line, text);
      block += "\r\n";
      // The line start test matters when a long header line is cut just before its line end: the
      // last piece is then empty text but not the blank line. The blank line itself is not counted
      // as body.
      if (in_header && at_line_start && text == 0)
        in_header = false;
      else if (!in_header)
        ++body_lines;
    } else {
      block.append(line, length);
    }
    ends_crlf = complete;
    at_line_start = complete;
    if (block.size() >= 4096) {
      if (chan_write(s.channel, block.data(), int(block.size()), drop.timeout) < 0) {
        Sys_x_Close(file);
        return POP3_END;
      }
      block.clear();
    }
  }
  Sys_x_Close(file);
  if (rc != 0) return POP3_END;
  // An unterminated last line is closed before the dot. The flag starts true, so an empty file
  // yields the dot alone.
  if (!ends_crlf) block += "\r\n";
  block += ".";
  if (pop3_send(s, block.c_str()) != 0) return POP3_END;
  drop.last = n;
  entry->flags |= POP3_MSG_READ;
  return 0;
}
