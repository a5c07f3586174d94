#pragma once

// Two choices made when a till is installed, not while it runs: whether the program starts when
// the cashier logs in, and whether its window is a kiosk (full screen, no decorations, no way to
// close it from the keyboard or the window manager).
//
// Start at login is an XDG autostart entry (https://specifications.freedesktop.org/autostart-spec/)
// named like the program's desktop entry and starting the same program: for one user in
// $XDG_CONFIG_HOME/autostart, for every user in /etc/xdg/autostart. An entry of the user's own
// with the same name wins over the one for every user, as the autostart rules say.
//
// Kiosk mode is on when the program was built with it (KELVARA_KIOSK), or when a settings file
// "kiosk.json" holding {"enabled": true} is found in the user's application configuration folder
// or in that folder under one of the system's configuration folders ($XDG_CONFIG_DIRS, /etc/xdg by
// default). Any one of them switches it on: the cashier's own file cannot undo what the build or
// the administrator chose. A file that cannot be read or understood switches nothing on and is
// logged; it never stops the program.
//
// Both are switched from the command line by the program itself, before it claims the single
// instance or opens the display:
//   kelvara-pos --autostart on|off [--all-users]
//   kelvara-pos --kiosk on|off [--all-users]

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::app {

inline constexpr std::string_view KIOSK_SETTINGS_FILE = "kiosk.json";
// The configuration folder for every user that --all-users writes to.
inline constexpr std::string_view SYSTEM_CONFIG_DIR = "/etc/xdg";

// Whether this build is a kiosk build (KELVARA_KIOSK).
[[nodiscard]] bool kiosk_build();

// The word of one kiosk.json: {"enabled": true|false}; other members are ignored. Errors are the
// JSON reader's text or what is missing.
[[nodiscard]] std::expected<bool, std::string> parse_kiosk_setting(std::string_view text);

// The text kiosk.json is written with.
[[nodiscard]] std::string kiosk_setting_text(bool enabled);

struct KioskDecision {
  bool kiosk = false;
  std::string reason;                 // what switched it on (the build, or a file's path)
  std::vector<std::string> problems;  // "<path>: <what is wrong>" for each file left aside
};

// Kiosk mode from the build's choice and the settings files at `files` (missing files say nothing).
[[nodiscard]] KioskDecision decide_kiosk(bool built_in, const std::vector<std::filesystem::path>& files);

// Where kiosk.json is looked for: `user_config` (the user's configuration base, ~/.config) first,
// then each of `system_dirs`, each joined with the application identifier.
[[nodiscard]] std::vector<std::filesystem::path> kiosk_setting_files(
    const std::filesystem::path& user_config, const std::vector<std::filesystem::path>& system_dirs);

// The configuration bases of this process's environment: $XDG_CONFIG_HOME (or ~/.config), and
// $XDG_CONFIG_DIRS (or /etc/xdg). Relative entries are ignored, as the base directory rules say.
[[nodiscard]] std::filesystem::path user_config_base();
[[nodiscard]] std::vector<std::filesystem::path> system_config_bases();

// The autostart entry for `program` (the program the desktop entry starts). It starts the program
// without arguments; TryExec keeps a session from trying once the program is gone.
[[nodiscard]] std::expected<std::string, std::string> autostart_entry_text(const std::filesystem::path& program);

// <config_base>/autostart/<desktop file ID>.
[[nodiscard]] std::filesystem::path autostart_entry_path(const std::filesystem::path& config_base);

// A call of the program to change an installation choice.
struct InstallChoice {
  enum class What { Autostart, Kiosk };
  What what = What::Autostart;
  bool on = false;
  bool all_users = false;
};

// The usage line for a call it cannot read.
inline constexpr std::string_view INSTALL_USAGE =
    "pemakaian: kelvara-pos --autostart on|off [--all-users] | kelvara-pos --kiosk on|off [--all-users]";

// Whether `args` (the arguments after the program's name) ask to change an installation choice:
// std::nullopt when the first is neither "--autostart" nor "--kiosk" (an ordinary start, perhaps
// with a link); the choice, or INSTALL_USAGE, otherwise.
[[nodiscard]] std::optional<std::expected<InstallChoice, std::string>> parse_install_choice(
    const std::vector<std::string_view>& args);

// Where a choice is written and what it names.
struct InstallPlaces {
  std::filesystem::path user_config;    // the user's configuration base
  std::filesystem::path system_config;  // SYSTEM_CONFIG_DIR, or another folder in tests
  std::vector<std::filesystem::path> system_dirs;  // read to tell what kiosk mode will be
  std::filesystem::path program;        // what the autostart entry starts
  bool built_kiosk = false;
};

// The places of this process: its environment, SYSTEM_CONFIG_DIR, the program the desktop starts
// for this one (the launcher of an installation that updates itself).
[[nodiscard]] std::expected<InstallPlaces, std::string> current_install_places();

// Writes or removes the file of `choice`; the answer is one line for the person at the terminal,
// the error names the file and the system's words.
[[nodiscard]] std::expected<std::string, std::string> apply_install_choice(const InstallChoice& choice,
                                                                           const InstallPlaces& places);

}  // namespace kelvara::app
