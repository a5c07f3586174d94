#pragma once

// Saves and restores GTK windows' state through the window-state file.

#include "platform/facilities/window_state.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::platform {

class WindowStateKeeper {
 public:
  // Reads `file` once; a missing or damaged file means no saved state. `flags`: which kinds of
  // state are saved and restored.
  explicit WindowStateKeeper(std::filesystem::path file, unsigned flags = ALL_STATE);
  ~WindowStateKeeper();
  WindowStateKeeper(const WindowStateKeeper&) = delete;
  WindowStateKeeper& operator=(const WindowStateKeeper&) = delete;

  // Applies the saved state of `label` to a window that is not shown yet: size, position (only
  // when it lies on a connected monitor; otherwise the window keeps its own placement), decorations,
  // maximised and fullscreen. Returns false when nothing was saved for the label, so the window's
  // defaults (the centred default size) apply. A window saved as hidden is still shown by its
  // creator: restoring never hides a window.
  bool restore(GtkWindow* window, std::string_view label);

  // Follows the window's state and saves it when the window is asked to close. A window that is
  // destroyed is forgotten.
  void track(GtkWindow* window, std::string label);

  // Saves every tracked window that still exists; for the end of the program.
  void save_all();

  [[nodiscard]] const WindowStates& states() const { return states_; }

  struct Tracked;  // one tracked window

 private:
  void capture(Tracked& tracked);
  void forget(Tracked* tracked);
  void write();

  std::filesystem::path file_;
  unsigned flags_;
  WindowStates states_;
  std::vector<std::unique_ptr<Tracked>> tracked_;
};

}  // namespace kelvara::platform
