#pragma once

// What a receipt printer says about itself: the ESC/POS real-time status (DLE EOT n), read over
// the same connection or port that carries the job, or for a print queue the print server's state
// of the queue; and the delivery that asks before (and, for a direct link, after).

#include "print/printer_config.hpp"
#include "print/transport.hpp"
#include "util/json.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvara::print {

enum class PrinterState { Ready, PaperNearEnd, PaperOut, CoverOpen, Offline, Error, Unknown };
enum class DrawerState { Open, Closed, Unknown };

struct PrinterStatus {
  PrinterState state = PrinterState::Unknown;
  DrawerState drawer = DrawerState::Unknown;
  std::string detail;  // one short Indonesian line for the cashier

  friend bool operator==(const PrinterStatus&, const PrinterStatus&) = default;
};

// DLE EOT 1 (printer), 2 (offline cause), 3 (error cause), 4 (roll paper sensor), sent at once.
inline constexpr std::array<std::uint8_t, 12> STATUS_QUERY = {0x10, 0x04, 0x01, 0x10, 0x04, 0x02,
                                                              0x10, 0x04, 0x03, 0x10, 0x04, 0x04};
// Longest wait for the four replies; a printer that takes longer counts as giving no status.
inline constexpr std::chrono::milliseconds STATUS_REPLY_TIMEOUT{300};
// A status query connects with this, not the job's 5 s: the cashier's badge must not hang.
inline constexpr std::chrono::milliseconds STATUS_CONNECT_TIMEOUT{1000};

// The fixed bits of every DLE EOT reply: bits 1 and 4 set, bits 0 and 7 clear.
[[nodiscard]] constexpr bool status_byte_valid(std::uint8_t b) { return (b & 0x93) == 0x12; }

// The four replies in query order; none when there are not exactly four or any fixed bit is wrong.
[[nodiscard]] std::optional<PrinterStatus> decode_status(std::span<const std::uint8_t> replies);

[[nodiscard]] std::string_view printer_state_name(PrinterState state);  // "ready", "paper_near_end", ...
[[nodiscard]] std::string_view drawer_state_name(DrawerState drawer);   // "open", "closed", "unknown"

// {"state": ..., "drawer": ..., "detail": ...}
[[nodiscard]] Json printer_status_to_json(const PrinterStatus& status);

// Paper out, cover open, offline or an error: a job sent now would not print.
[[nodiscard]] constexpr bool stops_printing(PrinterState s) {
  return s == PrinterState::PaperOut || s == PrinterState::CoverOpen || s == PrinterState::Offline ||
         s == PrinterState::Error;
}

// Whether the printer of one setting answers status queries, learnt from its answers (or
// silence). A printer that answered once stays one that answers: its silence later means a dead
// device. Silence is only believed for a while: a printer switched on late, or set to answer
// after a first job, is asked again once its last silence is older than SILENCE_KEPT (and every
// time the badge asks). Kept until the setting is saved again or the program ends. Bounded: a page
// sending ever new settings cannot make it grow.
class StatusMemory {
 public:
  enum class Support { Unknown, Answers, Silent };
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t MAX_SETTINGS = 32;
  static constexpr std::chrono::minutes SILENCE_KEPT{1};

  // `now` gives the time; tests pass a clock of their own.
  explicit StatusMemory(std::function<Clock::time_point()> now = &Clock::now) : now_(std::move(now)) {}

  [[nodiscard]] Support support(const PrinterConfig& config) const;
  // Whether a job is sent without asking first: the printer was silent less than SILENCE_KEPT ago.
  [[nodiscard]] bool silent_lately(const PrinterConfig& config) const;
  // Remembers the answer (or silence, stamped with the time now).
  void remember(const PrinterConfig& config, Support support);
  void forget_all();

 private:
  struct Known {
    Support support = Support::Unknown;
    Clock::time_point silent_since{};
  };
  [[nodiscard]] static std::string key(const PrinterConfig& config);
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::map<std::string, Known, std::less<>> known_;
};

// The program's one memory.
[[nodiscard]] StatusMemory& status_memory();

// Delivers `bytes` like send_to_printer, and where the printer gives status: asks first and sends
// nothing when it cannot print, then asks again once the bytes are out (success means the printer
// took the job while able to print). A printer that gives no status costs one short wait on its
// first job of a minute and is otherwise sent to exactly as before. A print queue is asked before only: a stopped
// queue, one refusing jobs, or one whose printer is out of paper, open or offline gets nothing.
// Blocking.
[[nodiscard]] std::expected<void, std::string> deliver_checked(const PrinterConfig& config,
                                                               std::span<const std::uint8_t> bytes, JobKind job,
                                                               StatusMemory& memory = status_memory());

// The printer's state now. Waits for no print: while one runs the answer is "unknown". Blocking.
[[nodiscard]] PrinterStatus query_printer_status(const PrinterConfig& config, StatusMemory& memory = status_memory());

}  // namespace kelvara::print
