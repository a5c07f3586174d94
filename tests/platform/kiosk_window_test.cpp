// The kiosk window under Xvfb + openbox: full screen and undecorated from the start; the keyboard,
// the window manager and the page cannot close it or take it out of full screen.

#include "harness.hpp"

#include "platform/gtk_shell.hpp"

#include <gtest/gtest.h>

namespace kelvara::testing {
namespace {

bool kiosk_fullscreen_in_wm() {
  const auto ids = run_command({"xdotool", "search", "--name", "^Kelvara POS$"});
  const auto id = ids.substr(0, ids.find('\n'));
  return run_command({"xprop", "-id", id, "_NET_WM_STATE"}).find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
}

// What reached the toplevel from the window system while the test ran.
struct Seen {
  int close_requests = 0;
  bool destroyed = false;
  bool was_fullscreen = false;
  bool left_fullscreen = false;
};

TEST(Kiosk, FullScreenUndecoratedAndNeitherKeysNorTheWindowManagerNorThePageEndIt) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Seen seen;
  platform::DeepLinks deep_links{"kelvarapos"};
  auto options = app::default_options();
  options.prod_url = demo.prod();
  options.tls_certificate_pem = demo.cert_pem;
  options.tls_host = "localhost";
  options.ephemeral = true;
  options.update_loop = false;
  options.kiosk = true;
  app::Program program(std::move(options), deep_links, nullptr);
  ASSERT_TRUE(program.build());
  ASSERT_TRUE(program.app().start());
  platform::Window& main = *program.app().window("main");
  GtkWindow* top = platform::gtk::toplevel_of(main);
  ASSERT_NE(top, nullptr);
  g_signal_connect(top, "event", G_CALLBACK(+[](GtkWidget*, GdkEvent* event, gpointer data) -> gboolean {
                                           auto& s = *static_cast<Seen*>(data);
                                           if (event->type == GDK_DELETE) ++s.close_requests;
                                           if (event->type == GDK_WINDOW_STATE &&
                                               (event->window_state.changed_mask & GDK_WINDOW_STATE_FULLSCREEN)) {
                                             const bool now = event->window_state.new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
                                             if (now) s.was_fullscreen = true;
                                             else if (s.was_fullscreen) s.left_fullscreen = true;
                                           }
                                           return FALSE;
                                         }),
                                         &seen);
  g_signal_connect(top, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Seen*>(data)->destroyed = true; }),
                   &seen);

  auto eval = [&](const std::string& body) {
    std::optional<std::expected<std::string, std::string>> result;
    main.evaluate(body, [&](std::expected<std::string, std::string> r) { result = std::move(r); });
    if (!platform::iterate_until([&] { return result.has_value(); }, 10s)) return std::string("time-out");
    return *result ? **result : "error: " + result->error();
  };
  auto wait_for_js = [&](const std::string& body) {
    return platform::iterate_until([&] { return eval(body) == "true"; }, 20s);
  };

  ASSERT_TRUE(platform::iterate_until([&] { return main.uri() == demo.prod() + "/kasir"; }, 20s));
  ASSERT_TRUE(wait_for_js("return document.readyState === 'complete';"));
  EXPECT_FALSE(gtk_window_get_decorated(top));
  ASSERT_TRUE(platform::iterate_until(kiosk_fullscreen_in_wm, 10s));
  screenshot("kiosk");

  main.set_focus();
  ASSERT_TRUE(wait_for_js("return document.hasFocus();"));
  ASSERT_EQ(eval("window.keys = []; addEventListener('keydown', function (e) { keys.push(e.key); }); return true;"),
            "true");
  // Keys arrive in order: once the page has the x, the window had every key before it. Alt+F4 is
  // the window manager's: it asks the window to close.
  (void)run_command({"xdotool", "key", "ctrl+q", "ctrl+w", "F11", "alt+F4", "x"});
  ASSERT_TRUE(wait_for_js("return keys.indexOf('x') >= 0;"));
  ASSERT_TRUE(platform::iterate_until([&] { return seen.close_requests >= 1; }, 10s));
  ASSERT_FALSE(seen.destroyed);
  // The window manager's close, as a panel or a script asks for it.
  (void)run_command({"wmctrl", "-c", "Kelvara POS"});
  ASSERT_TRUE(platform::iterate_until([&] { return seen.close_requests >= 2; }, 10s));
  ASSERT_FALSE(seen.destroyed);

  // The page's own toggle answers as always and changes nothing.
  const std::string toggle = "return await window.__KELVARA_IPC__.invoke('toggle_fullscreen', {});";
  EXPECT_EQ(eval(toggle), "null");
  EXPECT_EQ(eval(toggle), "null");
  EXPECT_EQ(main.is_fullscreen(), true);

  // Still the same window on the same page, full screen all along.
  EXPECT_EQ(program.app().window("main"), &main);
  EXPECT_EQ(main.uri(), demo.prod() + "/kasir");
  EXPECT_TRUE(kiosk_fullscreen_in_wm());
  EXPECT_FALSE(seen.left_fullscreen);
  EXPECT_TRUE(browser.urls().empty());
  g_signal_handlers_disconnect_by_data(top, &seen);
}

}  // namespace
}  // namespace kelvara::testing
