#pragma once

// Saved window state: size, position, maximised, visible, decorations and fullscreen per window
// label, kept in one JSON file in the application configuration directory. Display-free; the GTK
// side (window_state_gtk.hpp) reads and applies it.

#include "util/paths.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace kelvara::platform {

inline constexpr std::string_view WINDOW_STATE_FILE = "window-state.json";

// X11 keeps window coordinates and sizes in 16 bits; anything outside is not a real window.
inline constexpr int MAX_WINDOW_EXTENT = 32767;
inline constexpr int MIN_WINDOW_COORDINATE = -32768;
// A damaged or foreign file may be large; this one never is.
inline constexpr std::size_t MAX_WINDOW_STATE_FILE_BYTES = MAX_SETTINGS_FILE_BYTES;
inline constexpr std::size_t MAX_WINDOW_LABEL_LENGTH = 256;

// Which kinds of state are saved and restored.
enum StateFlags : unsigned {
  SIZE = 1u << 0,
  POSITION = 1u << 1,
  MAXIMIZED = 1u << 2,
  VISIBLE = 1u << 3,
  DECORATIONS = 1u << 4,
  FULLSCREEN = 1u << 5,
  ALL_STATE = SIZE | POSITION | MAXIMIZED | VISIBLE | DECORATIONS | FULLSCREEN,
};

// Width, height, x and y are the window's normal (not maximised, not fullscreen) geometry in
// logical pixels: the inner size and the frame's top-left corner.
struct WindowState {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool fullscreen = false;

  friend bool operator==(const WindowState&, const WindowState&) = default;
};

using WindowStates = std::map<std::string, WindowState, std::less<>>;

// Parses the file's text. A text that is not a JSON object gives an error (so does a number no
// double holds, such as 1e400: the reader stops there); inside the object, an entry with a wrong
// member (missing, wrong type, out of range) is left out on its own.
[[nodiscard]] std::expected<WindowStates, std::string> parse_window_states(std::string_view text);

// The file's text: a pretty-printed JSON object keyed by window label.
[[nodiscard]] std::string serialize_window_states(const WindowStates& states);

// Reads the file; a missing, unreadable, oversized, damaged or not regular file gives no states.
[[nodiscard]] WindowStates load_window_states(const std::filesystem::path& file);

// Replaces the file atomically (temporary file and rename).
[[nodiscard]] std::expected<void, std::string> save_window_states(const std::filesystem::path& file,
                                                                  const WindowStates& states);

}  // namespace kelvara::platform
