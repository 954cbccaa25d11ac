// Making working directories under a root without ever leaving it.
//
// Set-up makes the directories it needs under the server root. Other
// programs may write into that root, so a directory below it that is a
// symbolic link could lead anywhere: every component is opened without
// following links and made relative to its parent's descriptor, never
// through a link.
#pragma once

// Makes base/relative and every missing directory on the way to it (mode
// 0750). base itself may be a link: it is the caller's trusted root. 0 when
// all exist or were made; ERR_DIR_CREATE, recorded with the path of the
// component, when one is a symbolic link, is not a directory or cannot be
// made.
[[nodiscard]] int dir_make_at(const char *base, const char *relative);
