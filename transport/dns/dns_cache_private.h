// What the cache's files share.
#pragma once

#include <string>

// The lock name of an entry path: the path without the server root.
std::string dns_cache_lock_name(const char *path);
// "<root>dnscache/", empty before set-up.
std::string dns_cache_dir();
