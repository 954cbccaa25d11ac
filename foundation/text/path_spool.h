// The spool directory under the server root.
//
// The root directory belongs to the server core; it registers a source for
// it at start-up with path_spool_set_root_source, so this layer needs no
// upward link.
#pragma once

#include <cstddef>

// Writes the server root (ending in '/') into buffer, at most size bytes
// with the terminator.
using PathRootSource = void (*)(char *buffer, size_t size);

// Registers the function that gives the server root; null unregisters.
void path_spool_set_root_source(PathRootSource source);

// Writes the root followed by "spool" into buffer (size bytes). 0;
// ERR_MAIL_ROOT_NOT_FOUND (recorded) when no root source is registered or
// the root is empty; -1 for a null buffer or when the path does not fit.
int path_spool_dir(char *buffer, size_t size);
