#include "print/queue_status.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace kelvara::print {

namespace {

// A printer-state-reasons keyword without its severity. A backend reads paper and cover from the
// printer's own alerts and reports them as warnings, an unreachable printer as "offline-report":
// every severity counts.
std::string_view bare_reason(std::string_view keyword) {
  for (const std::string_view suffix : {"-error", "-warning", "-report"}) {
    if (keyword.ends_with(suffix)) return keyword.substr(0, keyword.size() - suffix.size());
  }
  return keyword;
}

struct ReasonState {
  std::string_view reason;
  PrinterState state;
  std::string_view detail;
};

// In the order the cashier should hear of them. "connecting-to-device" is left out: the print
// server says it during every job while it reaches the printer.
constexpr std::array<ReasonState, 10> REASONS = {{
    {"cover-open", PrinterState::CoverOpen, "Penutup printer terbuka"},
    {"door-open", PrinterState::CoverOpen, "Penutup printer terbuka"},
    {"interlock-open", PrinterState::CoverOpen, "Penutup printer terbuka"},
    {"media-empty", PrinterState::PaperOut, "Kertas habis"},
    {"media-needed", PrinterState::PaperOut, "Kertas habis"},
    {"media-jam", PrinterState::Error, "Kertas macet"},
    {"offline", PrinterState::Offline, "Printer offline"},
    {"shutdown", PrinterState::Offline, "Printer offline"},
    {"timed-out", PrinterState::Offline, "Printer tidak menjawab antrean cetak"},
    {"media-low", PrinterState::PaperNearEnd, "Kertas hampir habis"},
}};

std::optional<ReasonState> first_reason(const std::vector<std::string>& reasons) {
  for (const auto& known : REASONS) {
    const auto named = [&](const std::string& r) { return bare_reason(r) == known.reason; };
    if (std::ranges::any_of(reasons, named)) return known;
  }
  return std::nullopt;
}

PrinterStatus status(PrinterState state, std::string_view detail) {
  return {state, DrawerState::Unknown, std::string(detail)};
}

}  // namespace

PrinterStatus queue_printer_status(const platform::QueueState& queue) {
  using Run = platform::QueueState::Run;
  const auto reason = first_reason(queue.reasons);
  if (reason && reason->state != PrinterState::PaperNearEnd) return status(reason->state, reason->detail);
  if (queue.run == Run::Stopped) return status(PrinterState::Offline, "Antrean cetak dihentikan");
  if (queue.accepting == false) return status(PrinterState::Offline, "Antrean cetak tidak menerima tugas");
  if (reason) return status(reason->state, reason->detail);
  if (queue.run == Run::Unknown) return status(PrinterState::Unknown, "Status antrean cetak tidak dikenali");
  return status(PrinterState::Ready, "Printer siap");
}

std::optional<PrinterStatus> ask_queue(const std::string& queue) {
  const auto state = platform::query_queue_state(queue);
  if (!state) return std::nullopt;
  return queue_printer_status(*state);
}

}  // namespace kelvara::print
