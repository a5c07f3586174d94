#pragma once

// The program's log: one line per event, for the person who supports the shop. Never a secret,
// never a receipt's contents.

#include <string_view>

namespace kelvara {

// Writes `line` and a line break to the log: standard error in one write, so lines from several
// threads never interleave.
void log_line(std::string_view line);

// Where lines go from now on; null drops them (a command-line tool whose standard error is its
// answer). Set before any thread logs.
using LogSink = void (*)(std::string_view line);
void set_log_sink(LogSink sink);
void write_log_to_stderr(std::string_view line);

}  // namespace kelvara
