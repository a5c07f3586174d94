#pragma once

// A stand-in for the Avahi daemon on a D-Bus bus of the caller's choosing, where no daemon can
// run (a test's private bus, a machine without multicast): it owns org.freedesktop.Avahi there
// and answers browsing and resolving, as the daemon does, with a fixed list of services.
// Only what browse_dns_sd asks is served: Server.ServiceBrowserNew, Server.ResolveService and the
// ServiceBrowser signals ItemNew and AllForNow.

#include "platform/avahi_browser.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kelvara::platform {

class AvahiStandIn {
 public:
  struct Manner {
    // The browser's signals go out before the reply that names it (the daemon may do so: it
    // browses from the moment it made the browser).
    bool signals_before_reply = false;
    // Never says "all for now": a browse then lasts its whole time.
    bool never_all_for_now = false;
  };

  // Serves `services` (each announced on its interface, over IPv6 when `ipv6`) on the bus at
  // `bus_address` from a thread of its own. ok() tells whether it owns the name there.
  AvahiStandIn(std::string bus_address, std::vector<DnsSdService> services, Manner manner);
  ~AvahiStandIn();
  AvahiStandIn(const AvahiStandIn&) = delete;
  AvahiStandIn& operator=(const AvahiStandIn&) = delete;

  [[nodiscard]] bool ok() const;

 private:
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace kelvara::platform
