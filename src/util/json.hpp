#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

// Parses JSON text strictly. With `reject_duplicates`, an object that names a member twice
// (at any depth) is an error, with the message "duplicate field `<name>`".
[[nodiscard]] std::expected<Json, std::string> parse_json(std::string_view text, bool reject_duplicates = false);

// The first member name that appears twice in an object of `text`, if any (text must be valid JSON).
// With `top_level_only`, only the outermost object counts (members of a record whose unknown
// members are ignored, whatever they hold).
[[nodiscard]] std::optional<std::string> first_duplicate_member(std::string_view text, bool top_level_only = false);

}  // namespace kelvara
