// The virtual-domain map (`g_vdomain_map`, conf/virtualdomains.xml): a
// domain name that stands for a served domain. Lookups that find nothing
// under a virtual name are repeated under its real domain.
#pragma once

struct VirtualDomainMap;

// The process-wide map.
VirtualDomainMap *vdomain_map();
// A separate empty map (tests); free with vdomain_map_free.
VirtualDomainMap *vdomain_map_new();
void vdomain_map_free(VirtualDomainMap *map);

// Reads the file at path and replaces the map's entries in one step. 0, also
// when the file cannot be read (the map stays); 1 on a parse error (logged
// "Error in virtualdomains.xml file(...)", the map stays).
int vdomain_map_load(VirtualDomainMap *map, const char *path);
// The same for a text (name is only used in the log line).
int vdomain_map_load_text(VirtualDomainMap *map, const char *text, const char *name);
// A new copy of the real domain of name (any case), or null. Free with
// Sys_x_Free.
char *vdomain_map_lookup(VirtualDomainMap *map, const char *name);
bool vdomain_map_contains(VirtualDomainMap *map, const char *name);

// Set-up step: loads <root>conf/virtualdomains.xml into vdomain_map().
int vdomain_map_setup();
