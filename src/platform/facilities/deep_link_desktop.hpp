#pragma once

// Registration of the URL scheme with the desktop for the current user (XDG data and config
// directories), for a program that runs from somewhere else than an installation.

#include <expected>
#include <filesystem>
#include <string>

namespace kelvara::platform {

enum class SchemeRegistration { AlreadyHandled, Registered };

// When no application handles the scheme yet, writes the desktop entry for `executable` to
// $XDG_DATA_HOME/applications and makes it the default handler of "x-scheme-handler/<scheme>"
// in $XDG_CONFIG_HOME/mimeapps.list. An existing handler (an installed copy, say) is left alone.
[[nodiscard]] std::expected<SchemeRegistration, std::string> register_scheme_handler(
    const std::filesystem::path& executable);

// The program the desktop starts for this one: the launcher that started it (KELVARA_POS_LAUNCHER,
// an absolute path: a self-updating installation's, which updates never move), else the running
// program's own file (/proc/self/exe).
[[nodiscard]] std::expected<std::filesystem::path, std::string> current_executable();

}  // namespace kelvara::platform
