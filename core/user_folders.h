// The folders of an account: the "folder" entries of folder.xml in its home
// directory, each a folder code (the directory right below the Maildir) and
// a folder name. Anything that files mail into a folder a user or a remote
// account named (filter moves, the POP3 agent's moveto) asks here, so a name
// from outside never becomes a path of its own.
#pragma once

#include <string>

// The folder code of the folder that value names in the folder.xml of the
// home directory home (ending in '/'): by its code, or by its name ignoring
// case. "" (the inbox) when value is not one plain name, when folder.xml
// has no such folder, or for the Maildir's own directories ("new", "cur",
// "tmp"), and for codes that are not one plain name.
std::string user_folders_find(const std::string &home, const std::string &value);
