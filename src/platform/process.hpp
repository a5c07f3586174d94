#pragma once

// Runs a helper program (found through PATH, never through a shell) and collects its output.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kelvara::platform {

struct ProcessOptions {
  // Bytes written to the program's standard input through a pipe; without them its standard
  // input is /dev/null.
  bool feed_stdin = false;
  std::span<const std::uint8_t> input;
  // Standard output is captured, or else discarded to /dev/null. Standard error is always captured.
  bool capture_stdout = true;
};

struct ProcessOutput {
  bool success = false;  // exited normally with status 0
  // The program closed its standard input (usually by exiting) before taking all of `input`.
  bool input_cut_short = false;
  std::string out;
  std::string err;
};

struct ProcessError {
  enum class Stage {
    Spawn,  // the program could not be started
    Stdin,  // no pipe to its standard input
    Write,  // writing its standard input failed
    Wait,   // reading its output or waiting for it failed
  };
  Stage stage;
  std::string text;  // the system's error text
};

// Starts `program` with `args` (argv[1...]) and waits for it to exit. The child starts with the
// default disposition of SIGPIPE and an empty signal mask, whatever the calling thread blocks.
// A program that closes its input early does not raise SIGPIPE here: its output is still collected
// and its exit awaited, and the result says `input_cut_short`, so that the caller can tell a
// program that refused the job (and said why) from one that merely stopped reading.
[[nodiscard]] std::expected<ProcessOutput, ProcessError> run_process(const std::string& program,
                                                                     const std::vector<std::string>& args,
                                                                     const ProcessOptions& options);

}  // namespace kelvara::platform
