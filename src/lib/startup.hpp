#pragma once

// Start-up: the shell application, its facilities in their fixed order, the command dispatcher and
// the start-up hook `setup_shell`.

#include "platform/app.hpp"
#include "platform/opener.hpp"
#include "shell/policy.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::startup {

// The build's settings unless a test replaces them.
struct ShellOptions {
  std::string prod_url;                     // default: PROD_URL
  std::vector<std::string> allowed_hosts;   // default: ALLOWED_EXTERNAL_HOSTS
  // Tests only: decides navigations instead of allow_navigation (to show pages the policy refuses).
  std::function<bool(std::string_view)> navigation_override;
};
[[nodiscard]] ShellOptions default_options();

// The program's own shell state; lives for the whole process.
class Shell {
 public:
  Shell(platform::Opener& opener, ShellOptions options);

  // The start-up hook: runs once on the main thread when the event loop is ready.
  [[nodiscard]] std::expected<void, std::string> setup_shell(platform::App& app);

  [[nodiscard]] const shell::Policies* policies() const { return policies_.get(); }

 private:
  platform::Opener& opener_;
  ShellOptions options_;
  std::unique_ptr<shell::Policies> policies_;
};

// Called by the single-instance facility when a second process starts: brings window "main" forward.
void focus_main_window(platform::App& app, const std::vector<std::string>& args, const std::string& cwd);

// The facilities in registration order.
inline constexpr std::string_view FACILITY_ORDER[] = {"single-instance", "deep-link", "window-state",
                                                      "opener",          "dialog",    "updater"};

// The program: builds the application, runs it, and returns the process's exit status.
[[nodiscard]] int run_program(int argc, char** argv);

}  // namespace kelvara::startup
