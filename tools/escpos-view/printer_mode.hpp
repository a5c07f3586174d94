#pragma once

// What the stand-in printer says about itself: the state it pretends to be in, its replies to the
// ESC/POS real-time status request DLE EOT n, and the finding of those requests in a job stream
// that arrives piece by piece.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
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
// `mode`, as an Epson TM printer gives it; none when the printer gives no status.
[[nodiscard]] std::optional<std::uint8_t> status_reply(PrinterMode mode, std::uint8_t n);

// Finds DLE EOT n in a stream fed in pieces of any size, as a printer's receive routine does:
// a request split across two pieces is still found, and raster data (GS v 0) is skipped, so that
// picture bytes that happen to read 10 04 01 are not taken for a request.
class StatusListener {
 public:
  // The n of each request completed by `bytes`, in order.
  [[nodiscard]] std::vector<std::uint8_t> feed(std::span<const std::uint8_t> bytes);

 private:
  void take(std::uint8_t b, std::vector<std::uint8_t>& found);
  std::uint8_t pending_[8] = {};
  std::size_t have_ = 0;
  std::uint64_t skip_ = 0;  // raster bytes still to pass over
};

}  // namespace kelvara::escpos_view
