/*
 * WindowStateKeeper loads the saved states when it is constructed and applies one to a window in
 * restore. track connects configure, delete and destroy handlers that share one Tracked record per
 * window. Configure events schedule a single idle read of the normal geometry, so maximised or
 * fullscreen sizes never replace it. capture merges that geometry with the window's live flags
 * into the map, and write saves the whole map, both when a window is asked to close and, through
 * save_all, for every window still tracked at shutdown.
 */
#include "platform/facilities/window_state_gtk.hpp"

#include <algorithm>
#include <cstdio>

namespace kelvara::platform {

struct WindowStateKeeper::Tracked {
  WindowStateKeeper* keeper;
  GtkWindow* window;  // not owned; forgotten when it is destroyed
  std::string label;
  // The last normal geometry: maximised and fullscreen windows report the screen's size instead.
  int width = 0, height = 0, x = 0, y = 0;
  // Until this is set, width through y are not sound values, and capture will not save the window.
  bool have_geometry = false;
  // The pending idle source's ID, or 0 when none is pending; it keeps a second read from being
  // scheduled.
  guint idle = 0;
  gulong configure = 0, destroy = 0, delete_event = 0;
};

namespace {

bool is_fullscreen(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
}

bool on_a_monitor(GtkWindow* window, const WindowState& state) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  // Any overlap with any monitor's area, however small, allows the saved position to be used. A
  // window saved on a monitor that is now absent is placed by GTK instead.
  const GdkRectangle frame{state.x, state.y, state.width, state.height};
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    if (gdk_rectangle_intersect(&frame, &area, nullptr)) return true;
  }
  return false;
}

// Reads the normal geometry once the events of one change have all arrived: a window manager
// that maximises sends the new size and the new state separately, in either order.
gboolean take_geometry(gpointer data) {
  auto& t = *static_cast<WindowStateKeeper::Tracked*>(data);
  t.idle = 0;
  // Every path removes the source, so each read runs once; the next configure event schedules
  // another.
  if (gtk_window_is_maximized(t.window) || is_fullscreen(t.window)) return G_SOURCE_REMOVE;
  if (!gtk_widget_get_visible(GTK_WIDGET(t.window))) return G_SOURCE_REMOVE;
  gtk_window_get_size(t.window, &t.width, &t.height);
  gtk_window_get_position(t.window, &t.x, &t.y);
  t.have_geometry = true;
  return G_SOURCE_REMOVE;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto& t = *static_cast<WindowStateKeeper::Tracked*>(data);
  // A burst of configure events schedules only one read, which runs after the burst has been
  // handled.
  if (t.idle == 0) t.idle = g_idle_add(take_geometry, &t);
  return FALSE;
}

}  // namespace

WindowStateKeeper::WindowStateKeeper(std::filesystem::path file, unsigned flags)
    : file_(std::move(file)), flags_(flags), states_(load_window_states(file_)) {}

WindowStateKeeper::~WindowStateKeeper() {
  while (!tracked_.empty()) forget(tracked_.back().get());
}

void WindowStateKeeper::forget(Tracked* t) {
  if (t->idle) g_source_remove(t->idle);
  g_signal_handler_disconnect(t->window, t->configure);
  g_signal_handler_disconnect(t->window, t->destroy);
  g_signal_handler_disconnect(t->window, t->delete_event);
  // Erasing frees the record, so `t` must not be used after this line. The loop in the destructor
  // relies on this removal to end.
  std::erase_if(tracked_, [t](const std::unique_ptr<Tracked>& p) { return p.get() == t; });
}

bool WindowStateKeeper::restore(GtkWindow* window, std::string_view label) {
  const auto it = states_.find(label);
  if (it == states_.end()) return false;
  const WindowState& s = it->second;
  // Each kind is applied only when its flag is set. Maximised and fullscreen are only ever
  // switched on here, never off.
  if (flags_ & DECORATIONS) gtk_window_set_decorated(window, s.decorations);
  if (flags_ & SIZE) gtk_window_resize(window, s.width, s.height);
  if ((flags_ & POSITION) && on_a_monitor(window, s)) {
    // GTK_WIN_POS_NONE replaces any centring placement set earlier, so that placement does not
    // override the move.
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_window_move(window, s.x, s.y);
  }
  if ((flags_ & MAXIMIZED) && s.maximized) gtk_window_maximize(window);
  if ((flags_ & FULLSCREEN) && s.fullscreen) gtk_window_fullscreen(window);
  return true;
}

void WindowStateKeeper::track(GtkWindow* window, std::string label) {
  auto tracked = std::make_unique<Tracked>(Tracked{this, window, std::move(label)});
  Tracked* t = tracked.get();
  // A restored window starts from its saved geometry until the window system reports its own.
  if (const auto it = states_.find(t->label); it != states_.end()) {
    t->width = it->second.width;
    t->height = it->second.height;
    t->x = it->second.x;
    t->y = it->second.y;
    t->have_geometry = true;
  }
  t->configure = g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), t);
  t->delete_event = g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                                       auto& tr = *static_cast<Tracked*>(data);
                                       tr.keeper->capture(tr);
                                       tr.keeper->write();
                                       return FALSE;  // the window closes as usual
                                     }),
                                     t);
  t->destroy = g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                  static_cast<Tracked*>(data)->keeper->forget(static_cast<Tracked*>(data));
                                }),
                                t);
  tracked_.push_back(std::move(tracked));
}

void WindowStateKeeper::capture(Tracked& t) {
  if (t.idle) {  // a pending geometry read would be lost otherwise
    g_source_remove(t.idle);
    take_geometry(&t);
  }
  GtkWindow* w = t.window;
  WindowState state;
  // Starting from the saved entry keeps the values of the kinds whose flags are off.
  if (const auto it = states_.find(t.label); it != states_.end()) state = it->second;
  const bool maximized = gtk_window_is_maximized(w);
  const bool fullscreen = is_fullscreen(w);
  // A window that had no geometry read since tracking, and is not maximised or fullscreen, is
  // measured directly now.
  if (!t.have_geometry && !maximized && !fullscreen) {
    gtk_window_get_size(w, &t.width, &t.height);
    gtk_window_get_position(w, &t.x, &t.y);
    t.have_geometry = true;
  }
  if (!t.have_geometry) return;  // nothing sound to save yet
  if (flags_ & SIZE) {
    // Values are clamped to the range parse_entry accepts, so the saved file always reads back;
    // for example, a width of 40000 is stored as 32767.
    state.width = std::clamp(t.width, 1, MAX_WINDOW_EXTENT);
    state.height = std::clamp(t.height, 1, MAX_WINDOW_EXTENT);
  }
  if (flags_ & POSITION) {
    state.x = std::clamp(t.x, MIN_WINDOW_COORDINATE, MAX_WINDOW_EXTENT);
    state.y = std::clamp(t.y, MIN_WINDOW_COORDINATE, MAX_WINDOW_EXTENT);
  }
  if (flags_ & MAXIMIZED) state.maximized = maximized;
  if (flags_ & FULLSCREEN) state.fullscreen = fullscreen;
  if (flags_ & VISIBLE) state.visible = gtk_widget_get_visible(GTK_WIDGET(w));
  if (flags_ & DECORATIONS) state.decorations = gtk_window_get_decorated(w);
  // Without SIZE and without an earlier entry, the width stays 0, which the parser would reject,
  // so nothing is stored.
  if (state.width < 1 || state.height < 1) return;
  states_.insert_or_assign(t.label, state);
}

void WindowStateKeeper::write() {
  // Nothing is shown to the user for a state that could not be kept; the next run starts centred.
  (void)save_window_states(file_, states_);
}

void WindowStateKeeper::save_all() {
  // Every window still tracked is captured before the single write.
  for (auto& t : tracked_) capture(*t);
  write();
}

}  // namespace kelvara::platform
