// A small program built on the facilities the way the start-up uses them, driven by the tests:
// single instance with deep links, window state for window "main", message dialogs asked from a
// worker thread. It reports on standard output, one event per line, and takes commands on
// standard input. The application ID and the window-state file come from the environment
// (test-only program).

#include "platform/dialogs.hpp"
#include "platform/facilities/deep_link.hpp"
#include "platform/facilities/gtk_dialogs.hpp"
#include "platform/facilities/single_instance.hpp"
#include "platform/facilities/window_state_gtk.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#undef None  // Xlib's macro; DialogAnswer::None is meant below

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace kelvara::platform;

// Globals, so that the signal handlers and the standard-input callback, which get no user data,
// can reach the window, the keeper and the main loop.
GtkWindow* g_main_window = nullptr;
WindowStateKeeper* g_keeper = nullptr;
GtkDialogs g_dialogs;
// A pool of one thread, so a dialog task always starts on that one worker.
asio::thread_pool g_workers(1);
GMainLoop* g_loop = nullptr;

// Flushed after each line, because standard output is a pipe to the test and would otherwise hold
// lines back in its buffer.
void report(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string geometry_line() {
  int w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(g_main_window, &w, &h);
  gtk_window_get_position(g_main_window, &x, &y);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(g_main_window));
  // Before the window is realized it has no GdkWindow, so all three state flags report 0.
  const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  std::ostringstream out;
  // The !! turns each flag mask into 0 or 1; visible and decorated come after the three fields the
  // test's parser reads.
  out << "geometry " << w << 'x' << h << '+' << x << '+' << y << " maximized=" << !!(state & GDK_WINDOW_STATE_MAXIMIZED)
      << " fullscreen=" << !!(state & GDK_WINDOW_STATE_FULLSCREEN)
      << " iconified=" << !!(state & GDK_WINDOW_STATE_ICONIFIED)
      << " visible=" << gtk_widget_get_visible(GTK_WIDGET(g_main_window))
      << " decorated=" << gtk_window_get_decorated(g_main_window);
  return out.str();
}

// "buttons <label>@<root x>,<root y> ..." for the open dialog's default and cancel buttons, with
// the centre of each on the screen, so that the test can click them like a cashier.
void report_dialog_buttons() {
  std::string line = "buttons";  // with no entries while no dialog is mapped
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    // Only message dialogs that are mapped count, so a dialog that still exists but is not on
    // screen is not reported.
    if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_mapped(GTK_WIDGET(l->data))) continue;
    // Buttons are listed by response, OK before Cancel. A response the dialog lacks is skipped, so
    // a one-button dialog gives one entry.
    for (gint response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}) {
      GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(l->data), response);
      if (!button) continue;
      GtkAllocation a;
      gtk_widget_get_allocation(button, &a);
      int rx = 0, ry = 0;
      // The origin of the button's GdkWindow on the root, plus the allocation within it, gives the
      // centre. Origin (300, 200) with allocation x 10, y 20, 80 by 30 gives (350, 235).
      gdk_window_get_origin(gtk_widget_get_window(button), &rx, &ry);
      line += "|" + std::string(gtk_button_get_label(GTK_BUTTON(button))) + "@" + std::to_string(rx + a.x + a.width / 2) +
              "," + std::to_string(ry + a.y + a.height / 2);
    }
  }
  // Frees the list only; the toplevel windows in it belong to GTK.
  g_list_free(windows);
  report(line);
}

const char* answer_name(DialogAnswer a) {
  switch (a) {
    case DialogAnswer::First: return "First";
    case DialogAnswer::Second: return "Second";
    case DialogAnswer::None: return "None";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

// The dialog is moved into a coroutine on g_workers and awaited there, so neither the worker nor
// the GTK main loop blocks while it is shown.
void ask(MessageDialog dialog) {
  // As the update flow does: from a task on a worker thread, without blocking it.
  asio::co_spawn(
      g_workers,
      [dialog = std::move(dialog)]() mutable -> asio::awaitable<void> {
        // Recorded before the await, so the report can tell whether the answer came back on the
        // same worker thread.
        const auto worker = std::this_thread::get_id();
        const auto answer = co_await async_show(g_dialogs, std::move(dialog), asio::use_awaitable);
        report(std::string("answer ") + answer_name(answer) + " same-thread=" +
               (std::this_thread::get_id() == worker ? "1" : "0"));
      },
      asio::detached);
}

// Carries out one command line from the test. The first word picks the action, and move and resize
// read two integers after it.
void command(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "iconify") gtk_window_iconify(g_main_window);
  else if (verb == "hide") gtk_widget_hide(GTK_WIDGET(g_main_window));
  else if (verb == "maximize") gtk_window_maximize(g_main_window);
  else if (verb == "unmaximize") gtk_window_unmaximize(g_main_window);
  else if (verb == "fullscreen") gtk_window_fullscreen(g_main_window);
  else if (verb == "undecorate") gtk_window_set_decorated(g_main_window, FALSE);
  else if (verb == "move") {
    int x = 0, y = 0;
    in >> x >> y;
    gtk_window_move(g_main_window, x, y);
  } else if (verb == "resize") {
    int w = 0, h = 0;
    in >> w >> h;
    gtk_window_resize(g_main_window, w, h);
  } else if (verb == "geometry") report(geometry_line());
  else if (verb == "close") gtk_window_close(g_main_window);
  else if (verb == "update-dialog")
    ask({"Pembaruan Kelvara POS", "Kelvara POS versi 9.9.9 sudah tersedia.", "Nanti", "Perbarui sekarang"});
  else if (verb == "ok-dialog") ask({"Kelvara POS", "Kelvara POS sudah versi terbaru (0.3.1).", "OK", std::nullopt});
  else if (verb == "buttons") report_dialog_buttons();
  else if (verb == "save-all") g_keeper->save_all();
  // Every line ends with a done report, whether its verb was known or not.
  report("done " + verb);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* text = nullptr;
  gsize length = 0;
  // At end of input or on a read error the watch is removed. The window stays open, and the loop
  // runs until the window closes.
  if (g_io_channel_read_line(channel, &text, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_free(text);
    return G_SOURCE_REMOVE;
  }
  std::string line(text, length);
  g_free(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  command(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  const char* id = std::getenv("KELVARA_FACILITY_HOST_ID");
  const char* state_file = std::getenv("KELVARA_FACILITY_HOST_STATE");
  // Both variables are required. Exit status 2 tells this apart from a failed claim (1) and a
  // failed GTK start (3).
  if (!id || !state_file) {
    std::fprintf(stderr, "facility_host: set KELVARA_FACILITY_HOST_ID and KELVARA_FACILITY_HOST_STATE\n");
    return 2;
  }
  DeepLinks deep_links("kelvarapos");
  SingleInstance instance(id, deep_links);
  // The claim comes before gtk_init_check, so a second start hands over its arguments and exits
  // without initialising GTK.
  auto claim = instance.claim(argc, argv);
  if (!claim) {
    std::fprintf(stderr, "facility_host: %s\n", claim.error().c_str());
    return 1;
  }
  // A second start has passed its arguments on to the primary and leaves with the status the claim
  // gives.
  if (!claim->primary) return claim->exit_status;

  if (!gtk_init_check(nullptr, nullptr)) return 3;
  WindowStateKeeper keeper(state_file);
  g_keeper = &keeper;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_main_window = GTK_WINDOW(window);
  gtk_window_set_title(g_main_window, "facility host main");
  // The window keeps this size and centred position unless restore applies a saved record for
  // "main" over them.
  gtk_window_set_default_size(g_main_window, 640, 400);
  gtk_window_set_position(g_main_window, GTK_WIN_POS_CENTER);
  const bool restored = keeper.restore(g_main_window, "main");
  // track is what writes the state file later; the test reads that file after a close.
  keeper.track(g_main_window, "main");
  // Closing the window destroys it, which ends the main loop and lets main go on to join the
  // worker and return 0.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { g_main_loop_quit(g_loop); }), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer) -> gboolean {
                     report(std::string("window-state iconified=") +
                            (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED ? "1" : "0"));
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     // The XID in decimal, the form xdotool prints for the active window.
                     report("mapped " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(w))));
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "unmap-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     report("unmapped");
                     return FALSE;
                   }),
                   nullptr);

  // What focus_main_window does with window "main": un-minimise, show, focus.
  instance.on_second_start([](const std::vector<std::string>& args, const std::string& cwd) {
    std::string line = "second-start cwd=" + cwd;
    for (const auto& a : args) line += " " + a;
    report(line);
    // Deiconify undoes the iconified case and show the hidden one; present then raises and focuses
    // the window.
    gtk_window_deiconify(g_main_window);
    gtk_widget_show(GTK_WIDGET(g_main_window));
    gtk_window_present(g_main_window);
  });
  gtk_widget_show_all(window);
  // Reported after show_all, telling the test whether a saved state was applied.
  report(std::string("restored=") + (restored ? "1" : "0"));
  // The handler comes after the window, as in the start-up: links of the first start were kept.
  deep_links.on_open_url([](const UrlBatch& batch) {
    for (const auto& link : batch) report("deep-link " + link.text);
  });

  // Watches descriptor 0, the pipe the test writes its commands to.
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  g_loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(g_loop);
  g_main_loop_unref(g_loop);
  g_io_channel_unref(in);
  // Waits for dialog coroutines still running on the worker before the final report.
  g_workers.join();
  report("ended");
  return 0;
}
