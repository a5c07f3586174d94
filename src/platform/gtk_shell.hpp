#pragma once

// Internal to the GTK/WebKitGTK backend of the web-view shell: the application and window
// classes, shared by its files (application and builder, window, packaged pages, downloads,
// bridge transport).

#include "platform/app.hpp"
#include "platform/gobject_ptr.hpp"
#include "util/embedded.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace kelvara::embedded {
extern const std::span<const EmbeddedFile> platform_scripts;  // "frame_check.js"
}  // namespace kelvara::embedded

namespace kelvara::platform::gtk {

// The isolated world that alone holds the command bridge's native handler (named BRIDGE_HANDLER).
inline constexpr const char* BRIDGE_WORLD = "kelvara-bridge";
// The window label a pop-up's calls carry: no capability names it.
inline constexpr const char* POPUP_CALLER = "popup";

class AppImpl;

// The toplevel of a window this backend made, or null (another backend's window, or destroyed).
[[nodiscard]] GtkWindow* toplevel_of(Window& window);

class WindowImpl final : public Window {
 public:
  WindowImpl(AppImpl& app, WindowConfig config) : app_(app), config_(std::move(config)) {}
  ~WindowImpl() override;
  WindowImpl(const WindowImpl&) = delete;
  WindowImpl& operator=(const WindowImpl&) = delete;

  // `related`: the web view that asked for this window (pop-ups share its web process).
  [[nodiscard]] std::expected<void, std::string> create(WebKitWebContext* context, WebKitWebView* related);
  [[nodiscard]] WebKitWebView* view() const { return view_; }
  [[nodiscard]] const WindowConfig& config() const { return config_; }

  const std::string& label() const override { return config_.label; }
  std::string uri() const override;
  void load(std::string_view address) override;
  std::expected<bool, std::string> is_fullscreen() override;
  std::expected<void, std::string> set_fullscreen(bool fullscreen) override;
  void unminimize() override;
  void show() override;
  void set_focus() override;
  void close() override;
  // The toplevel, or null once it is destroyed.
  [[nodiscard]] GtkWindow* toplevel() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  void evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) override;

  // A download that this window's web view started (gtk_downloads.cpp).
  void download_started(WebKitDownload* download);

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                 gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_ready_to_show(WebKitWebView*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_responsive_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_unresponsive_too_long(gpointer self);
  void load_from_program(const std::string& address);
  // Shows the packaged page at `page` in place of the top-level page at `replaced` (whose load
  // failed, or whose web process ended); false when `page` is no packaged page.
  bool show_in_place_of(const std::string& replaced, const std::string& page);
  // Loads the page again in a new web process after the one running it ended.
  void recover_from(WebProcessEndCause cause);
  void stop_unresponsive_timer();
  // Whether a navigation is the program's own load or a redirect of it.
  bool take_program_load(const std::string& address, bool redirect);

  AppImpl& app_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;  // owned by GTK as a toplevel; null once destroyed
  WebKitWebView* view_ = nullptr;
  GPtr<WebKitUserContentManager> content_;
  gulong bridge_handler_ = 0;
  bool fullscreen_ = false;
  bool iconified_ = false;
  bool popup_ = false;
  guint unresponsive_timer_ = 0;  // runs while the web process does not answer
  bool ending_unresponsive_ = false;  // the window itself is ending its web process for not answering
  bool reloading_after_end_ = false;  // the next navigation is the reload that follows a process's end
  std::deque<std::chrono::steady_clock::time_point> web_process_ends_;  // within WEB_PROCESS_END_SPAN
  std::string program_load_;  // the address of the load the program asked for, until it is decided
  bool program_navigation_ = false;  // the last navigation decided, redirects aside, was the program's own
};

class AppImpl final : public App {
 public:
  AppImpl(AppConfig config, std::vector<std::unique_ptr<Facility>> facilities, Bridge* bridge, SetupHook setup,
          GPtr<WebKitWebContext> context);
  ~AppImpl() override;

  MainThread& main_thread() override { return main_; }
  std::expected<void, std::string> add_capability(Capability capability) override;
  Window* window(std::string_view label) override;
  std::expected<Window*, std::string> create_window(WindowConfig config) override;
  bool start() override;
  int run() override;
  void exit(int status) override;

  [[nodiscard]] const AppConfig& config() const { return config_; }

  // A pop-up of `parent`, allowed by its new-window policy; it gets the parent's policies.
  WebKitWebView* add_popup(WindowImpl& parent);
  // Called from the window's destroy signal: forget it once the signal is over.
  void window_destroyed(WindowImpl* gone);
  // The window whose web view is `view`, or nullptr.
  [[nodiscard]] WindowImpl* window_of(WebKitWebView* view);

  // The command bridge's transport (gtk_bridge.cpp): registers the native handler on `content`,
  // the user content manager of `owner`'s web view (and of the pop-ups it opens).
  // Returns the signal handler's id, which the owner disconnects when it goes; 0 on failure.
  [[nodiscard]] gulong attach_bridge(WebKitUserContentManager* content, WindowImpl& owner);

 private:
  std::expected<WindowImpl*, std::string> add_window(WindowConfig config, WebKitWebView* related);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  void receive(const WindowImpl& owner, JSCValue* message, WebKitScriptMessageReply* reply);

  AppConfig config_;
  std::vector<std::unique_ptr<Facility>> facilities_;
  Bridge* bridge_;
  SetupHook setup_;
  GPtr<WebKitWebContext> context_;
  GtkMainThread main_;
  std::vector<std::unique_ptr<WindowImpl>> windows_;
  GMainLoopPtr loop_;
  std::vector<guint> signal_sources_;
  int status_ = 0;
  bool started_ = false;
  bool exit_requested_ = false;
  int popups_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The packaged-page scheme handler (gtk_assets.cpp).
void register_packaged_pages(WebKitWebContext* context, const PackagedPages& pages);

}  // namespace kelvara::platform::gtk
