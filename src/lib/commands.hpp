#pragma once

// The table of the seventeen commands that pages may call through the command bridge.

#include <array>
#include <span>
#include <string_view>

namespace kelvara {

enum class ArgType { String, PrinterConfig, PinAccount };

struct ArgSpec {
  std::string_view name;  // key in the page's argument object
  ArgType type;
  bool optional = false;  // absent or null both mean "no value"
};

enum class RunsOn { MainThread, AsyncTask };

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;  // in decoding order
  RunsOn runs_on;
};

namespace detail {
inline constexpr ArgSpec kUrl[] = {{"url", ArgType::String}};
inline constexpr ArgSpec kInput[] = {{"input", ArgType::String}};
inline constexpr ArgSpec kConfigOpt[] = {{"config", ArgType::PrinterConfig, true}};
inline constexpr ArgSpec kPrint[] = {{"png", ArgType::String}, {"config", ArgType::PrinterConfig, true}};
inline constexpr ArgSpec kPinSave[] = {{"account", ArgType::PinAccount}, {"deviceSecret", ArgType::String}};
inline constexpr ArgSpec kEmail[] = {{"email", ArgType::String}};
}  // namespace detail

// In the order in which capability "pos-remote" lists their permissions.
inline constexpr std::array<CommandSpec, 17> COMMANDS = {{
    {"app_info", {}, RunsOn::MainThread},
    {"toggle_fullscreen", {}, RunsOn::MainThread},
    {"open_external", detail::kUrl, RunsOn::MainThread},
    {"auth_start", {}, RunsOn::MainThread},
    {"auth_poll", {}, RunsOn::MainThread},
    {"auth_cancel", {}, RunsOn::MainThread},
    {"auth_submit", detail::kInput, RunsOn::MainThread},
    {"printer_config_get", {}, RunsOn::MainThread},
    {"printer_config_set", detail::kConfigOpt, RunsOn::MainThread},
    {"printer_list", {}, RunsOn::AsyncTask},
    {"print_raster", detail::kPrint, RunsOn::AsyncTask},
    {"open_drawer", detail::kConfigOpt, RunsOn::AsyncTask},
    {"update_check", {}, RunsOn::AsyncTask},
    {"pin_accounts", {}, RunsOn::MainThread},
    {"pin_save", detail::kPinSave, RunsOn::MainThread},
    {"pin_secret", detail::kEmail, RunsOn::MainThread},
    {"pin_forget", detail::kEmail, RunsOn::MainThread},
}};

// Exact, case-sensitive lookup; nullptr for any other name.
[[nodiscard]] const CommandSpec* find_command(std::string_view name);

}  // namespace kelvara
