// Header lists: parse a header section from a BufFile, find, set, write.
#include "transport/spool/msghdr.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"

#include <cstring>
#include <string>

namespace {

// Cuts at max bytes and still ends the copy with a NUL. Null means no memory; the error is left
// for the caller to record.
char *dup_cut(const char *text, size_t max) {
  size_t n = std::min(strlen(text), max);
  char *copy = static_cast<char *>(Sys_x_Alloc(n + 1));
  if (!copy) return nullptr;
  memcpy(copy, text, n);
  copy[n] = 0;
  return copy;
}

// Walks the address of each link, so an empty list and a tail need no separate case. The node's
// next must already be null, and as msghdr_new does not set it, that rests on zeroed memory from
// Sys_x_Alloc.
void append_node(MsgHeader **list, MsgHeader *node) {
  while (*list) list = &(*list)->next;
  *list = node;
}

bool is_blank_line(const std::string &line) { return line == "\r\n" || line == "\n" || line == "\r"; }

void chomp(std::string &text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
}

}  // namespace

bool msghdr_read_line(BufFile *file, std::string *out) {
  char chunk[MSGHDR_LINE_MAX + 1];
  out->clear();
  // A line longer than the buffer arrives in pieces, which are joined until one ends in LF or the
  // file ends.
  for (;;) {
    int64_t before = Sys_x_Tell(file);
    if (!Sys_x_ReadLine(file, chunk, sizeof chunk)) break;
    // The count from the positions: a NUL byte inside the line is data too.
    size_t n = size_t(Sys_x_Tell(file) - before);
    out->append(chunk, std::min(n, sizeof chunk - 1));
    // The test for n == 0 comes first, as back() must not be called on an empty string.
    if (n == 0 || out->back() == '\n') break;
  }
  return !out->empty();
}

MsgHeader *msghdr_new(const char *name, const char *value) {
  auto *node = static_cast<MsgHeader *>(Sys_x_Alloc(sizeof(MsgHeader)));
  if (!node) {
    (void)err_set(ERR_MEMORY);
    return nullptr;
  }
  node->name = dup_cut(name ? name : "", MSGHDR_NAME_MAX);
  node->value = str_dup(value ? value : "");
  if (!node->name || !node->value) {
    // Both copies are tried before the check, so the list free can release a node with only one of
    // them made.
    msghdr_list_free(node);
    (void)err_set(ERR_MEMORY);
    return nullptr;
  }
  return node;
}

MsgHeader *msghdr_find(MsgHeader *list, const char *name) {
  for (; list; list = list->next)
    if (str_compare_nocase(list->name, name) == 0) return list;
  return nullptr;
}

int msghdr_replace(MsgHeader *list, const char *name, const char *value) {
  MsgHeader *node = msghdr_find(list, name);
  if (!node) return 0;
  // The copy is made before the old value is freed: a failure leaves the node unchanged, and value
  // may even point into the old text.
  char *copy = str_dup(value ? value : "");
  if (!copy) return err_fail(ERR_MEMORY);
  Sys_x_Free(node->value);
  node->value = copy;
  return 0;
}

int msghdr_set(MsgHeader **list, const char *name, const char *value, int replace) {
  if (replace && msghdr_find(*list, name)) return msghdr_replace(*list, name, value);
  MsgHeader *node = msghdr_new(name, value);
  if (!node) return ERR_MEMORY;
  append_node(list, node);
  return 0;
}

int msghdr_list_parse(BufFile *file, MsgHeader **list, int flag) {
  (void)flag;
  std::string line, name, value;
  bool open = false;
  int64_t open_at = Sys_x_Tell(file);
  // A header stays open in name and value until the next header line or the end, since
  // continuation lines may still add to it.
  auto close_open = [&]() -> int {
    if (!open) return 0;
    open = false;
    MsgHeader *node = msghdr_new(name.c_str(), value.c_str());
    if (!node) return ERR_MEMORY;
    append_node(list, node);
    return 0;
  };
  for (;;) {
    int64_t line_at = Sys_x_Tell(file);
    try {
      if (!msghdr_read_line(file, &line)) break;
    } catch (...) {
      (void)Sys_x_Seek(file, open_at, 0);
      return err_fail(ERR_MEMORY);
    }
    // Tested before chomp, which would erase the difference between the closing line and others.
    if (is_blank_line(line)) break;
    chomp(line);
    if (line[0] == ' ' || line[0] == '\t') {
      // "Subject: a" followed by " b" gives the value "a", CRLF, " b". With no header open the
      // continuation is dropped.
      if (open) {
        try {
          value += "\r\n";
          value += line;
        } catch (...) {
          (void)Sys_x_Seek(file, open_at, 0);
          return err_fail(ERR_MEMORY);
        }
      }
      continue;
    }
    if (close_open() != 0) {
      (void)Sys_x_Seek(file, line_at, 0);
      return ERR_MEMORY;
    }
    size_t colon = line.find(':');
    // The previous header is already closed here, so continuations of a line without a colon are
    // dropped along with it.
    if (colon == std::string::npos) continue;
    name.assign(line, 0, std::min(colon, size_t(MSGHDR_NAME_MAX)));
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) v++;
    value.assign(line, v, std::string::npos);
    open = true;
    open_at = line_at;
  }
  // The last header has no following line to close it.
  if (close_open() != 0) {
    (void)Sys_x_Seek(file, open_at, 0);
    return ERR_MEMORY;
  }
  return 0;
}

int msghdr_list_write(BufFile *file, const MsgHeader *list) {
  for (; list; list = list->next)
    if (Sys_x_Printf(file, "%s: %s\r\n", list->name, list->value) < 0)
      return err_fail(ERR_FILE_WRITE, Sys_x_FilePath(file));
  return 0;
}

void msghdr_list_free(MsgHeader *list) {
  while (list) {
    MsgHeader *next = list->next;
    Sys_x_Free(list->name);
    Sys_x_Free(list->value);
    Sys_x_Free(list);
    list = next;
  }
}
