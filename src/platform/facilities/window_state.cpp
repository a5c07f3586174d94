/*
 * Converts between the window-state JSON text and a map of WindowState keyed by label. Parsing
 * checks each entry member by member and drops only the entries or labels that fail, so a partly
 * damaged file still restores its good windows. Loading treats any read or parse failure as having
 * no saved state; saving rewrites the whole map.
 */
#include "platform/facilities/window_state.hpp"

#include "util/json.hpp"
#include "util/paths.hpp"

#include <cstdint>
#include <optional>

namespace kelvara::platform {

namespace {

std::optional<int> int_member(const Json& entry, const char* name, int min, int max) {
  const auto it = entry.find(name);
  if (it == entry.end()) return std::nullopt;
  // Taken at full width and compared before narrowing, so that huge values cannot wrap into range.
  std::int64_t value = 0;
  if (it->is_number_unsigned()) {
    const auto unsigned_value = it->get<std::uint64_t>();
    // A negative max admits no unsigned value. Otherwise a value such as 40000 against a max of
    // 32767 is refused here, before the signed cast.
    if (max < 0 || unsigned_value > static_cast<std::uint64_t>(max)) return std::nullopt;
    value = static_cast<std::int64_t>(unsigned_value);
  } else if (it->is_number_integer()) {
    value = it->get<std::int64_t>();
  } else {
    // Floating-point numbers such as 800.5, strings and null are refused, so the member counts as
    // wrong.
    return std::nullopt;
  }
  if (value < min || value > max) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<bool> bool_member(const Json& entry, const char* name) {
  const auto it = entry.find(name);
  if (it == entry.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<WindowState> parse_entry(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto width = int_member(entry, "width", 1, MAX_WINDOW_EXTENT);
  const auto height = int_member(entry, "height", 1, MAX_WINDOW_EXTENT);
  const auto x = int_member(entry, "x", MIN_WINDOW_COORDINATE, MAX_WINDOW_EXTENT);
  const auto y = int_member(entry, "y", MIN_WINDOW_COORDINATE, MAX_WINDOW_EXTENT);
  const auto maximized = bool_member(entry, "maximized");
  const auto visible = bool_member(entry, "visible");
  const auto decorations = bool_member(entry, "decorations");
  const auto fullscreen = bool_member(entry, "fullscreen");
  // All eight members are required, and one bad member drops the whole entry; for example, a width
  // of 0 fails the minimum of 1.
  if (!width || !height || !x || !y || !maximized || !visible || !decorations || !fullscreen) return std::nullopt;
  return WindowState{*width, *height, *x, *y, *maximized, *visible, *decorations, *fullscreen};
}

}  // namespace

std::expected<WindowStates, std::string> parse_window_states(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return std::unexpected("window state is not a JSON object");
  WindowStates states;
  for (const auto& [label, entry] : json->items()) {
    // Empty labels and labels over MAX_WINDOW_LABEL_LENGTH are skipped without failing the rest of
    // the file.
    if (label.empty() || label.size() > MAX_WINDOW_LABEL_LENGTH) continue;
    if (auto state = parse_entry(entry)) states.insert_or_assign(label, *state);
  }
  return states;
}

std::string serialize_window_states(const WindowStates& states) {
  Json json = Json::object();
  for (const auto& [label, s] : states) {
    json[label] = Json{{"width", s.width},         {"height", s.height},   {"x", s.x},
                       {"y", s.y},                 {"maximized", s.maximized}, {"visible", s.visible},
                       {"decorations", s.decorations}, {"fullscreen", s.fullscreen}};
  }
  return to_pretty(json);
}

WindowStates load_window_states(const std::filesystem::path& file) {
  const auto text = read_settings_file(file, MAX_WINDOW_STATE_FILE_BYTES);
  // A failed read, or a read that yields no text, gives an empty map rather than an error.
  if (!text || !*text) return {};
  auto states = parse_window_states(**text);
  return states ? std::move(*states) : WindowStates{};
}

std::expected<void, std::string> save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  return write_file_atomic(file, serialize_window_states(states));
}

}  // namespace kelvara::platform
