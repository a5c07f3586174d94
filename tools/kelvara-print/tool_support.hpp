#pragma once

// What kelvara-print needs beyond the program's own commands: reading and writing the files named
// on its command line, and waiting for a command task from a plain function.

#include "core/dispatch.hpp"
#include "core/runtime.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kelvara::print_tool {

// Reads `path` whole when it holds at most `limit` bytes. A regular file is refused by its size
// before anything is read; a FIFO or character device (a pipe from another program, /dev/stdin)
// is read until it ends or until more than `limit` bytes have come. Anything else (a folder, a
// disk) is refused. The error is the system's text or says which rule the input broke.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_input(const std::string& path,
                                                                             std::size_t limit);

// Puts `bytes` at `path`. A regular file (or a new one) is replaced atomically; a FIFO or a
// character device such as /dev/usb/lp0 is opened and written as it is, never replaced by a
// regular file; a symbolic link is followed and its target treated by the same rules. A folder,
// a disk or a socket is refused. The error is the system's text or says which rule applied.
[[nodiscard]] std::expected<void, std::string> write_output(const std::string& path,
                                                            std::span<const std::uint8_t> bytes);

// Runs the command task that `make_task()` returns on the runtime and waits for its result. The
// result is always set: an exception escaping the task becomes its error, and a task that the
// runtime drops without running it to the end gives an error too, instead of waiting for ever.
template <class MakeTask>
[[nodiscard]] CommandResult run_command(Runtime& runtime, MakeTask make_task) {
  auto done = std::make_shared<std::promise<CommandResult>>();
  auto result = done->get_future();
  runtime.spawn([done, &make_task]() -> asio::awaitable<void> {
    CommandResult outcome;
    try {
      outcome = co_await make_task();
    } catch (...) {
      outcome = std::unexpected(describe_worker_failure(std::current_exception()));
    }
    done->set_value(std::move(outcome));
  });
  done.reset();  // the task holds the only promise now; dropping it breaks the promise
  try {
    return result.get();
  } catch (...) {
    return std::unexpected(describe_worker_failure(std::current_exception()));
  }
}

}  // namespace kelvara::print_tool
