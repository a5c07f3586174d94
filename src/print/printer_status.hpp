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
#include <shared_mutex>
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
// Longest wait for the four replies before a job (and for the badge); a printer that takes longer
// counts as giving no status. After a job the wait grows with it (after_job_wait).
inline constexpr std::chrono::milliseconds STATUS_REPLY_TIMEOUT{300};
// A status query connects with this, not the job's 5 s: the cashier's badge must not hang.
inline constexpr std::chrono::milliseconds STATUS_CONNECT_TIMEOUT{1000};

// The answer after a job comes when the printer has read the job, and a printer reads through a
// small buffer only as fast as it prints: the wait grows with the job. Dot rows at a speed every
// receipt printer reaches (8 dots per mm), the bytes at the serial line's speed (10 bits a byte),
// and a margin.
inline constexpr double SAFE_PRINT_MM_PER_S = 50;
inline constexpr unsigned DOTS_PER_MM = 8;
inline constexpr std::chrono::milliseconds AFTER_JOB_MARGIN{1000};
// Dot rows of paper one feed line (ESC d) takes: the default line spacing of 1/6 inch.
inline constexpr unsigned FEED_LINE_ROWS = 34;

// Dot rows `job` prints (GS v 0 rasters and ESC d feeds).
[[nodiscard]] std::uint64_t printed_rows(std::span<const std::uint8_t> job);

// The longest wait for the answer after `job`; `baud` for a serial line, none over a network.
[[nodiscard]] std::chrono::milliseconds after_job_wait(std::span<const std::uint8_t> job,
                                                       std::optional<std::uint32_t> baud);

// GS ( H fn 48, process ID response: answered with 37 22 d1 d2 d3 d4 00 once everything before it
// was printed. Each d in 0x20-0x7E.
using ProcessId = std::array<std::uint8_t, 4>;
[[nodiscard]] std::array<std::uint8_t, 11> process_id_request(const ProcessId& id);
// A new ID for each job.
[[nodiscard]] ProcessId fresh_process_id();
// Where the reply to `id` ends in `stream` (past its last byte), whatever came before it.
[[nodiscard]] std::optional<std::size_t> find_process_id_reply(std::span<const std::uint8_t> stream,
                                                               const ProcessId& id);

// The fixed bits of every DLE EOT reply: bits 1 and 4 set, bits 0 and 7 clear.
[[nodiscard]] constexpr bool status_byte_valid(std::uint8_t b) { return (b & 0x93) == 0x12; }

// The replies to STATUS_QUERY as they stand in what the printer sent. Automatic status back
// blocks, four bytes a printer set for it sends by itself whenever its state changes (the first
// with bit 4 set and bit 1 clear, so never a reply), are passed over whole; a byte that is
// neither garbles the answer.
struct ReplyScan {
  std::array<std::uint8_t, 4> replies{};
  std::size_t found = 0;
  std::size_t wanted = 4;  // bytes still to read, at least
  bool garbled = false;
};
[[nodiscard]] ReplyScan scan_status_replies(std::span<const std::uint8_t> stream);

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
  // Whether the printer answers the process ID request (GS ( H): Unknown until a job tells.
  [[nodiscard]] Support process_id(const PrinterConfig& config) const;
  void remember_process_id(const PrinterConfig& config, Support support);
  // Whether a job is sent without asking first: the printer was silent less than SILENCE_KEPT ago.
  [[nodiscard]] bool silent_lately(const PrinterConfig& config) const;
  // Remembers the answer (or silence, stamped with the time now).
  void remember(const PrinterConfig& config, Support support);
  void forget_all();

 private:
  struct Known {
    Support support = Support::Unknown;
    Support process_id = Support::Unknown;
    Clock::time_point silent_since{};
  };
  [[nodiscard]] static std::string key(const PrinterConfig& config);
  Known& entry(const PrinterConfig& config);  // under mutex_
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::map<std::string, Known, std::less<>> known_;
};

// The program's one memory.
[[nodiscard]] StatusMemory& status_memory();

// Delivers `bytes` like send_to_printer, and where the printer gives status: asks first and sends
// nothing when it cannot print, then asks again once the bytes are out, waiting as long as the job
// takes to print (after_job_wait). Where the printer answers a process ID request, its answer is
// the word that the job was printed; otherwise success means the printer read the job while able
// to print. A printer that gives no status costs one short wait on its
// first job of a minute and is otherwise sent to exactly as before. A print queue is asked before only: a stopped
// queue, one refusing jobs, or one whose printer is out of paper, open or offline gets nothing.
// Blocking.
[[nodiscard]] std::expected<void, std::string> deliver_checked(const PrinterConfig& config,
                                                               std::span<const std::uint8_t> bytes, JobKind job,
                                                               StatusMemory& memory = status_memory());

// A delivery that failed, and whether the job stayed at home: refused by the printer (or its
// queue), or not reached, before its first byte left, so that another printer may take it
// without a duplicate coming out.
struct DeliveryFailure {
  std::string text;
  bool nothing_sent = false;
};
// deliver_checked, telling the two failures apart.
[[nodiscard]] std::expected<void, DeliveryFailure> deliver_or_refuse(const PrinterConfig& config,
                                                                     std::span<const std::uint8_t> bytes, JobKind job,
                                                                     StatusMemory& memory = status_memory());

// The printer at `target` held for a question that must not meet a job on the same line (jobs
// share the hold, a question takes it alone); not held when a job or another question has it now.
[[nodiscard]] std::unique_lock<std::shared_mutex> try_hold_printer(const std::string& target);

// The printer's state now. Waits for no print: while one runs the answer is "unknown". Blocking.
[[nodiscard]] PrinterStatus query_printer_status(const PrinterConfig& config, StatusMemory& memory = status_memory());

}  // namespace kelvara::print
