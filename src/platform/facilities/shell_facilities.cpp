#include "platform/facilities/shell_facilities.hpp"

#include "core/manifest.hpp"
#include "platform/facilities/deep_link_desktop.hpp"
#include "platform/facilities/window_state_gtk.hpp"
#include "platform/gtk_shell.hpp"
#include "util/paths.hpp"

namespace kelvara::platform {

std::expected<void, std::string> SingleInstanceFacility::start(App& app) {
  instance_.on_second_start(
      [&app, callback = callback_](const std::vector<std::string>&, const std::string&) {
        if (callback) callback(app);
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

WindowStateFacility::WindowStateFacility() : keeper_(std::make_unique<WindowStateKeeper>(window_state_file())) {}

WindowStateFacility::~WindowStateFacility() = default;

void WindowStateFacility::window_created(Window& window) {
  GtkWindow* toplevel = gtk::toplevel_of(window);
  if (!toplevel) return;
  keeper_->restore(toplevel, window.label());
  keeper_->track(toplevel, window.label());
}

void WindowStateFacility::stopped() { keeper_->save_all(); }

}  // namespace kelvara::platform
