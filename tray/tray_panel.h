// The tray panel's decisions, free of any toolkit: the language chosen from
// the code page, every text the window, the tray tip and the message boxes
// show, what a button press does, which tray mouse messages show the window
// and which unloads end the program. The window (tray/gtk) only draws what
// these functions return, so every rule is tested without a display.
#pragma once

#include <string>

// Code pages that pick a language; any other one gives English.
inline constexpr int TRAY_CP_SIMPLIFIED = 936;
inline constexpr int TRAY_CP_TRADITIONAL = 950;
inline constexpr int TRAY_CP_OTHER = 1252;

// The services the panel watches.
inline constexpr const char *TRAY_MAIL_SERVICE = "Corvane";
inline constexpr const char *TRAY_WEBMAIL_SERVICE = "Corvane_Web(Tomcat6)";
inline constexpr const char *TRAY_ANTISPAM_SERVICE = "SA_Server";

// The tip holds at most this many bytes before its terminating NUL.
inline constexpr int TRAY_TIP_MAX = 63;

// Message box icons: information after a success, error after a failure.
inline constexpr int TRAY_ICON_INFORMATION = 64;
inline constexpr int TRAY_ICON_ERROR = 16;

// The code page from the locale environment, read the way the C library
// would choose its locale (LC_ALL, then LC_CTYPE, then LANG; the first one
// set and not empty): Simplified Chinese locales (zh_CN, zh_SG) and GB
// codesets give 936, Traditional ones (zh_TW, zh_HK, zh_MO) and Big5 give
// 950, anything else 1252.
int tray_code_page_from_env();
// The same rule on one locale name ("zh_TW.UTF-8", "C", "" ...).
int tray_code_page_of_locale(const char *locale);

// What the window shows for the two running flags.
struct TrayView {
  std::string caption;       // window title: the mail service name and "Control"
  std::string label_mail;    // caption of the mail state
  std::string label_webmail;  // caption of the web-mail state
  std::string quit;          // quit button
  std::string mail_state;    // state words
  std::string webmail_state;
  std::string mail_button;   // start or stop the mail service
  std::string webmail_button;
  std::string tip;           // tray tip, at most TRAY_TIP_MAX bytes
};
TrayView tray_view(int code_page, bool mail_running, bool webmail_running);

// The tip: the service name followed directly by the state word, cut to
// TRAY_TIP_MAX bytes without splitting a character.
std::string tray_tip(int code_page, const char *service, bool running);

// The two services a button acts on.
enum TrayTarget : int { TRAY_TARGET_MAIL = 0, TRAY_TARGET_WEBMAIL = 1 };

// A message box after a start or stop.
struct TrayMessage {
  std::string title;
  std::string text;
  int icon;  // TRAY_ICON_INFORMATION or TRAY_ICON_ERROR
};
// stopping: true when the button stopped the service (it was running).
TrayMessage tray_message(int code_page, TrayTarget target, bool stopping, bool ok);

// State of a service as the panel counts it: 2 (stopped) for the stopped and
// stop-pending states, 1 (running) for every other state and for a query
// that failed.
inline constexpr int TRAY_STATE_RUNNING = 1;
inline constexpr int TRAY_STATE_STOPPED = 2;
int tray_state_of(bool query_ok, int current_state);

// Tray mouse messages arrive as the X value of a mouse-move event: the
// message number times the twips per pixel (15). True when that value asks
// to show the window (its low byte 0x0C or 0x2D; a left double click gives
// 0x2D).
inline constexpr int TRAY_TWIPS_PER_PIXEL = 15;
bool tray_mouse_shows_window(int x);
// The X value of a mouse message number (0x203 for a left double click).
inline int tray_mouse_x(int message) { return message * TRAY_TWIPS_PER_PIXEL; }

// Why the window is asked to unload: 0 its close box, 1 the program, 2 the
// session ends, 3 the task manager, 4 an owner form, 5 the application.
// True when the window really unloads; false when it is only hidden (the
// close box and program requests while not quitting).
bool tray_unload_allowed(bool quitting, int unload_mode);

// Pixels of a size or place given in twips.
inline int tray_pixels(int twips) { return twips / TRAY_TWIPS_PER_PIXEL; }
