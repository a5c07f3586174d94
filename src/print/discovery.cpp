#include "print/discovery.hpp"

#include "platform/process.hpp"
#include "platform/serial_port.hpp"
#include "print/printer_status.hpp"
#include "print/transport.hpp"
#include "util/text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

namespace kelvara::print {

std::string_view found_kind_name(FoundKind kind) {
  switch (kind) {
    case FoundKind::Network: return "network";
    case FoundKind::Ipp: return "ipp";
    case FoundKind::System: return "system";
    case FoundKind::Serial: return "serial";
  }
  return "network";
}

std::string_view found_how_name(FoundHow how) {
  switch (how) {
    case FoundHow::DnsSd: return "dns-sd";
    case FoundHow::PrintQueue: return "print-queue";
    case FoundHow::StatusReply: return "status-reply";
  }
  return "dns-sd";
}

Json printer_list_to_json(const PrinterList& list) {
  Json out = Json::object();
  out["system"] = list.system;
  out["serial"] = list.serial;
  Json found = Json::array();
  for (const auto& f : list.found) {
    Json entry = Json::object();
    entry["kind"] = found_kind_name(f.kind);
    entry["address"] = f.address;
    entry["name"] = f.name;
    entry["how"] = found_how_name(f.how);
    found.push_back(std::move(entry));
  }
  out["found"] = std::move(found);
  return out;
}

std::vector<std::string> parse_lpstat_output(std::string_view output) {
  const std::string text = utf8_lossy(output);
  std::vector<std::string> names;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (!line.empty()) names.emplace_back(line);
  }
  return names;
}

std::vector<std::string> filter_serial_paths(std::vector<std::string> paths) {
  std::erase_if(paths, [](const std::string& p) { return p.starts_with("/dev/tty."); });
  std::ranges::sort(paths);  // std::string compares bytes as unsigned char
  const auto dup = std::ranges::unique(paths);
  paths.erase(dup.begin(), dup.end());
  return paths;
}

std::string found_name(std::string_view raw) {
  std::string text = utf8_lossy(raw);
  // C0 controls and DEL are single bytes; C1 controls (U+0080-U+009F) are C2 80-C2 9F in UTF-8.
  // Each becomes one blank: a name is one line, whatever a device put in it.
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      clean += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      clean += ' ';
      ++i;
    } else {
      clean += text[i];
    }
  }
  std::string_view view = trim_white_space(clean);
  if (view.size() > MAX_FOUND_NAME_BYTES) {
    std::size_t end = MAX_FOUND_NAME_BYTES;
    while (end > 0 && (static_cast<unsigned char>(view[end]) & 0xC0) == 0x80) --end;
    view = trim_white_space(view.substr(0, end));
  }
  return std::string(view);
}

namespace {

bool link_local_ipv6(const std::string& address) {
  in6_addr a{};
  return inet_pton(AF_INET6, address.c_str(), &a) == 1 && a.s6_addr[0] == 0xFE && (a.s6_addr[1] & 0xC0) == 0x80;
}

// The path of an IPP printer's URI (RFC 6763 TXT records, "rp" of the Bonjour printing
// conventions): kept only when it is plain URI path characters, else the URI has none.
std::string ipp_resource_path(const std::vector<std::string>& txt) {
  for (const auto& record : txt) {
    if (record.size() < 3 || (record[0] != 'r' && record[0] != 'R') || (record[1] != 'p' && record[1] != 'P') ||
        record[2] != '=')
      continue;
    std::string_view path = std::string_view(record).substr(3);
    while (path.starts_with('/')) path.remove_prefix(1);
    const bool plain = std::ranges::all_of(path, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
             c == '_' || c == '~' || c == '/';
    });
    return plain ? std::string(path) : std::string();
  }
  return {};
}

struct Candidate {
  FoundPrinter printer;
  int rank = 0;  // 0 IPv4, 1 global IPv6, 2 link-local IPv6
  int interface_index = 0;
};

}  // namespace

std::vector<FoundPrinter> found_from_dns_sd(std::span<const platform::DnsSdService> services) {
  // One per announced service: (type, name, domain) names it whatever network it was seen on.
  std::map<std::tuple<std::string, std::string, std::string>, Candidate> best;
  for (const auto& s : services) {
    const bool raw = s.type == RAW_PRINTER_SERVICE;
    if (!raw && s.type != IPP_SERVICE && s.type != IPPS_SERVICE) continue;
    if (s.port == 0) continue;
    const bool link_local = s.ipv6 && link_local_ipv6(s.address);
    std::string host = s.address;
    if (s.ipv6) {
      // A link-local address means nothing without its interface: a numeric scope, which the
      // network transport takes ("[fe80::1%2]:9100"); in a URI the "%" is itself escaped (RFC 6874).
      std::string scope;
      if (link_local && s.interface_index > 0) scope = (raw ? "%" : "%25") + std::to_string(s.interface_index);
      host = "[" + s.address + scope + "]";
    }
    Candidate c;
    c.rank = !s.ipv6 ? 0 : link_local ? 2 : 1;
    c.interface_index = s.interface_index;
    c.printer.how = FoundHow::DnsSd;
    if (raw) {
      c.printer.kind = FoundKind::Network;
      c.printer.address = host + ":" + std::to_string(s.port);
    } else {
      c.printer.kind = FoundKind::Ipp;
      c.printer.address = std::string(s.type == IPPS_SERVICE ? "ipps://" : "ipp://") + host + ":" +
                          std::to_string(s.port) + "/" + ipp_resource_path(s.txt);
    }
    c.printer.name = found_name(s.name);
    if (c.printer.name.empty()) c.printer.name = c.printer.address;
    const auto key = std::make_tuple(s.type, s.name, s.domain);
    const auto it = best.find(key);
    const auto order = [](const Candidate& x) { return std::tie(x.rank, x.interface_index, x.printer.address); };
    if (it == best.end()) {
      best.emplace(key, std::move(c));
    } else if (order(c) < order(it->second)) {
      it->second = std::move(c);
    }
  }
  std::vector<FoundPrinter> found;
  for (auto& [key, c] : best) found.push_back(std::move(c.printer));
  std::ranges::sort(found, {}, [](const FoundPrinter& f) { return std::tie(f.kind, f.name, f.address); });
  // Two names for one address (a printer announced twice) are one printer.
  std::vector<FoundPrinter> unique;
  for (auto& f : found) {
    if (unique.size() == MAX_FOUND_ANNOUNCED) break;
    const bool seen = std::ranges::any_of(
        unique, [&](const FoundPrinter& u) { return u.kind == f.kind && u.address == f.address; });
    if (!seen) unique.push_back(std::move(f));
  }
  return unique;
}

std::vector<FoundPrinter> found_from_queues(std::span<const std::string> queues) {
  std::vector<FoundPrinter> found;
  for (const auto& queue : queues) {
    if (found.size() == MAX_FOUND_QUEUES) break;
    std::string name = found_name(queue);
    if (name.empty()) continue;
    found.push_back({.kind = FoundKind::System, .address = queue, .name = std::move(name), .how = FoundHow::PrintQueue});
  }
  return found;
}

bool answers_as_printer(std::span<const std::uint8_t> reply) { return reply.size() == 1 && status_byte_valid(reply[0]); }

namespace {

// DLE EOT 1: the printer's status, answered at once by every ESC/POS printer that gives status.
constexpr std::uint8_t PRINTER_STATUS_QUESTION[] = {0x10, 0x04, 0x01};
constexpr std::chrono::milliseconds PROBE_WRITE_TIME{100};

bool printer_answers_on(const std::string& path) {
  // A receipt on its way there owns the line: as root, the port's exclusive flag does not keep a
  // second opening out, and the question would take the job's answer. Such a port is not asked
  // now (the hold may be another printer's too, so it is not claimed as found either).
  const auto held = try_hold_printer(path);
  if (!held.owns_lock()) return false;
  auto port = platform::SerialPort::open(path, SERIAL_DEFAULT_BAUD);
  if (!port) return false;
  // Whatever the device sent before it was asked is no answer.
  port->discard_input();
  if (!port->write_all(PRINTER_STATUS_QUESTION, PROBE_WRITE_TIME)) return false;
  std::uint8_t reply[2];
  const auto n = port->read_some(reply, SERIAL_PROBE_REPLY_WAIT);
  return n && answers_as_printer(std::span(reply, *n));
}

struct Probes {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<char> answered;
  std::size_t done = 0;
};

}  // namespace

std::vector<std::string> probe_serial_ports(std::span<const std::string> paths) {
  const std::size_t count = std::min(paths.size(), MAX_PROBED_SERIAL_PORTS);
  // Each port on a thread of its own that may outlive this call: a driver that hangs in open() or
  // close() holds its own thread, never the listing. The state they share lives as long as the last.
  auto probes = std::make_shared<Probes>();
  probes->answered.assign(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      std::thread([probes, i, path = paths[i]] {
        const bool answered = printer_answers_on(path);
        const std::lock_guard lock(probes->mutex);
        probes->answered[i] = answered ? 1 : 0;
        ++probes->done;
        probes->changed.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      const std::lock_guard lock(probes->mutex);
      ++probes->done;  // no thread, no answer
    }
  }
  std::unique_lock lock(probes->mutex);
  probes->changed.wait_for(lock, SERIAL_PROBE_TIME, [&] { return probes->done == count; });
  std::vector<std::string> found;
  for (std::size_t i = 0; i < count; ++i)
    if (probes->answered[i]) found.push_back(paths[i]);
  return found;
}

namespace {

std::vector<std::string> list_print_queues() {
  const auto run = platform::run_process(
      "lpstat", {"-e"},
      {.feed_stdin = false, .input = {}, .capture_stdout = true, .timeout = LPSTAT_TIME});
  if (!run || !run->success) return {};
  return parse_lpstat_output(run->out);
}

std::vector<std::string> list_serial_ports() {
  auto ports = platform::enumerate_serial_ports();
  if (!ports) return {};
  return filter_serial_paths(std::move(*ports));
}

std::vector<platform::DnsSdService> browse_printers(const DiscoveryOptions& options) {
  return platform::browse_dns_sd({.types = {std::string(RAW_PRINTER_SERVICE), std::string(IPP_SERVICE),
                                            std::string(IPPS_SERVICE)},
                                  .time_limit = options.browse_time,
                                  .max_services = 2 * MAX_FOUND_ANNOUNCED,
                                  .bus_address = options.dns_sd_bus});
}

}  // namespace

PrinterList list_printers(const DiscoveryOptions& options) {
  // The network look takes longest: it runs beside the queues and the ports, not after them.
  std::vector<platform::DnsSdService> services;
  std::thread browse;
  try {
    browse = std::thread([&] { services = browse_printers(options); });
  } catch (const std::system_error&) {
    // No thread to spare: the network is not looked at this time.
  }
  PrinterList list;
  list.system = list_print_queues();
  list.serial = list_serial_ports();
  const auto answering = probe_serial_ports(list.serial);
  if (browse.joinable()) browse.join();

  list.found = found_from_dns_sd(services);
  auto queues = found_from_queues(list.system);
  list.found.insert(list.found.end(), std::make_move_iterator(queues.begin()), std::make_move_iterator(queues.end()));
  for (const auto& path : answering)
    list.found.push_back({.kind = FoundKind::Serial, .address = path, .name = found_name(path), .how = FoundHow::StatusReply});
  return list;
}

}  // namespace kelvara::print
