#pragma once

// Start-up: the shell application, its facilities in their fixed order, the commands, the command
// bridge and the start-up hook `setup_shell`. The only room that knows every other one.

#include "auth/sign_in.hpp"
#include "core/bridge.hpp"
#include "core/dispatch.hpp"
#include "core/runtime.hpp"
#include "core/till_activity.hpp"
#include "platform/app.hpp"
#include "platform/facilities/deep_link.hpp"
#include "platform/facilities/shell_facilities.hpp"
#include "platform/secret_service.hpp"
#include "shell/policy.hpp"
#include "updater/updater.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::app {

// How the program is put together. The defaults are the build's settings; tests change them.
struct Options {
  std::string prod_url;                    // default: PROD_URL
  std::vector<std::string> allowed_hosts;  // default: ALLOWED_EXTERNAL_HOSTS
  // Tests only: decides navigations instead of allow_navigation (to show pages the policy refuses).
  std::function<bool(std::string_view)> navigation_override;
  // A self-signed certificate accepted for `tls_host` only (default: the demo certificate of a
  // development build, for the production host).
  std::string tls_certificate_pem;
  std::string tls_host;
  bool ephemeral = false;          // no website data on disk
  bool console_to_stderr = false;  // page console messages on standard error
  bool hardware_acceleration = false;
  bool update_loop = true;  // the background update check (tests leave it out: no network)
  // Window "main" as a kiosk (install_options.hpp); its saved window state is then neither
  // restored nor kept, so leaving kiosk mode brings back the ordinary window. Default: the build's
  // KELVARA_KIOSK; the process entry adds the word of the kiosk.json files.
  bool kiosk = false;
};
[[nodiscard]] Options default_options();

// Called by the single-instance facility when a second process starts: brings window "main" forward.
// This is the one place that does: a sign-in link from the browser always comes with such a start.
void focus_main_window(platform::App& app);

// The composed program: facilities, commands, bridge, shell state and the application.
class Program {
 public:
  // `instance`: the single instance claimed by the process entry, or none (tests).
  Program(Options options, platform::DeepLinks& deep_links, platform::SingleInstance* instance);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Opens the display and builds the application; the error is the shell's description.
  [[nodiscard]] std::expected<void, std::string> build();
  [[nodiscard]] platform::App& app() { return *app_; }
  // Runs the event loop until the program ends; returns the exit status.
  [[nodiscard]] int run();
  // The program an update installed, to be started once this one has ended; empty otherwise.
  [[nodiscard]] const std::filesystem::path& restart_program() const { return restart_program_; }
  // After run(): blocking work was stuck at the end and left running (a server that never
  // answers). It may still use this program, which must then stay until the process ends.
  [[nodiscard]] bool left_work_behind() const { return left_work_behind_; }

  // The start-up hook: runs once on the main thread when the event loop is ready.
  [[nodiscard]] std::expected<void, std::string> setup_shell(platform::App& app);

 private:
  // HEALTHY_AFTER after the start: a window that shows the start page or the production origin
  // makes the start healthy (an update's probation ends).
  asio::awaitable<void> confirm_health(std::string prod_origin);
  // Ends the work on the runtime's pools within a bounded time; false when some was left behind.
  [[nodiscard]] bool end_work();

  Options options_;
  platform::DeepLinks& deep_links_;
  platform::SingleInstance* instance_;
  // Before the runtime: work still running on its pools may use them until it stops.
  platform::SecretServiceStore secrets_;
  TillActivity till_;  // print and drawer commands, for the updater's moment
  std::unique_ptr<auth::SignInFlow> sign_in_;
  std::unique_ptr<updater::Updater> updater_;
  std::filesystem::path restart_program_;
  bool left_work_behind_ = false;
  Runtime runtime_;
  platform::GtkMainThread main_thread_;
  Dispatcher dispatcher_;
  Bridge bridge_;
  platform::OpenerFacility* opener_ = nullptr;
  platform::DialogFacility* dialogs_ = nullptr;
  platform::WindowStateFacility* window_state_ = nullptr;
  std::unique_ptr<shell::Policies> policies_;
  std::unique_ptr<platform::AppBuilder> builder_;
  std::unique_ptr<platform::App> app_;
  std::optional<std::string> build_error_;  // a page script that could not be put together
};

// The process entry: claims the single instance, builds the program, runs it, and returns the
// process's exit status.
[[nodiscard]] int run_program(int argc, char** argv);

}  // namespace kelvara::app
