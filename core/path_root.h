// The server root as the rest of the server sees it (`g_root_dir`, set by
// server_setup): a copy of it, a path with it removed, and the source the
// spool-path layer asks for it.
#pragma once

#include <cstddef>
#include <string>

// The root text ending in '/', empty before set-up (`path_get_root`).
std::string path_root_get();
// The part of path after a leading root (compared ignoring case), or path
// itself when it does not begin with the root (`path_strip_root`). Points
// into path; null for null.
const char *path_root_strip(const char *path);
// Copies the root into buffer (size bytes, cut to fit). The function the
// program registers with path_spool_set_root_source at start-up.
void path_root_source(char *buffer, size_t size);
