// The tray control panel: shows whether the mail service and the web-mail
// service run, and starts or stops them.
#include "tray/gtk/tray_window.h"

int main(int argc, char **argv) { return tray_window_run(argc, argv); }
