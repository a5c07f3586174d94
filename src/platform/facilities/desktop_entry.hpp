#pragma once

// The freedesktop desktop entry that registers the program as handler of its URL scheme
// (https://specifications.freedesktop.org/desktop-entry-spec/latest/). Display-free.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvara::platform {

// "<application identifier>.desktop", the desktop file ID that matches the application ID.
[[nodiscard]] std::string desktop_file_id();

// "x-scheme-handler/<scheme>".
[[nodiscard]] std::string scheme_mime_type();

// One argument of an Exec key, quoted when it needs it (desktop entry spec, "The Exec key"),
// then escaped as a string value. Fails for text the key cannot carry (control characters).
[[nodiscard]] std::expected<std::string, std::string> exec_argument(std::string_view argument);

// The entry's full text for a program at `executable`; its Exec line passes the opened URL (%u).
[[nodiscard]] std::expected<std::string, std::string> desktop_entry_text(const std::filesystem::path& executable);

}  // namespace kelvara::platform
