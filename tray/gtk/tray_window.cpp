// The tray panel over GTK 3 (tray_window.h).
//
// The form is laid out from its sizes in twips at 15 per pixel. Every text
// and decision comes from tray/tray_panel.h; this file only draws them and
// turns toolkit events into the panel's events: a button press, the close
// box (unload mode 0), a minimise, the end of the session (SIGTERM, SIGINT
// or SIGHUP: unload mode 2) and the tray icon's mouse messages, which reach
// the panel as the X value the notification area would give
// (tray_mouse_x).
//
// With LAMPLET_QZ_TRACE set to a non-empty value the panel writes what it
// shows to standard error, one line per change, so tests can follow it
// without reading pixels.
#include "tray/gtk/tray_window.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "tray/tray_panel.h"
#include "tray/tray_service.h"

namespace {

// Refresh period of the states.
constexpr guint kRefreshMs = 5000;
// Picture boxes of the two icons: 540 twips square.
constexpr int kIconTwips = 540;
// The unload mode of the session's end.
constexpr int kUnloadSystem = 2;
constexpr int kUnloadCloseBox = 0;

// Mouse message numbers the notification area reports.
constexpr int kLeftDown = 0x201;
constexpr int kLeftUp = 0x202;
constexpr int kLeftDouble = 0x203;
constexpr int kRightDown = 0x204;
constexpr int kRightUp = 0x205;
constexpr int kRightDouble = 0x206;

struct Panel {
  int code_page = TRAY_CP_OTHER;
  bool mail_running = false;
  bool webmail_running = false;
  bool antispam_running = false;
  bool quitting = false;
  bool trace = false;
  GtkWidget *window = nullptr;
  GtkWidget *label1 = nullptr, *lbl_mail = nullptr, *cmd_mail = nullptr;
  GtkWidget *label3 = nullptr, *lbl_webmail = nullptr, *cmd_webmail = nullptr;
  GtkWidget *cmd_quit = nullptr;
  GtkStatusIcon *icon = nullptr;
  GdkPixbuf *pic_start = nullptr, *pic_stop = nullptr;
  guint timer = 0;
  std::string last_view;
};

Panel g_panel;

void trace(const std::string &line) {
  if (!g_panel.trace) return;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// One lamp: a bulb on a base, lit (warm yellow with a glow) or unlit (grey).
GdkPixbuf *draw_lamp(bool lit) {
  int size = tray_pixels(kIconTwips);
  cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t *cr = cairo_create(surface);
  double cx = size / 2.0, cy = size * 0.40, r = size * 0.28;
  if (lit) {
    cairo_pattern_t *glow = cairo_pattern_create_radial(cx, cy, r * 0.5, cx, cy, r * 1.6);
    cairo_pattern_add_color_stop_rgba(glow, 0, 1.0, 0.9, 0.3, 0.8);
    cairo_pattern_add_color_stop_rgba(glow, 1, 1.0, 0.9, 0.3, 0.0);
    cairo_set_source(cr, glow);
    cairo_paint(cr);
    cairo_pattern_destroy(glow);
  }
  cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
  if (lit) cairo_set_source_rgb(cr, 1.0, 0.85, 0.1);
  else cairo_set_source_rgb(cr, 0.62, 0.62, 0.62);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 0.25, 0.25, 0.25);
  cairo_set_line_width(cr, 1.2);
  cairo_stroke(cr);
  // The base: two bands under the bulb.
  cairo_set_source_rgb(cr, 0.35, 0.35, 0.4);
  cairo_rectangle(cr, cx - r * 0.55, cy + r * 0.95, r * 1.1, r * 0.35);
  cairo_rectangle(cr, cx - r * 0.45, cy + r * 1.4, r * 0.9, r * 0.35);
  cairo_fill(cr);
  cairo_destroy(cr);
  GdkPixbuf *pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

void set_bold(GtkWidget *label) {
  PangoAttrList *attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  pango_attr_list_insert(attrs, pango_attr_size_new(9 * PANGO_SCALE));
  gtk_label_set_attributes(GTK_LABEL(label), attrs);
  pango_attr_list_unref(attrs);
}

// Places a control at its twips.
void place(GtkWidget *fixed, GtkWidget *control, int x, int y, int w, int h) {
  gtk_widget_set_size_request(control, tray_pixels(w), tray_pixels(h));
  gtk_fixed_put(GTK_FIXED(fixed), control, tray_pixels(x), tray_pixels(y));
}

// Adds (first call) or modifies the tray icon for the mail service's state.
void show_program_in_tray(bool running) {
  TrayView view = tray_view(g_panel.code_page, running, g_panel.webmail_running);
  GdkPixbuf *picture = running ? g_panel.pic_start : g_panel.pic_stop;
  if (!g_panel.icon) {
    g_panel.icon = gtk_status_icon_new_from_pixbuf(picture);
    trace("icon added");
  } else {
    gtk_status_icon_set_from_pixbuf(g_panel.icon, picture);
  }
  gtk_status_icon_set_tooltip_text(g_panel.icon, view.tip.c_str());
  gtk_status_icon_set_visible(g_panel.icon, TRUE);
}

void remove_tray_icon() {
  if (!g_panel.icon) return;
  gtk_status_icon_set_visible(g_panel.icon, FALSE);
  g_object_unref(g_panel.icon);
  g_panel.icon = nullptr;
  trace("icon removed");
}

// Shows the window in its normal state, or hides it.
void no_sys_icon(bool show) {
  if (show) {
    gtk_window_deiconify(GTK_WINDOW(g_panel.window));
    gtk_widget_show_all(g_panel.window);
    gtk_window_present(GTK_WINDOW(g_panel.window));
    trace("window shown");
  } else {
    gtk_widget_hide(g_panel.window);
    trace("window hidden");
  }
}

void run_query() {
  TrayStates states = tray_service_query_all();
  g_panel.mail_running = states.mail;
  g_panel.webmail_running = states.webmail;
  g_panel.antispam_running = states.antispam;  // queried, shown nowhere
  TrayView v = tray_view(g_panel.code_page, states.mail, states.webmail);
  gtk_label_set_text(GTK_LABEL(g_panel.lbl_mail), v.mail_state.c_str());
  gtk_button_set_label(GTK_BUTTON(g_panel.cmd_mail), v.mail_button.c_str());
  gtk_label_set_text(GTK_LABEL(g_panel.lbl_webmail), v.webmail_state.c_str());
  gtk_button_set_label(GTK_BUTTON(g_panel.cmd_webmail), v.webmail_button.c_str());
  if (g_panel.window) show_program_in_tray(states.mail);
  std::string line = "view mail=\"" + v.mail_state + "\" mail_button=\"" + v.mail_button +
                     "\" webmail=\"" + v.webmail_state + "\" webmail_button=\"" +
                     v.webmail_button + "\" tip=\"" + v.tip + "\"";
  if (line != g_panel.last_view) {
    g_panel.last_view = line;
    trace(line);
  }
}

gboolean on_timer(gpointer) {
  run_query();
  return G_SOURCE_CONTINUE;
}

void message_box(const TrayMessage &m) {
  trace("message title=\"" + m.title + "\" icon=" + std::to_string(m.icon) + " text=\"" +
        m.text + "\"");
  GtkWidget *dialog = gtk_message_dialog_new(
      GTK_WINDOW(g_panel.window), GTK_DIALOG_MODAL,
      m.icon == TRAY_ICON_INFORMATION ? GTK_MESSAGE_INFO : GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
      "%s", m.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), m.title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  trace("message closed");
}

// Starts the service when it is stopped, stops it when it runs, says how it
// went, and refreshes.
void toggle(TrayTarget target) {
  bool running = target == TRAY_TARGET_MAIL ? g_panel.mail_running : g_panel.webmail_running;
  const char *name = target == TRAY_TARGET_MAIL ? TRAY_MAIL_SERVICE : TRAY_WEBMAIL_SERVICE;
  bool ok = running ? tray_service_stop(name) : tray_service_start(name);
  message_box(tray_message(g_panel.code_page, target, running, ok));
  run_query();
}

void on_cmd_mail(GtkButton *, gpointer) { toggle(TRAY_TARGET_MAIL); }
void on_cmd_webmail(GtkButton *, gpointer) { toggle(TRAY_TARGET_WEBMAIL); }

void quit_panel() {
  remove_tray_icon();
  g_panel.quitting = true;
  if (g_panel.timer) g_source_remove(g_panel.timer);
  g_panel.timer = 0;
  trace("quit");
  gtk_main_quit();
}

void on_cmd_quit(GtkButton *, gpointer) { quit_panel(); }

// The close box: only hides the window unless the panel is quitting.
gboolean on_delete(GtkWidget *, GdkEvent *, gpointer) {
  if (!tray_unload_allowed(g_panel.quitting, kUnloadCloseBox)) {
    no_sys_icon(false);
    return TRUE;
  }
  quit_panel();
  return TRUE;
}

// A minimised window is hidden.
gboolean on_window_state(GtkWidget *, GdkEventWindowState *event, gpointer) {
  if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
      (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED))
    no_sys_icon(false);
  return FALSE;
}

// The end of the session unloads the panel.
gboolean on_end_signal(gpointer) {
  if (tray_unload_allowed(g_panel.quitting, kUnloadSystem)) quit_panel();
  return G_SOURCE_REMOVE;
}

void on_tray_mouse_message(int message) {
  if (tray_mouse_shows_window(tray_mouse_x(message))) no_sys_icon(true);
}

int mouse_message_of(const GdkEventButton *event) {
  bool left = event->button == 1, right = event->button == 3;
  switch (event->type) {
    case GDK_BUTTON_PRESS: return left ? kLeftDown : right ? kRightDown : 0;
    case GDK_2BUTTON_PRESS: return left ? kLeftDouble : right ? kRightDouble : 0;
    case GDK_BUTTON_RELEASE: return left ? kLeftUp : right ? kRightUp : 0;
    default: return 0;
  }
}

gboolean on_icon_button(GtkStatusIcon *, GdkEventButton *event, gpointer) {
  int message = mouse_message_of(event);
  if (message) on_tray_mouse_message(message);
  return FALSE;
}

// The form with its controls and the captions of its language.
void load_form() {
  TrayView v = tray_view(g_panel.code_page, false, false);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_panel.window = window;
  gtk_window_set_title(GTK_WINDOW(window), v.caption.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_default_size(GTK_WINDOW(window), tray_pixels(2895), tray_pixels(3075));
  gtk_window_set_icon(GTK_WINDOW(window), g_panel.pic_start);

  // The form's font is the small dialog size its twips were laid out for.
  GtkCssProvider *css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window, button, label { font-size: 8pt; }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GtkWidget *fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, tray_pixels(2895), tray_pixels(3075));
  gtk_container_add(GTK_CONTAINER(window), fixed);

  // The controls and their places in twips.
  enum Kind { LABEL, STATE, BUTTON };
  const struct {
    GtkWidget **slot;
    Kind kind;
    int x, y, w, h;
    const std::string *text;  // fixed caption, or null when the refresh sets it
  } controls[] = {
      {&g_panel.label1, LABEL, 240, 360, 1575, 255, &v.label_mail},
      {&g_panel.lbl_mail, STATE, 1800, 360, 975, 255, nullptr},
      {&g_panel.cmd_mail, BUTTON, 360, 765, 2055, 330, nullptr},
      {&g_panel.label3, LABEL, 240, 1320, 1785, 255, &v.label_webmail},
      {&g_panel.lbl_webmail, STATE, 2025, 1320, 870, 255, nullptr},
      {&g_panel.cmd_webmail, BUTTON, 360, 1620, 2040, 375, nullptr},
      {&g_panel.cmd_quit, BUTTON, 360, 2400, 2040, 375, &v.quit},
  };
  for (const auto &c : controls) {
    const char *text = c.text ? c.text->c_str() : "";
    GtkWidget *control;
    if (c.kind == BUTTON) {
      control = gtk_button_new_with_label(text);
    } else {
      control = gtk_label_new(text);
      gtk_label_set_xalign(GTK_LABEL(control), 0.0f);
      if (c.kind == STATE) set_bold(control);
    }
    *c.slot = control;
    place(fixed, control, c.x, c.y, c.w, c.h);
  }

  g_signal_connect(g_panel.cmd_mail, "clicked", G_CALLBACK(on_cmd_mail), nullptr);
  g_signal_connect(g_panel.cmd_webmail, "clicked", G_CALLBACK(on_cmd_webmail), nullptr);
  g_signal_connect(g_panel.cmd_quit, "clicked", G_CALLBACK(on_cmd_quit), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  g_panel.quitting = false;
}

}  // namespace

int tray_window_run(int argc, char **argv) {
  const char *trace_env = std::getenv("LAMPLET_QZ_TRACE");
  g_panel.trace = trace_env && *trace_env;
  // The language comes from the environment alone (tray_code_page_from_env);
  // the C library's locale stays "C", which GTK needs only for messages.
  gtk_disable_setlocale();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "lamplet_qz: cannot open the display\n");
    return 1;
  }
  g_panel.code_page = tray_code_page_from_env();
  g_panel.pic_start = draw_lamp(true);
  g_panel.pic_stop = draw_lamp(false);
  load_form();
  run_query();
  no_sys_icon(true);
  show_program_in_tray(g_panel.mail_running);
  g_signal_connect(g_panel.icon, "button-press-event", G_CALLBACK(on_icon_button), nullptr);
  g_signal_connect(g_panel.icon, "button-release-event", G_CALLBACK(on_icon_button), nullptr);
  g_panel.timer = g_timeout_add(kRefreshMs, on_timer, nullptr);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_end_signal, nullptr);
  gtk_main();
  remove_tray_icon();
  gtk_widget_destroy(g_panel.window);
  g_object_unref(g_panel.pic_start);
  g_object_unref(g_panel.pic_stop);
  return 0;
}
