#include "platform/facilities/shell_facilities.hpp"

#include "core/manifest.hpp"
#include "platform/facilities/deep_link_desktop.hpp"
#include "util/paths.hpp"

namespace kelvara::platform {

std::expected<void, std::string> SingleInstanceFacility::start(App& app) {
  instance_.on_second_start(
      [&app, callback = callback_](const std::vector<std::string>& args, const std::string& cwd) {
        if (callback) callback(app, args, cwd);
      });
  return {};
}

std::expected<void, std::string> DeepLinkFacility::start(App&) {
  // Best effort: without the registration the program still runs, and a pasted code still signs
  // in; nothing is written to standard error for it.
  if (auto self = current_executable()) (void)register_scheme_handler(*self);
  return {};
}

namespace {
std::filesystem::path window_state_file() {
  auto file = manifest::config_file(WINDOW_STATE_FILE);
  return file ? *file : std::filesystem::path();  // no directory: nothing is restored or kept
}
}  // namespace

WindowStateFacility::WindowStateFacility() : keeper_(window_state_file()) {}

void WindowStateFacility::window_created(Window& window) {
  auto* native = static_cast<GtkWidget*>(window.native_handle());
  if (!native || !GTK_IS_WINDOW(native)) return;
  keeper_.restore(GTK_WINDOW(native), window.label());
  keeper_.track(GTK_WINDOW(native), window.label());
}

}  // namespace kelvara::platform
