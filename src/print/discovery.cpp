#include "print/discovery.hpp"

#include "platform/process.hpp"
#include "platform/serial_port.hpp"
#include "util/text.hpp"

#include <algorithm>

namespace kelvara::print {

Json printer_list_to_json(const PrinterList& list) {
  Json out = Json::object();
  out["system"] = list.system;
  out["serial"] = list.serial;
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

namespace {

std::vector<std::string> list_print_queues() {
  const auto run = platform::run_process("lpstat", {"-e"}, {.feed_stdin = false, .input = {}, .capture_stdout = true});
  if (!run || !run->success) return {};
  return parse_lpstat_output(run->out);
}

std::vector<std::string> list_serial_ports() {
  auto ports = platform::enumerate_serial_ports();
  if (!ports) return {};
  return filter_serial_paths(std::move(*ports));
}

}  // namespace

PrinterList list_printers() { return {list_print_queues(), list_serial_ports()}; }

}  // namespace kelvara::print
