#pragma once

// The state of a CUPS print queue as the print server reports it, asked through `lpoptions -p`,
// whose `name=value` lines are the same in every language.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::platform {

struct QueueState {
  enum class Run { Idle, Processing, Stopped, Unknown };
  Run run = Run::Unknown;                // printer-state 3, 4, 5
  std::optional<bool> accepting;         // printer-is-accepting-jobs
  std::vector<std::string> reasons;      // printer-state-reasons keywords, "none" left out

  friend bool operator==(const QueueState&, const QueueState&) = default;
};

// Reads `lpoptions -p` output. None when it names no printer state (no such queue, no server).
[[nodiscard]] std::optional<QueueState> parse_queue_options(std::string_view text);

// How long the print server may take to say how a queue is: it answers in milliseconds when it
// works, and a receipt waits for this question.
inline constexpr std::chrono::seconds LPOPTIONS_TIMEOUT{5};

// Asks the print server about `queue` (passed as one argument, never through a shell). None when
// it cannot tell: no lpoptions, no server, no such queue, no answer within `timeout` (lpoptions is
// killed then), output not understood. Blocking.
[[nodiscard]] std::optional<QueueState> query_queue_state(const std::string& queue,
                                                          std::chrono::milliseconds timeout = LPOPTIONS_TIMEOUT);

}  // namespace kelvara::platform
