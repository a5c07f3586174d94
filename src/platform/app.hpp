#pragma once

// The web-view shell: application, windows with one web view each, the packaged-page scheme and the
// command bridge transport. Backed by GTK 3 and WebKitGTK; this header stays free of their types.
// What the shell's policies and pages need reaches it as values and callbacks in AppConfig and
// WindowConfig.

#include "core/acl.hpp"
#include "core/bridge.hpp"
#include "core/runtime.hpp"
#include "platform/window_types.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::platform {

// The name under which the bridge's isolated world reaches the native message handler.
inline constexpr const char* BRIDGE_HANDLER = "kelvaraIpc";

class App;

// A plug-in of the shell (single instance, deep link, window state, opener, dialogs, updater).
class Facility {
 public:
  virtual ~Facility() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  // Called once on the main thread, in registration order, before the start-up hook.
  [[nodiscard]] virtual std::expected<void, std::string> start(App& app) = 0;
};

struct WindowConfig {
  std::string label;
  std::string url;  // first page
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool centered = true;
  // A kiosk window: full screen without decorations from the start, whatever state was saved. It
  // refuses to leave full screen (set_fullscreen(false) keeps it and succeeds; a window manager or
  // a page's element leaving full screen gets it back) and refuses close requests from the window
  // manager (Alt+F4, its menu): only the program closes it (close(), exit).
  bool kiosk = false;
  // Runs at the start of every top-level document, before the page's own scripts; not in frames.
  std::string initialization_script;
  // Asked for every navigation of every frame: true loads it.
  std::function<bool(const NavigationRequest&)> navigation_policy;
  // Asked for every request of a new window.
  std::function<NewWindowDecision(const NavigationRequest&)> new_window_policy;
  // Asked when a load of the top-level page fails. It may name one of the packaged pages
  // ("<scheme>://<host>/<path>?<query>"), which then takes the failed page's place: the history
  // entry and the address the window reports stay the failed page's, while the document, its
  // origin and its rights are the packaged page's. Otherwise the window keeps what it showed. The
  // engine's own error page is never shown.
  std::function<std::optional<std::string>(const LoadFailure&)> load_failed;
  // Asked when the web process of the window's page ended (crashed, over its memory limit, or
  // ended by the window because it stopped answering for WEB_PROCESS_UNRESPONSIVE_LIMIT while the
  // window was shown): the address that a new one loads at once. A packaged page takes the place
  // of the page that ended, as for `load_failed`. Without it the window loads its first page
  // again. A pop-up whose web process ended closes instead.
  std::function<std::string(const WebProcessEnded&)> web_process_ended;
  std::function<bool(DownloadStarted&)> download_started;
  std::function<void(const DownloadFinished&)> download_finished;
};

class Window : public FullscreenControl {
 public:
  [[nodiscard]] virtual const std::string& label() const = 0;
  // The web view's current address.
  [[nodiscard]] virtual std::string uri() const = 0;
  virtual void load(std::string_view url) = 0;
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void set_focus() = 0;
  virtual void close() = 0;
  // Runs `body` as an async function in the page's world of the top frame and hands over its
  // result as JSON text (or the error's description). For tests and tools.
  virtual void evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) = 0;
};

// The application's own pages, served under "<scheme>://<host>/<path>".
struct PackagedPages {
  std::string scheme;
  std::string host;
  // The bytes of the page at `path` ("/index.html"), or nothing.
  std::function<std::optional<std::vector<std::uint8_t>>(std::string_view path)> lookup;
};

// Appended to the user agent of every pop-up's view: the bridge's isolated world reports a call
// from such a view as a pop-up's, whose window no capability names.
inline constexpr std::string_view POPUP_AGENT_MARK = "KelvaraPopup";

// The command API: its page-world script (every frame) and its isolated-world counterpart, which
// alone holds the native message handler.
struct BridgeScripts {
  std::string page;
  std::string isolated;
};

struct AppConfig {
  PackagedPages packaged;
  BridgeScripts bridge_scripts;

  // A self-signed certificate (PEM) accepted for `tls_host` only; empty: none.
  std::string tls_certificate_pem;
  std::string tls_host;
  // No website data on disk (tests).
  bool ephemeral = false;
  // Page console messages go to standard error (tests).
  bool console_to_stderr = false;
  // Hardware-accelerated compositing. Off: measured under Xvfb (tests/platform/window_bench), ALWAYS
  // made the web process about 90 MB larger (257 against 166 MB RSS on the cashier page) and the
  // command round trip no faster.
  bool hardware_acceleration = false;
  // Page-world scripts of the facilities (their page adaptations), run at the start of every
  // top-level document after the command API.
  std::vector<std::string> page_scripts;
  // Called for every window after its default size and placement are set and before it is shown
  // (the window-state facility puts the saved state on it here).
  std::function<void(Window&)> window_created;
};

class App {
 public:
  virtual ~App() = default;
  [[nodiscard]] virtual MainThread& main_thread() = 0;
  // Grants pages commands; the only way any page may call one.
  [[nodiscard]] virtual std::expected<void, std::string> add_capability(Capability capability) = 0;
  [[nodiscard]] virtual Window* window(std::string_view label) = 0;
  [[nodiscard]] virtual std::expected<Window*, std::string> create_window(WindowConfig config) = 0;
  // Starts the facilities and runs the start-up hook; false when the hook failed (its message is
  // then written and no window stays open). Used by run() and by tests that drive the loop.
  [[nodiscard]] virtual bool start() = 0;
  // start(), then the event loop until the last window closed or exit() was called.
  [[nodiscard]] virtual int run() = 0;
  virtual void exit(int status) = 0;
};

using SetupHook = std::function<std::expected<void, std::string>(App&)>;

class AppBuilder {
 public:
  explicit AppBuilder(AppConfig config = {});
  AppBuilder& plugin(std::unique_ptr<Facility> facility);
  // The receiving side of the command bridge (access check, decoding, dispatch).
  AppBuilder& invoke_handler(Bridge& bridge);
  AppBuilder& setup(SetupHook hook);
  // Opens the display and prepares the web context.
  [[nodiscard]] std::expected<std::unique_ptr<App>, std::string> build();

 private:
  AppConfig config_;
  std::vector<std::unique_ptr<Facility>> facilities_;
  Bridge* bridge_ = nullptr;
  SetupHook setup_;
};

// Runs the main loop's pending work until `done` returns true or `limit` passed; returns `done()`.
// For tests and tools that drive the loop themselves.
[[nodiscard]] bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Posts closures to the thread of the GLib main loop (g_idle_add_full); usable before the App exists.
class GtkMainThread final : public MainThread {
 public:
  void post(std::function<void()> work) override;
};

}  // namespace kelvara::platform
