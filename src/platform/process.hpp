#pragma once

// Runs a helper program (found through PATH, never through a shell) and collects its output.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kelvara::platform {

// How long a program may run when its caller names no other limit.
inline constexpr std::chrono::seconds DEFAULT_PROCESS_TIMEOUT{30};

struct ProcessOptions {
  // Bytes written to the program's standard input through a pipe; without them its standard
  // input is /dev/null.
  bool feed_stdin = false;
  std::span<const std::uint8_t> input;
  // Standard output is captured, or else discarded to /dev/null. Standard error is always captured.
  bool capture_stdout = true;
  // From the start to the exit. Past it the program is killed (SIGKILL, with every process it
  // started in the meantime), waited for, and the result is Stage::TimedOut: a helper that never
  // answers (a print server that hangs) holds no thread for ever.
  std::chrono::milliseconds timeout = DEFAULT_PROCESS_TIMEOUT;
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
    Spawn,     // the program could not be started (or end_all_processes() was called)
    Stdin,     // no pipe to its standard input
    Write,     // writing its standard input failed
    Wait,      // reading its output or waiting for it failed
    TimedOut,  // it did not finish within the time-out and was killed
  };
  Stage stage;
  std::string text;  // the system's error text
};

// Starts `program` with `args` (argv[1...]) and waits for it to exit. The child starts with the
// default disposition of SIGPIPE and an empty signal mask, whatever the calling thread blocks.
// A program that closes its input early does not raise SIGPIPE here: its output is still collected
// and its exit awaited, and the result says `input_cut_short`, so that the caller can tell a
// program that refused the job (and said why) from one that merely stopped reading.
// The program leads a process group of its own, so that a time-out ends whatever it started.
[[nodiscard]] std::expected<ProcessOutput, ProcessError> run_process(const std::string& program,
                                                                     const std::vector<std::string>& args,
                                                                     const ProcessOptions& options);

// For the end of the program: kills (SIGKILL) every program run_process started that still runs,
// so that their callers return at once, and refuses to start any more (Stage::Spawn). A print
// job's `lp` killed this way queues nothing, where one left running past the end of this process
// would read the end of its cut input and queue half a receipt.
void end_all_processes();

}  // namespace kelvara::platform
