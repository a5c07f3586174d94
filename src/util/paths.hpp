#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvara {

// The application configuration directory: $XDG_CONFIG_HOME (or ~/.config) joined with the
// application identifier. Created with its parents (mode 0777 before the umask) on every call.
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_config_dir();

// app_config_dir() / name.
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_config_file(std::string_view name);

// Replaces `path` with `content` atomically: a temporary file in the same folder (permission bits
// 0666 before the umask) is written, flushed and renamed over the old file. On failure the old
// file is untouched and the error is the system's text.
[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                                 std::string_view content);

// Reads a whole file; the error is the system's text.
[[nodiscard]] std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Deletes `path`; a missing file counts as deleted. The error is the system's text.
[[nodiscard]] std::expected<void, std::string> remove_file(const std::filesystem::path& path);

}  // namespace kelvara
