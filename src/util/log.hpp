#pragma once

// The program's log: one line per event, for the person who supports the shop (start, version,
// printer outcomes, update checks and roll-backs, renderer deaths, outages). Never a secret, never
// a receipt's contents.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace kelvara {

// Writes `line` to the log: to standard error in one write, so lines from several threads never
// interleave, and to the log file once one is started.
void log_line(std::string_view line);

// Writes `line` to the log file only: what standard error never carried (a start, a printer's
// outcome, the system's own words behind a message the cashier read).
void log_note(std::string_view line);

// Where standard-error lines go from now on; null drops them (a command-line tool whose standard
// error is its answer). Set before any thread logs.
using LogSink = void (*)(std::string_view line);
void set_log_sink(LogSink sink);
void write_log_to_stderr(std::string_view line);

// The log file's size limit: past it, the file becomes "<name>.1" (replacing an older one) and a
// new file begins, so the log never takes more than twice this.
inline constexpr std::size_t MAX_LOG_FILE_BYTES = std::size_t{1} << 20;

// From now on every line also goes to `path` (created 0600), prefixed with the UTC time.
// Best effort: a file that cannot be written loses its lines, never the program.
void start_log_file(const std::filesystem::path& path, std::size_t max_bytes = MAX_LOG_FILE_BYTES);
// Stops writing to the file (tests).
void stop_log_file();

}  // namespace kelvara
