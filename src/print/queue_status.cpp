#include "print/queue_status.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace kelvara::print {

namespace {

// A printer-state-reasons keyword's severity (RFC 8011, 5.4.12). A reason ending in "-report" or
// "-warning" only informs: a queue's backend sets and clears such reasons while it sends jobs (an
// unreachable printer as "offline-report", paper and cover read from the printer's own alerts as
// warnings), so refusing jobs on them would keep them forever. A bare reason or an "-error" one
// stops the queue's printer.
struct Reason {
  std::string_view keyword;  // without its severity
  bool informs;
};

Reason split_severity(std::string_view keyword) {
  for (const std::string_view suffix : {"-warning", "-report"}) {
    if (keyword.ends_with(suffix)) return {keyword.substr(0, keyword.size() - suffix.size()), true};
  }
  if (keyword.ends_with("-error")) return {keyword.substr(0, keyword.size() - 6), false};
  return {keyword, false};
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

// The first reason of the table among those of one kind: stopping or informing.
std::optional<ReasonState> first_reason(const std::vector<std::string>& reasons, bool informs) {
  for (const auto& known : REASONS) {
    const auto named = [&](const std::string& r) {
      const Reason reason = split_severity(r);
      return reason.informs == informs && reason.keyword == known.reason;
    };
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
  const auto stops = first_reason(queue.reasons, false);
  if (stops && stops_printing(stops->state)) return status(stops->state, stops->detail);
  if (queue.run == Run::Stopped) return status(PrinterState::Offline, "Antrean cetak dihentikan");
  if (queue.accepting == false) return status(PrinterState::Offline, "Antrean cetak tidak menerima tugas");
  // What the backend only reports is passed on as hearsay: the job still goes to the queue.
  const auto informs = first_reason(queue.reasons, true);
  if (informs && stops_printing(informs->state)) {
    std::string detail(informs->detail);
    detail[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(detail[0])));
    return status(PrinterState::Unknown, "Menurut antrean cetak: " + detail);
  }
  if (stops) return status(stops->state, stops->detail);
  if (informs) return status(informs->state, informs->detail);
  if (queue.run == Run::Unknown) return status(PrinterState::Unknown, "Status antrean cetak tidak dikenali");
  return status(PrinterState::Ready, "Printer siap");
}

std::optional<PrinterStatus> ask_queue(const std::string& queue) {
  const auto state = platform::query_queue_state(queue);
  if (!state) return std::nullopt;
  return queue_printer_status(*state);
}

}  // namespace kelvara::print
