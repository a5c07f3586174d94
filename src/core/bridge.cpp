#include "core/bridge.hpp"

namespace kelvara {

std::string message_too_large_text() {
  return "invalid IPC payload: message larger than " + std::to_string(MAX_MESSAGE_BYTES) + " bytes";
}

Caller Bridge::caller_of(const BridgeMessage& message) const {
  if (message.frame_origin == packaged_origin_) return Caller{message.window_label, packaged_origin_ + "/", true};
  // A remote pattern "<origin>/*" matches "<origin>/"; an opaque origin ("null") matches nothing.
  return Caller{message.window_label, message.frame_origin + "/", false};
}

void Bridge::receive(BridgeMessage message, Reply reply) {
  if (message.args.size() > MAX_MESSAGE_BYTES) {
    reply(std::unexpected(message_too_large_text()));
    return;
  }
  Caller caller = caller_of(message);
  if (!acl_.allows(message.command, caller)) {
    reply(std::unexpected(not_allowed_message(message.command)));
    return;
  }
  const std::string name = message.command;
  if (!dispatcher_.dispatch_command(Call{std::move(message.command), std::move(message.args), std::move(caller), reply}))
    reply(std::unexpected(not_found_message(name)));
}

}  // namespace kelvara
