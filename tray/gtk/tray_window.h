// The tray panel's window and notification-area icon: builds the form,
// refreshes it every 5 seconds from the service states, and runs until the
// panel quits or the session ends.
#pragma once

// Runs the panel; returns the program's exit status (1 when no display can
// be opened). argc/argv are the toolkit's options.
int tray_window_run(int argc, char **argv);
