#pragma once

// What the stand-in printer says about itself: the state it pretends to be in, its replies to the
// ESC/POS real-time status request DLE EOT n, and the finding of those requests in a job stream
// that arrives piece by piece.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvara::escpos_view {

enum class PrinterMode {
  ready,
  paper_near_end,
  paper_out,
  cover_open,
  offline,
  no_status,  // an older printer: prints, never answers DLE EOT
  swallow,    // a dead device behind a live adapter: takes every byte, prints nothing, answers nothing
};

inline constexpr std::string_view MODE_NAMES[] = {"ready",   "paper-near-end", "paper-out", "cover-open",
                                                  "offline", "no-status",      "swallow"};

[[nodiscard]] std::optional<PrinterMode> mode_from_name(std::string_view name);
[[nodiscard]] std::string_view mode_name(PrinterMode mode);
// The window's words for a mode.
[[nodiscard]] std::string_view mode_label(PrinterMode mode);

// Whether a job that arrives in `mode` comes out on paper.
[[nodiscard]] bool mode_prints(PrinterMode mode);

// The reply to DLE EOT n (n = 1 printer, 2 offline cause, 3 error cause, 4 roll paper sensor) in
// `mode`, as an Epson TM printer gives it; none when the printer gives no status. `drawer_high`:
// pin 3 of the drawer connector is high (DLE EOT 1, bit 2).
[[nodiscard]] std::optional<std::uint8_t> status_reply(PrinterMode mode, std::uint8_t n, bool drawer_high = false);

// Automatic status back (GS a): the four bytes a printer sends by itself when its state changes,
// as an Epson TM printer does. First byte: bit 4 set, bits 0, 1 and 7 clear (never a DLE EOT
// reply, whose bit 1 is set); the other three: bits 4 and 7 clear.
[[nodiscard]] std::array<std::uint8_t, 4> status_back(PrinterMode mode, bool drawer_high = false);

// The printer's power switch. Switched off, its raw port refuses connections and its serial line
// goes dead (bytes are lost, nothing answers); switched on again, it is silent while it starts,
// taking bytes and neither answering nor printing. Any thread may switch it.
class Power {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State { on, off, starting };

  explicit Power(Clock::duration starting_for = std::chrono::seconds(2)) : starting_for_(starting_for) {}
  void starting_for(Clock::duration d) {
    const std::lock_guard lock(mutex_);
    starting_for_ = d;
  }
  // Off until switched on, or until `back_after` has passed.
  void switch_off(std::optional<Clock::duration> back_after = std::nullopt, Clock::time_point now = Clock::now());
  void switch_on(Clock::time_point now = Clock::now());
  void toggle(Clock::time_point now = Clock::now());
  [[nodiscard]] State state(Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;
  Clock::duration starting_for_;
  bool off_ = false;
  std::optional<Clock::time_point> back_at_;
  Clock::time_point ready_at_{};
};

// The cash drawer on the printer's drawer connector. A pulse springs it open; it stays open until
// it is pushed shut, or for `closes_after` when that is set. Only a drawer whose open switch is
// wired to pin 3 lets the printer tell: unwired, the pin stays low and the drawer reads closed.
// Lock-free, so that a signal handler may push it shut.
class DrawerSensor {
 public:
  using Clock = std::chrono::steady_clock;

  void wire(bool wired) noexcept { wired_ = wired; }
  [[nodiscard]] bool wired() const noexcept { return wired_; }
  // None: the drawer stays open until closed.
  void closes_after(std::optional<Clock::duration> after) noexcept {
    closes_after_ = after ? std::max<std::int64_t>(after->count(), 0) : -1;
  }
  void pulse(Clock::time_point now = Clock::now()) noexcept;
  void close() noexcept { opened_at_ = 0; }
  [[nodiscard]] bool open(Clock::time_point now = Clock::now()) const noexcept;
  // What pin 3 says: the switch of an open drawer, when it is wired.
  [[nodiscard]] bool pin_high(Clock::time_point now = Clock::now()) const noexcept { return wired_ && open(now); }

 private:
  std::atomic<bool> wired_{false};
  std::atomic<std::int64_t> closes_after_{-1};  // clock ticks; -1: never by itself
  std::atomic<std::int64_t> opened_at_{0};      // clock ticks since the clock's epoch; 0: closed
};

// Finds DLE EOT n in a stream fed in pieces of any size, as a printer's receive routine does:
// a request split across two pieces is still found, and raster data (GS v 0) is skipped, so that
// picture bytes that happen to read 10 04 01 are not taken for a request.
class StatusListener {
 public:
  // The n of each request completed by `bytes`, in order.
  [[nodiscard]] std::vector<std::uint8_t> feed(std::span<const std::uint8_t> bytes);
  // Drawer pulses (ESC p) found so far.
  [[nodiscard]] std::size_t pulses() const noexcept { return pulses_; }
  // The last automatic status back setting (GS a n) found, once: true when n switches any on.
  [[nodiscard]] std::optional<bool> take_status_back() { return std::exchange(status_back_, std::nullopt); }

 private:
  void take(std::uint8_t b, std::vector<std::uint8_t>& found);
  std::uint8_t pending_[8] = {};
  std::size_t have_ = 0;
  std::uint64_t skip_ = 0;  // raster bytes still to pass over
  std::size_t pulses_ = 0;
  std::optional<bool> status_back_;
};

// Real-time commands as a printer's receive routine finds them: in every byte that arrives,
// picture data included (DLE EOT n, DLE ENQ n, DLE DC4 fn).
class RealtimeScanner {
 public:
  struct Found {
    std::uint8_t command;  // 0x04 EOT, 0x05 ENQ, 0x14 DC4
    std::uint8_t n;
  };
  [[nodiscard]] std::vector<Found> feed(std::span<const std::uint8_t> bytes);

 private:
  std::uint8_t last_[2] = {};
  std::size_t have_ = 0;
};

// The printing side of the printer: takes bytes from its receive buffer in order and tells how
// many dot rows each costs; answers the process ID request (GS ( H fn 48) once everything before
// it was printed, and runs out of paper after `paper_mm` millimetres when given.
class PaperPath {
 public:
  PaperPath(bool process_id, std::optional<double> paper_mm) : process_id_(process_id), paper_mm_(paper_mm) {}

  // Dot rows that printing `b` takes (most bytes: none). A process ID reply goes to `replies`.
  std::uint32_t take(std::uint8_t b, std::vector<std::uint8_t>& replies);
  // Data cleared (DLE DC4 fn 8): a command half read is dropped with it.
  void clear() { have_ = 0, raster_left_ = 0, row_left_ = 0; }

  [[nodiscard]] bool out_of_paper() const { return out_of_paper_; }
  [[nodiscard]] std::uint64_t rows() const { return rows_; }

 private:
  std::uint32_t printed(std::uint32_t rows);
  bool process_id_;
  std::optional<double> paper_mm_;
  bool out_of_paper_ = false;
  std::uint64_t rows_ = 0;
  std::uint8_t pending_[16] = {};
  std::size_t have_ = 0;
  std::uint64_t raster_left_ = 0;  // data bytes of the raster being printed
  std::uint32_t row_bytes_ = 0;
  std::uint32_t row_left_ = 0;     // bytes still to come in the current row
};

}  // namespace kelvara::escpos_view
