#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvara {

// Objects keep their members in insertion order, so records serialise in declaration order.
using Json = nlohmann::ordered_json;

// Compact text, as command results cross the bridge.
[[nodiscard]] std::string to_compact(const Json& value);

// Settings-file form: two-space indent, no final newline, non-ASCII written as UTF-8.
[[nodiscard]] std::string to_pretty(const Json& value);

// Short name of a JSON value's type as the argument errors use it ("null", "a string", ...).
[[nodiscard]] std::string json_kind(const Json& value);

// "invalid type: <kind>, expected <what>": the reader's text for a value of the wrong type.
[[nodiscard]] std::string type_mismatch(const Json& value, std::string_view expected);

// Arrays and objects nested deeper than this are refused: whatever walks a value afterwards
// (printing, comparing, copying) recurses once per level.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

// Parses JSON text strictly, in time linear in its length. Never throws: malformed text, a number
// that does not fit a double (1e400), an integer literal beyond 64 bits (18446744073709551616) and
// nesting deeper than MAX_JSON_DEPTH are errors. An object that names a member twice keeps the
// last value in the first one's place; with `reject_duplicates` it is an error (at any depth),
// with the message "duplicate field `<name>`", once the whole text is known to be well formed.
[[nodiscard]] std::expected<Json, std::string> parse_json(std::string_view text, bool reject_duplicates = false);

// The member names that the reader met twice in one object while it built a value.
struct JsonRepeats {
  std::optional<std::string> first;  // the first, at any depth
  // For an object text: the first top-level member whose own value is an object that names a
  // member twice, as {that top-level member's name, the repeated name}. Deeper objects do not count.
  std::optional<std::pair<std::string, std::string>> below_top;
};
// parse_json that keeps every repeat's last value and reports the repeats, in the same pass.
[[nodiscard]] std::expected<Json, std::string> parse_json(std::string_view text, JsonRepeats& repeats);

namespace detail {
// parse_json with every string read by the reader itself: what the faster path must agree with,
// value, repeats and error text (tests and fuzz targets compare the two).
[[nodiscard]] std::expected<Json, std::string> parse_json_char_by_char(std::string_view text, JsonRepeats& repeats);
}  // namespace detail

// The first member name that appears twice in an object of `text`, if any (text must be valid JSON).
// With `top_level_only`, only the outermost object counts (members of a record whose unknown
// members are ignored, whatever they hold).
[[nodiscard]] std::optional<std::string> first_duplicate_member(std::string_view text, bool top_level_only = false);

// Which repeated names count: given the depth of the object that holds them (1 for the outermost
// value, 2 for a value directly inside it, ...) and the name.
using DuplicateFilter = std::function<bool(std::size_t depth, std::string_view name)>;
// The first member name that appears twice in one object of `text` and that `counts` accepts.
[[nodiscard]] std::optional<std::string> first_duplicate_member_if(std::string_view text, const DuplicateFilter& counts);

}  // namespace kelvara
