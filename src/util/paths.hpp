#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

// The application configuration directory: $XDG_CONFIG_HOME (or ~/.config) joined with the
// application identifier `app_id`. Created with its parents (mode 0777 before the umask) on every call.
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_config_dir(std::string_view app_id);

// The application state directory, for what the program keeps for itself (its journal, its log):
// $XDG_STATE_HOME (or ~/.local/state) joined with `app_id`, created as app_config_dir is.
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_state_dir(std::string_view app_id);

// app_config_dir(app_id) / name.
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_config_file(std::string_view app_id,
                                                                                std::string_view name);

// write_file_atomic writes `<file>` through a temporary file `<file><TEMP_FILE_MARK><pid>-<n>` beside it.
inline constexpr std::string_view TEMP_FILE_MARK = ".tmp-";
// A temporary file of ours is left over when its writer is gone, or when it is older than this
// whatever its pid says (a pid may be reused; no write takes this long).
inline constexpr std::chrono::seconds STALE_TEMP_FILE_AGE{60};

// Replaces `path` with `content` atomically: a temporary file in the same folder is written, flushed
// and renamed over the old file. The new file keeps the old one's permission bits (and its owner,
// where the system allows); a file that did not exist gets 0666 before the umask. A symbolic link
// is written through, as an in-place write would: the file it leads to is replaced (beside it) and
// the link stays. Leftover temporary files for the same target (see TEMP_FILE_MARK) are removed
// first. On failure the old file is untouched and the error is the system's text.
[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                                 std::string_view content);

// Removes the temporary files that writers of `path` left behind in its folder: names of our own
// pattern for that target whose pid is not a running process or that are older than
// STALE_TEMP_FILE_AGE. Other files stay. Returns how many were removed; best effort.
std::size_t remove_stale_temp_files(const std::filesystem::path& path);

// A settings file holds a few records; anything larger is damaged or not ours.
inline constexpr std::size_t MAX_SETTINGS_FILE_BYTES = 1 << 20;
// read_file's limit: the largest input any of our programs reads whole.
inline constexpr std::size_t MAX_READ_FILE_BYTES = 64 << 20;

// Reads a settings file whole, safely whatever is at `path`: only a regular file (a link to one is
// fine) is opened for reading, never blocking, and one larger than `max_bytes` (before or while
// reading) is refused. A missing file is no error but std::nullopt: nothing is stored. Errors:
// "not a regular file", "larger than <max_bytes> bytes", or the system's text.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_settings_file(
    const std::filesystem::path& path, std::size_t max_bytes = MAX_SETTINGS_FILE_BYTES);

// Reads a whole file as read_settings_file does; a missing file is an error (the system's text).
[[nodiscard]] std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                                std::size_t max_bytes = MAX_READ_FILE_BYTES);

// Deletes `path`; a missing file counts as deleted. The error is the system's text.
[[nodiscard]] std::expected<void, std::string> remove_file(const std::filesystem::path& path);

}  // namespace kelvara
