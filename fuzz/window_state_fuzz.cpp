// Reads arbitrary text as "window-state.json" and as JSON. Nothing may crash; whatever the window
// state reader keeps is in range and survives writing and reading back unchanged; whatever the JSON
// reader accepts prints to text that reads back to the same value, and the repeated-member finders
// agree with the reader.
#include "platform/facilities/window_state.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvara;
  using namespace kelvara::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto states = parse_window_states(text)) {
    for (const auto& [label, state] : *states) {
      check(!label.empty() && label.size() <= MAX_WINDOW_LABEL_LENGTH);
      check(state.width >= 1 && state.width <= MAX_WINDOW_EXTENT && state.height >= 1 &&
            state.height <= MAX_WINDOW_EXTENT);
      check(state.x >= MIN_WINDOW_COORDINATE && state.x <= MAX_WINDOW_EXTENT && state.y >= MIN_WINDOW_COORDINATE &&
            state.y <= MAX_WINDOW_EXTENT);
    }
    const auto again = parse_window_states(serialize_window_states(*states));
    check(again && *again == *states);
  }

  JsonRepeats repeats;
  const auto value = parse_json(text, repeats);
  if (!value) return 0;
  const auto reread = parse_json(to_compact(*value));
  check(reread && *reread == *value);
  const auto strict = parse_json(text, /*reject_duplicates=*/true);
  const auto repeated = first_duplicate_member(text);
  check(strict.has_value() == !repeated.has_value());
  check(repeats.first == repeated);
  if (strict) {
    check(*strict == *value);
    check(!first_duplicate_member(text, /*top_level_only=*/true) && !repeats.below_top);
  }
  if (const auto& below = repeats.below_top) {
    check(value->is_object() && value->contains(below->first) && (*value)[below->first].is_object());
    check(first_duplicate_member_if(text, [](std::size_t depth, std::string_view) { return depth == 2; }).has_value());
  }
  return 0;
}
