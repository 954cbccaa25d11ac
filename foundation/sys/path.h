// Path text helpers: the separator is '/'.
#pragma once

#include <cstddef>

// Appends '/' in place unless the text already ends with one ("" becomes
// "/"). ERR_FILE_CREATE (recorded) when size bytes have no room for it.
int path_add_backslash(char *path, size_t size);
// Splits path into the directory through the last '/' (inclusive), the base
// name up to the last dot after it and the extension from that dot
// (inclusive; empty without a dot). Each output is optional and must hold
// strlen(path) + 1 bytes.
void path_split(const char *path, char *directory_out, char *base_out, char *extension_out);
// The part after the last '/' (the whole text without one); out holds
// strlen(path) + 1 bytes.
void path_base_name(const char *path, char *out);
