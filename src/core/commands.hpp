#pragma once

// The table of the commands that pages may call through the command bridge. Each
// command's page arguments are the typed record its room registers with the dispatcher.

#include <array>
#include <string_view>

namespace kelvara {

enum class RunsOn { MainThread, AsyncTask };

struct CommandSpec {
  std::string_view name;
  RunsOn runs_on;
};

// In the order in which capability "pos-remote" lists their permissions.
inline constexpr std::array<CommandSpec, 23> COMMANDS = {{
    {"app_info", RunsOn::MainThread},
    {"toggle_fullscreen", RunsOn::MainThread},
    {"open_external", RunsOn::MainThread},
    {"auth_start", RunsOn::MainThread},
    {"auth_poll", RunsOn::MainThread},
    {"auth_cancel", RunsOn::MainThread},
    {"auth_submit", RunsOn::MainThread},
    {"printer_config_get", RunsOn::MainThread},
    {"printer_config_set", RunsOn::MainThread},
    {"printer_list", RunsOn::AsyncTask},
    {"print_raster", RunsOn::AsyncTask},
    {"open_drawer", RunsOn::AsyncTask},
    {"printer_status", RunsOn::AsyncTask},
    {"update_check", RunsOn::AsyncTask},
    {"pin_accounts", RunsOn::MainThread},
    // The keyring answers over D-Bus: these three never block the UI loop.
    {"pin_save", RunsOn::AsyncTask},
    {"pin_secret", RunsOn::AsyncTask},
    {"pin_forget", RunsOn::AsyncTask},
    // The print journal: what was printed, and a job sent again byte for byte.
    {"print_journal", RunsOn::AsyncTask},
    {"print_journal_resend", RunsOn::AsyncTask},
    // Printers by role, and the test page.
    {"printer_roles", RunsOn::MainThread},
    {"printer_role_set", RunsOn::MainThread},
    {"print_test_page", RunsOn::AsyncTask},
}};

// Exact, case-sensitive lookup; nullptr for any other name.
[[nodiscard]] const CommandSpec* find_command(std::string_view name);

}  // namespace kelvara
