// The header list of a message: every header line of the header section in
// file order (duplicates kept), each with its name and its unfolded-as-read
// value. Read from and written to BufFiles by the spool and delivery code.
#pragma once

#include "foundation/sys/sys_x_file.h"

#include <string>

// Longest header name kept; longer names are cut.
inline constexpr int MSGHDR_NAME_MAX = 255;
// Longest header line read at once.
inline constexpr int MSGHDR_LINE_MAX = 1536;

// One header: name is the text before the first colon, value the text after
// it with leading spaces and tabs removed; continuation lines are appended
// after a CRLF with their leading white space kept. Both from Sys_x_Alloc.
struct MsgHeader {
  MsgHeader *next;
  char *name;
  char *value;
};

// New node with copies of name (cut to MSGHDR_NAME_MAX) and value (null
// becomes ""). Null with ERR_MEMORY recorded.
[[nodiscard]] MsgHeader *msghdr_new(const char *name, const char *value);
// First node whose name equals name ignoring case, or null.
MsgHeader *msghdr_find(MsgHeader *list, const char *name);
// With replace set and a node of that name present, replaces its value;
// otherwise appends a new node. 0, or ERR_MEMORY.
int msghdr_set(MsgHeader **list, const char *name, const char *value, int replace);
// Replaces the value of the first node of that name ("" for a null value);
// nothing when absent. 0, or ERR_MEMORY.
int msghdr_replace(MsgHeader *list, const char *name, const char *value);
// Reads a header section from the file's position up to and including the
// empty line that ends it (or the end of the file) and appends its headers
// to *list. flag is kept for callers and has no effect. 0, or the error code
// with the file position put back where the open header began.
int msghdr_list_parse(BufFile *file, MsgHeader **list, int flag);
// Writes every node as "name: value\r\n". 0, or ERR_FILE_WRITE.
int msghdr_list_write(BufFile *file, const MsgHeader *list);
// Reads one whole line through its LF (any length, NUL bytes kept, CR and LF
// kept) into *out. False at the end of the file with nothing read.
bool msghdr_read_line(BufFile *file, std::string *out);
// Frees every node; null-safe.
void msghdr_list_free(MsgHeader *list);
