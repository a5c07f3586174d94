#pragma once

// What a print queue (`lp`) says about its printer: the print server's own state of the queue,
// put in the terms the TCP and serial printers answer in. The drawer is never known there.

#include "platform/cups_queue.hpp"
#include "print/printer_status.hpp"

#include <optional>
#include <string>

namespace kelvara::print {

// The queue's state for the cashier: a cause that stops the printer (cover open, paper out, a jam,
// offline; a bare or "-error" reason) first, then a queue that is stopped or refuses jobs (both
// offline), then such a cause the queue's backend only reports ("-warning", "-report": the state
// is unknown and the job goes to the queue), then paper near end.
[[nodiscard]] PrinterStatus queue_printer_status(const platform::QueueState& queue);

// Asks the print server; none when it cannot tell. Blocking, a few milliseconds.
[[nodiscard]] std::optional<PrinterStatus> ask_queue(const std::string& queue);

}  // namespace kelvara::print
