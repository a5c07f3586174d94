#pragma once

// The facilities as plug-ins of the web-view shell, registered by the start-up in this order:
// single instance, deep link, window state, opener, dialogs (then the updater).

#include "platform/app.hpp"
#include "platform/facilities/deep_link.hpp"
#include "platform/facilities/gtk_dialogs.hpp"
#include "platform/facilities/page_adaptations.hpp"
#include "platform/facilities/single_instance.hpp"
#include "platform/facilities/system_opener.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvara::platform {

class WindowStateKeeper;

// Hands later starts to `callback` (focus_main_window) once the application runs. The instance
// itself is claimed in the process entry, before the display is opened.
class SingleInstanceFacility final : public Facility {
 public:
  using Callback = std::function<void(App&)>;
  SingleInstanceFacility(SingleInstance& instance, Callback callback)
      : instance_(instance), callback_(std::move(callback)) {}
  [[nodiscard]] std::string_view name() const override { return "single-instance"; }
  [[nodiscard]] std::expected<void, std::string> start(App& app) override;

 private:
  SingleInstance& instance_;
  Callback callback_;
};

// Registers the URL scheme with the desktop for the current user when nothing handles it yet, and
// passes open-URL batches to the handlers registered with DeepLinks::on_open_url.
class DeepLinkFacility final : public Facility {
 public:
  explicit DeepLinkFacility(DeepLinks& deep_links) : deep_links_(deep_links) {}
  [[nodiscard]] std::string_view name() const override { return "deep-link"; }
  [[nodiscard]] std::expected<void, std::string> start(App& app) override;

 private:
  DeepLinks& deep_links_;
};

// All six kinds of state, for every window, in "window-state.json" of the configuration directory.
class WindowStateFacility final : public Facility {
 public:
  WindowStateFacility();
  ~WindowStateFacility() override;
  [[nodiscard]] std::string_view name() const override { return "window-state"; }
  [[nodiscard]] std::expected<void, std::string> start(App&) override { return {}; }
  // For every window the shell creates, after its default size and placement are set and before
  // it is shown: puts the saved state on it and follows it from then on.
  void window_created(Window& window);
  // When the shell's event loop has ended: keeps the state of the windows still open.
  void stopped();

 private:
  std::unique_ptr<WindowStateKeeper> keeper_;
};

class OpenerFacility final : public Facility {
 public:
  [[nodiscard]] std::string_view name() const override { return "opener"; }
  [[nodiscard]] std::expected<void, std::string> start(App&) override { return {}; }
  [[nodiscard]] Opener& opener() { return opener_; }
  // For every window: at document start, top-level document, page world, after the command API.
  [[nodiscard]] std::string_view page_script() const { return opener_adaptation_script(); }

 private:
  SystemOpener opener_;
};

class DialogFacility final : public Facility {
 public:
  [[nodiscard]] std::string_view name() const override { return "dialog"; }
  [[nodiscard]] std::expected<void, std::string> start(App&) override { return {}; }
  [[nodiscard]] Dialogs& dialogs() { return dialogs_; }
  [[nodiscard]] std::string_view page_script() const { return dialog_adaptation_script(); }

 private:
  GtkDialogs dialogs_;
};

}  // namespace kelvara::platform
