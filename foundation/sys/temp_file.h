// Temporary file names made under the temp-name mutex, so that names made by
// any thread of the process never repeat while the counter runs.
#pragma once

#include <cstddef>

// Sys_x_TempFileName under the process-wide temp-name mutex. Returns the
// buffer, or null when the name does not fit into size bytes.
char *temp_file_path(char *buffer, size_t size);
