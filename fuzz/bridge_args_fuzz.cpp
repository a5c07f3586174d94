// One bridge message from a page: the size limit, the access check, the JSON text and the
// decoding of every command's argument record.
#include "check.hpp"
#include "core/bridge.hpp"
#include "core/dispatch.hpp"
#include "print/commands.hpp"
#include "shell/commands.hpp"

#include <string_view>

namespace {

template <class A>
void decode_as(std::string_view command, const kelvara::Json& payload) {
  kelvara::Json copy = payload;
  kelvara::ArgReader reader(command, copy);
  (void)A::decode(reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvara;
  static Runtime runtime(1, 1);
  static QueuedMainThread main_thread;
  static Dispatcher dispatcher = [] {
    Dispatcher d(runtime, main_thread);
    d.register_main<shell::OpenExternalArgs>("open_external", [](const Caller&, shell::OpenExternalArgs) -> CommandResult {
      return nullptr;
    });
    d.register_main<print::ConfigArgs>("printer_config_set", [](const Caller&, print::ConfigArgs) -> CommandResult {
      return nullptr;
    });
    return d;
  }();
  static Bridge bridge = [] {
    Bridge b(dispatcher, "kelvara://app");
    (void)b.add_capability(pos_remote_capability(*url::Url::parse("https://localhost:8443")));
    return b;
  }();

  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* command : {"open_external", "printer_config_set"})
    bridge.receive(BridgeMessage{"main", "https://localhost:8443", "https://localhost:8443/kasir", command, text}, Reply([](CommandResult) {}));

  // Long plain strings are read in bulk: the value, the repeats and the error are the reader's own.
  JsonRepeats repeats, plain_repeats;
  auto parsed = parse_json(text, repeats);
  const auto plain = detail::parse_json_char_by_char(text, plain_repeats);
  fuzz::check(parsed.has_value() == plain.has_value());
  if (!parsed) {
    fuzz::check(parsed.error() == plain.error());
    return 0;
  }
  fuzz::check(to_compact(*parsed) == to_compact(*plain) && repeats.first == plain_repeats.first &&
              repeats.below_top == plain_repeats.below_top);
  decode_as<shell::OpenExternalArgs>("open_external", *parsed);
  decode_as<print::ConfigArgs>("open_drawer", *parsed);
  decode_as<print::PrintRasterArgs>("print_raster", *parsed);
  return 0;
}
