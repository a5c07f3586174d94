#pragma once

// Which printers this computer can see: print queues and serial ports.

#include "util/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kelvara::print {

struct PrinterList {
  std::vector<std::string> system;  // print queue names, as "lpstat -e" prints them
  std::vector<std::string> serial;  // serial device paths, sorted

  friend bool operator==(const PrinterList&, const PrinterList&) = default;
};

// {"system": [...], "serial": [...]}
[[nodiscard]] Json printer_list_to_json(const PrinterList& list);

// Queue names from the output of "lpstat -e": one per line, trimmed, empty lines skipped, in order.
[[nodiscard]] std::vector<std::string> parse_lpstat_output(std::string_view output);

// Drops dial-in devices ("/dev/tty." paths), sorts by byte value and removes duplicates.
[[nodiscard]] std::vector<std::string> filter_serial_paths(std::vector<std::string> paths);

// Both lists; a failure in one leaves only that one empty. Blocking: runs "lpstat".
[[nodiscard]] PrinterList list_printers();

}  // namespace kelvara::print
