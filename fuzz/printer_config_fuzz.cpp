// Reads arbitrary text as "printer.json" and as a bridge argument. Whatever is accepted must
// survive writing and reading back unchanged; nothing may crash.
#include "check.hpp"
#include "print/discovery.hpp"
#include "print/printer_config.hpp"
#include "util/text.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using kelvara::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvara;
  using namespace kelvara::print;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto from_file = parse_printer_config(text);
  if (auto value = parse_json(text)) {
    const auto from_bridge = printer_config_from_json(*value);
    // The file form only adds the check for repeated members.
    if (from_file) check(from_bridge && *from_bridge == *from_file);
  }
  if (from_file) {
    (void)validate_printer_config(*from_file);
    const auto again = parse_printer_config(to_pretty(printer_config_to_json(*from_file)));
    check(again && *again == *from_file);
  }

  // The text helpers the discovery and transports use on program output.
  const std::string lossy = utf8_lossy(text);
  check(utf8_lossy(lossy) == lossy);
  const auto trimmed = trim_white_space(text);
  check(trim_white_space(trimmed) == trimmed);
  for (const auto& name : parse_lpstat_output(text)) check(!name.empty() && name.find('\n') == std::string::npos);
  return 0;
}
