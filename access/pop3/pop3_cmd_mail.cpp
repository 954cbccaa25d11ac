// The transaction commands of a logged-in session: STAT, LIST, UIDL, RETR,
// TOP, DELE, NOOP, LAST and RSET.
#include <cstdlib>
#include <cstring>
#include <string>

#include "access/pop3/pop3_private.h"
#include "core/user.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"

namespace {

// Longest LIST or UIDL line taken.
inline constexpr size_t kMaxArgLine = 31;

// Parses the decimal words after the command word: up to max of them into
// numbers. Returns how many there were, -1 when one is not a number.
int parse_numbers(const char *line, int *numbers, int max) {
  // For "TOP 2 10" this skips "TOP", stores 2 and 10 and returns 2. A bare command word returns 0,
  // which LIST and UIDL take as a request for the whole list.
  const char *p = line;
  while (*p && *p != ' ' && *p != '\t') ++p;  // the command word
  int count = 0;
  while (true) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    // A word beyond max is an error and not ignored, so "LIST 1 2" is refused.
    if (count == max) return -1;
    if (*p < '0' || *p > '9') return -1;
    long value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      if (value > 1000000000L) return -1;
      ++p;
    }
    // The number has to end at a blank or the end of the line, so "12x" is refused and not read as
    // 12.
    if (*p && *p != ' ' && *p != '\t') return -1;
    numbers[count++] = int(value);
  }
  return count;
}

// Sends head, one line per message not marked deleted, and "." in blocks
// of about 1 KB.
template <typename LineOf>
int send_listing(Pop3Session &s, const char *head, LineOf line_of) {
  Pop3Maildrop &drop = *s.drop;
  std::string block = std::string(head) + "\r\n";
  // A listed file name has at most 259 characters with its folder, so a message number, a blank
  // and the name fit in 300.
  char text[300];
  for (size_t i = 0; i < drop.messages.size(); ++i) {
    const Pop3MessageEntry &entry = drop.messages[i];
    // Deleted entries are passed over but keep their index, so the numbers do not shift: with
    // message 2 of 3 deleted, the lines are for 1 and 3.
    if (entry.flags & POP3_MSG_DELETED) continue;
    line_of(text, sizeof text, int(i + 1), entry);
    block += text;
    block += "\r\n";
    // The block is written only after a complete line, so it may exceed 1024 by part of one line,
    // and the next block starts at a line start.
    if (block.size() >= 1024) {
      if (chan_write(s.channel, block.data(), int(block.size()), drop.timeout) < 0)
        return POP3_END;
      block.clear();
    }
  }
  // What is left always ends in a line end or is empty, so the "." stands on a line of its own.
  // pop3_send finishes that line.
  block += ".";
  return pop3_send(s, block.c_str());
}

int maildrop_reply(Pop3Session &s) {
  return pop3_sendf(s, pop3_reply::kMaildrop, s.drop->count, (unsigned long)s.drop->total);
}

}  // namespace

// STAT
int pop3_cmd_stat(Pop3Session &s, const char *) {
  return pop3_sendf(s, pop3_reply::kStat, s.drop->count, (unsigned long)s.drop->total);
}

// LIST [n]
int pop3_cmd_list(Pop3Session &s, const char *line) {
  if (strlen(line) > kMaxArgLine) return pop3_send(s, pop3_reply::kArgTooLong);
  int n = 0;
  int words = parse_numbers(line, &n, 1);
  Pop3Maildrop &drop = *s.drop;
  if (words == 1) {
    int code = 0;
    Pop3MessageEntry *entry = pop3_find_entry(drop, n, &code);
    // Number 0, a number past the end and a deleted message all get this same reply; the code that
    // tells them apart is not used here.
    if (!entry) return pop3_send(s, pop3_reply::kNoSuchMessage);
    return pop3_sendf(s, pop3_reply::kStat, n, (unsigned long)entry->size);
  }
  if (words < 0) return pop3_send(s, pop3_reply::kNoSuchMessage);
  char head[64];
  // The head uses the STAT format, so both commands report the same count and total, without
  // deleted messages.
  Sys_x_Snprintf(head, sizeof head, pop3_reply::kStat, drop.count, (unsigned long)drop.total);
  return send_listing(s, head, [](char *text, size_t size, int n, const Pop3MessageEntry &entry) {
    Sys_x_Snprintf(text, size, pop3_reply::kListLine, n, (unsigned long)entry.size);
  });
}

// UIDL [n]
int pop3_cmd_uidl(Pop3Session &s, const char *line) {
  if (strlen(line) > kMaxArgLine) return pop3_send(s, pop3_reply::kArgTooLong);
  int n = 0;
  int words = parse_numbers(line, &n, 1);
  Pop3Maildrop &drop = *s.drop;
  // The unique id is the file name without its folder: "new\\a" and "cur\\a" both give "a", so the
  // id does not depend on the folder. Names from the remote store that have no backslash are used
  // whole.
  auto uid = [](const Pop3MessageEntry &entry) {
    size_t slash = entry.name.find('\\');
    return slash == std::string::npos ? entry.name : entry.name.substr(slash + 1);
  };
  if (words == 1) {
    int code = 0;
    Pop3MessageEntry *entry = pop3_find_entry(drop, n, &code);
    if (!entry) return pop3_send(s, pop3_reply::kNoSuchMessage);
    return pop3_sendf(s, pop3_reply::kUidlOne, n, uid(*entry).c_str());
  }
  if (words < 0) return pop3_send(s, pop3_reply::kNoSuchMessage);
  char head[32];
  Sys_x_Snprintf(head, sizeof head, pop3_reply::kUidlCount, drop.count);
  return send_listing(s, head, [&](char *text, size_t size, int n, const Pop3MessageEntry &entry) {
    Sys_x_Snprintf(text, size, "%d %s", n, uid(entry).c_str());
  });
}

// RETR n
int pop3_cmd_retr(Pop3Session &s, const char *line) {
  int n = 0;
  // Exactly one number is required; a missing one returns 0 and is refused like a malformed one.
  if (parse_numbers(line, &n, 1) != 1) return pop3_send(s, pop3_reply::kInvalidSyntax);
  return pop3_send_message(s, n);
}

// TOP n m
int pop3_cmd_top(Pop3Session &s, const char *line) {
  int numbers[2] = {0, 0};
  if (parse_numbers(line, numbers, 2) != 2) return pop3_send(s, pop3_reply::kInvalidSyntax);
  return pop3_send_top(s, numbers[0], numbers[1]);
}

// DELE n
int pop3_cmd_dele(Pop3Session &s, const char *line) {
  int n = 0;
  if (parse_numbers(line, &n, 1) != 1) return pop3_send(s, pop3_reply::kInvalidSyntax);
  Pop3Maildrop &drop = *s.drop;
  // The client gets a +OK text here although nothing is marked. pop3_commit_deletes tests the same
  // switch again.
  if (drop.user->disable_pop3_delete) return pop3_send(s, pop3_reply::kNoDelete);
  int code = 0;
  Pop3MessageEntry *entry = pop3_find_entry(drop, n, &code);
  // Unlike LIST and UIDL, this passes the code on, so an out-of-range number and an already
  // deleted message can be told apart.
  if (!entry) return pop3_reply_error(s, code);
  // Only the mark is set; the file stays until pop3_commit_deletes. Count and total drop at once:
  // 3 messages of 300 bytes become 2 of 200 after a 100-byte one is deleted. pop3_find_entry
  // refuses marked entries, so none is subtracted twice.
  entry->flags |= POP3_MSG_DELETED;
  drop.count--;
  drop.total -= entry->size;
  drop.last = n;
  return pop3_send(s, pop3_reply::kDeleted);
}

// NOOP
int pop3_cmd_noop(Pop3Session &s, const char *) { return maildrop_reply(s); }

// LAST
int pop3_cmd_last(Pop3Session &s, const char *) {
  return pop3_sendf(s, pop3_reply::kLast, s.drop->last);
}

// RSET
int pop3_cmd_rset(Pop3Session &s, const char *) {
  Pop3Maildrop &drop = *s.drop;
  // Both sums are rebuilt from the entries, not adjusted, so after the loop they cover the whole
  // list again, as at login.
  drop.count = 0;
  drop.total = 0;
  for (Pop3MessageEntry &entry : drop.messages) {
    if (entry.flags & POP3_MSG_DELETED) entry.flags = 0;
    drop.count++;
    drop.total += entry.size;
  }
  drop.last = 0;
  return maildrop_reply(s);
}
