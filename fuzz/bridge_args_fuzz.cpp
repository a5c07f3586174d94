// Decodes arbitrary JSON as the argument object of every command.
#include "lib/dispatch.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kelvara::Runtime runtime(1, 1);
  static kelvara::QueuedMainThread main_thread;
  static kelvara::Dispatcher dispatcher(runtime, main_thread);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kelvara::parse_json(text, true);
  if (!parsed) return 0;
  for (const auto& command : kelvara::COMMANDS) {
    std::variant<kelvara::Json, kelvara::BytesPayload> payload = *parsed;
    (void)dispatcher.decode_args(command, payload);
  }
  return 0;
}
