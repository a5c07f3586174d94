#pragma once

// The shell's own commands: app_info, toggle_fullscreen, open_external.

#include "core/dispatch.hpp"
#include "platform/opener.hpp"
#include "platform/window_types.hpp"
#include "util/json.hpp"

#include <expected>
#include <functional>
#include <string>

namespace kelvara::shell {

struct AppInfo {
  std::string version;
  std::string platform;
  std::string arch;
};
[[nodiscard]] Json to_json(const AppInfo& info);  // members in declaration order
[[nodiscard]] AppInfo app_info();

// What the shell commands need of a window.
using ShellWindow = platform::FullscreenControl;

// Error text when a call comes from no window of the application.
inline constexpr std::string_view WINDOW_NOT_FOUND = "window not found";

struct ShellDeps {
  platform::Opener& opener;
  // The window whose web view made the call, or nullptr.
  std::function<ShellWindow*(const Caller&)> calling_window;
};

[[nodiscard]] CommandResult toggle_fullscreen(ShellWindow* window);
[[nodiscard]] CommandResult open_external(platform::Opener& opener, std::string_view url);

// Page arguments of open_external.
struct OpenExternalArgs {
  std::string url;
  static std::expected<OpenExternalArgs, std::string> decode(ArgReader& reader);
};

void register_shell_commands(Dispatcher& dispatcher, ShellDeps deps);

}  // namespace kelvara::shell
