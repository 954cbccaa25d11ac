// Emptying a working directory without ever leaving it.
//
// The server empties its temp, locks and control directories at start. Those
// live under a root that other programs may write into, so the emptying
// works on directory descriptors and never follows a symbolic link: a link
// found inside is removed itself (its target stays), and a directory path
// that is itself a link is refused instead of emptied.
#pragma once

// Deletes everything below directory; the directory itself stays. 0, also for
// a missing directory. ERR_OPENDIR (recorded) when the path is a symbolic
// link, not a directory, or cannot be opened; ERR_FILE_REMOVE or
// ERR_DIR_REMOVE (recorded) for the first entry that could not be deleted,
// after trying all others.
int dir_purge(const char *directory);
// The same for base/relative, where no component of relative may be a
// symbolic link either (base itself may be one: it is the caller's trusted
// root). 0 also when a component is missing; ERR_OPENDIR when one is a link
// or not a directory.
int dir_purge_at(const char *base, const char *relative);
