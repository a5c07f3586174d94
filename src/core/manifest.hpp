#pragma once

// The application manifest: the values compiled into the program.

#include "core/build_config.hpp"
#include "util/json.hpp"
#include "util/semver.hpp"

#include <expected>
#include <filesystem>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvara::manifest {

inline constexpr std::string_view PRODUCT_NAME = "Kelvara POS";
inline constexpr std::string_view IDENTIFIER = "com.kelvarahouse.pos.desktop";
inline constexpr std::string_view PACKAGE_NAME = "kelvara-pos-desktop";
inline constexpr std::string_view DESCRIPTION = "Kelvara POS untuk Windows dan macOS";

// The version, parsed; the build guarantees that it parses.
[[nodiscard]] const SemVer& version();

// No content security policy is configured.
inline constexpr std::optional<std::string_view> CONTENT_SECURITY_POLICY = std::nullopt;

// One entry of the permission manifest of the application's own commands.
struct Permission {
  std::string identifier;  // "allow-app-info", "deny-app-info", ...
  std::string_view command;
  bool allow;  // true: lists the command as allowed; false: as denied
};

// Exactly two permissions per command: allow-<name> and deny-<name>, "_" written as "-".
[[nodiscard]] std::span<const Permission> permissions();
[[nodiscard]] const Permission* find_permission(std::string_view identifier);

// "allow-" + command with every "_" replaced by "-".
[[nodiscard]] std::string allow_permission(std::string_view command);

// The 32x32 window icon as raw RGBA pixels (4096 bytes).
[[nodiscard]] std::span<const std::uint8_t> window_icon_rgba();

// The demo origin that demo/server.py serves for scripts/run: a build whose production origin it
// is, is a demo build.
inline constexpr std::string_view DEMO_ORIGIN = "https://localhost:8443";
// The maker's asset host: the update host of a build for a real origin that names none.
inline constexpr std::string_view MAKER_UPDATE_HOST = "assets.kelvarahouse.com";

// The update manifest's address, https://<update_host>/pos-desktop/latest.json. A build that names
// no update host takes the demo origin when its production origin is the demo origin (the demo
// then never reaches beyond this machine), and the maker's asset host otherwise.
[[nodiscard]] std::string default_update_url(std::string_view prod_url, std::string_view update_host);
// This build's: from PROD_URL and UPDATE_HOST.
[[nodiscard]] std::string default_update_url();

// A file of the application configuration directory (created when missing).
[[nodiscard]] std::expected<std::filesystem::path, std::string> config_file(std::string_view name);

}  // namespace kelvara::manifest
