#pragma once

// Which printers this computer can see: print queues, serial ports, and among them what answers
// as a printer: network printers that announce themselves over DNS-SD, the print queues, and the
// serial ports where a printer answers a status question.

#include "platform/avahi_browser.hpp"
#include "util/json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::print {

// What a found printer is to a printer setting: "network" and "serial" take the address as their
// target, "system" the queue name; "ipp" is a printer that prints through a print queue set up for
// its address (an IPP URI), not one the program reaches by itself.
enum class FoundKind { Network, Ipp, System, Serial };
// How it was found: it announced itself (DNS-SD), the print server lists it, or it answered.
enum class FoundHow { DnsSd, PrintQueue, StatusReply };

struct FoundPrinter {
  FoundKind kind = FoundKind::Network;
  std::string address;  // "192.168.1.20:9100", "ipp://192.168.1.21:631/ipp/print", "kasir", "/dev/ttyUSB0"
  std::string name;     // for people: the announced name, the queue name, the device path
  FoundHow how = FoundHow::DnsSd;

  friend bool operator==(const FoundPrinter&, const FoundPrinter&) = default;
};

[[nodiscard]] std::string_view found_kind_name(FoundKind kind);  // "network", "ipp", "system", "serial"
[[nodiscard]] std::string_view found_how_name(FoundHow how);     // "dns-sd", "print-queue", "status-reply"

struct PrinterList {
  std::vector<std::string> system;   // print queue names, as "lpstat -e" prints them
  std::vector<std::string> serial;   // serial device paths, sorted
  std::vector<FoundPrinter> found;   // network printers, then IPP printers, queues, answering ports

  friend bool operator==(const PrinterList&, const PrinterList&) = default;
};

// DNS-SD service types browsed: a raw port (9100) printer, an IPP printer, the same over TLS.
inline constexpr std::string_view RAW_PRINTER_SERVICE = "_pdl-datastream._tcp";
inline constexpr std::string_view IPP_SERVICE = "_ipp._tcp";
inline constexpr std::string_view IPPS_SERVICE = "_ipps._tcp";

// Bounds of one listing. A shop's network may hold many announcing devices, and any of them may
// announce anything: the list and each name in it stay small, and nothing waits for long.
inline constexpr std::size_t MAX_FOUND_ANNOUNCED = 32;  // network and IPP printers together
inline constexpr std::size_t MAX_FOUND_QUEUES = 32;
inline constexpr std::size_t MAX_PROBED_SERIAL_PORTS = 16;
inline constexpr std::size_t MAX_FOUND_NAME_BYTES = 63;  // a DNS-SD instance name's own limit
inline constexpr std::chrono::milliseconds DNS_SD_BROWSE_TIME{1500};
// A printer answers DLE EOT at once; what stays silent this long is no printer.
inline constexpr std::chrono::milliseconds SERIAL_PROBE_REPLY_WAIT{300};
// All ports together, opening and closing included: a port that hangs in its driver is left behind.
inline constexpr std::chrono::milliseconds SERIAL_PROBE_TIME{800};
inline constexpr std::chrono::seconds LPSTAT_TIME{3};

// {"system": [...], "serial": [...], "found": [{"kind", "address", "name", "how"}, ...]}
[[nodiscard]] Json printer_list_to_json(const PrinterList& list);

// Queue names from the output of "lpstat -e": one per line, trimmed, empty lines skipped, in order.
[[nodiscard]] std::vector<std::string> parse_lpstat_output(std::string_view output);

// Drops dial-in devices ("/dev/tty." paths), sorts by byte value and removes duplicates.
[[nodiscard]] std::vector<std::string> filter_serial_paths(std::vector<std::string> paths);

// An announced or listed name made fit to show: valid UTF-8, no control characters, white space at
// the ends trimmed, at most MAX_FOUND_NAME_BYTES bytes (cut between characters).
[[nodiscard]] std::string found_name(std::string_view raw);

// Resolved services as found printers: raw port printers as "network" with "address:port"
// ("[v6]:port", a link-local one with its interface as scope), IPP as "ipp" with its URI (the
// "rp" TXT record as the path). One entry per announced service (seen over IPv4 and IPv6, or on
// several interfaces: the IPv4 address kept, else a global IPv6 one, else a link-local one), and
// one per address; other service types are dropped. Sorted by kind, name and address; at most
// MAX_FOUND_ANNOUNCED.
[[nodiscard]] std::vector<FoundPrinter> found_from_dns_sd(std::span<const platform::DnsSdService> services);

// Print queues as found printers ("print-queue"), in the given order, at most MAX_FOUND_QUEUES.
[[nodiscard]] std::vector<FoundPrinter> found_from_queues(std::span<const std::string> queues);

// Whether the bytes read after DLE EOT 1 are a printer's answer: one byte whose fixed bits are right.
[[nodiscard]] bool answers_as_printer(std::span<const std::uint8_t> reply);

// The ports among `paths` (the first MAX_PROBED_SERIAL_PORTS) where a printer answered DLE EOT 1
// within SERIAL_PROBE_REPLY_WAIT, asked all at once; in the given order. Returns within about
// SERIAL_PROBE_TIME whatever the ports do. Blocking.
[[nodiscard]] std::vector<std::string> probe_serial_ports(std::span<const std::string> paths);

struct DiscoveryOptions {
  // The D-Bus address of the bus the Avahi daemon is on; empty: the system bus.
  std::string dns_sd_bus;
  std::chrono::milliseconds browse_time = DNS_SD_BROWSE_TIME;
};

// All lists, gathered at the same time; a failure in one leaves only that one empty. Blocking:
// runs "lpstat", asks the Avahi daemon and the serial ports, within a few seconds at most.
[[nodiscard]] PrinterList list_printers(const DiscoveryOptions& options = {});

}  // namespace kelvara::print
