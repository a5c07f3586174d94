#pragma once

// Services announced over DNS-SD (multicast DNS on the local network), as the system's Avahi
// daemon sees them, asked over D-Bus (org.freedesktop.Avahi). A short, bounded look: the daemon
// browses each service type, resolves every instance it finds to an address and port, and the look
// ends when the daemon says it has nothing more for now or when the time is up, whichever is first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvara::platform {

// One resolved service instance. Everything in it came from the network: names and TXT records
// are any bytes a device chose to announce, within the sizes below.
struct DnsSdService {
  std::string name;    // the instance name ("EPSON TM-T20III Receipt")
  std::string type;    // "_pdl-datastream._tcp"
  std::string domain;  // "local"
  std::string host;    // "TM-T20III.local"
  std::string address; // numeric: "192.168.1.20" or "fe80::1"
  bool ipv6 = false;
  int interface_index = -1;  // the network interface it was seen on (for a link-local IPv6 scope)
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // TXT records, "key=value"

  friend bool operator==(const DnsSdService&, const DnsSdService&) = default;
};

// What one announced text may hold at most; longer ones are cut (names, host) or dropped (TXT).
inline constexpr std::size_t DNS_SD_MAX_TEXT = 255;
inline constexpr std::size_t DNS_SD_MAX_TXT_RECORDS = 32;

struct DnsSdBrowse {
  std::vector<std::string> types;  // "_pdl-datastream._tcp", "_ipp._tcp", ...
  // The whole look, from connecting to the bus to the last resolved address.
  std::chrono::milliseconds time_limit{1500};
  // Instances resolved at most; those found past it are left alone.
  std::size_t max_services = 64;
  // The D-Bus address of the bus the daemon is on ("unix:path=..."); empty: the system bus.
  std::string bus_address;
};

// The services found and resolved within the time. Never fails and never waits past the time
// limit: no bus, no daemon on it, a daemon that does not answer or a service that does not
// resolve simply add nothing. Blocking; any thread. Does not start the daemon when it is not
// running (D-Bus activation would cost more than the look may take).
[[nodiscard]] std::vector<DnsSdService> browse_dns_sd(const DnsSdBrowse& browse);

}  // namespace kelvara::platform
