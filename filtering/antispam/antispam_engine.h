// The anti-spam engine's life: start-up (rule files, score lists, themes,
// content lists, intent files), the reloads of the refresh thread, and the
// ready flag the check waits for.
#pragma once

// Start-up step "anti-spam engine": loads the spam and white-list rule
// files through the filters, the score lists and the theme list, then marks
// the engine ready. Returns 0.
int antispam_init();
// Marks the engine ready or not (tests).
void antispam_set_ready(bool ready);
bool antispam_ready();

// One refresh pass over the engine's own files (rule files, score lists,
// themes), each loaded again when its write time changed.
void antispam_refresh();

// Everything the refresh thread reloads for the anti-spam side: the system
// black and white lists, the learned spam IP list, the greylist white list,
// the content lists, the intent files and the engine's files.
void antispam_reload_all();
