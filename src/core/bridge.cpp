#include "core/bridge.hpp"

#include <algorithm>

namespace kelvara {

std::string message_too_large_text() {
  return "invalid IPC payload: message larger than " + std::to_string(MAX_MESSAGE_BYTES) + " bytes";
}

Caller Bridge::caller_of(const BridgeMessage& message) const {
  // A packaged page has the packaged origin and an address under it (the engine writes addresses
  // in their canonical form); a blob: or about: document made by one has neither.
  const bool packaged =
      message.frame_origin == packaged_origin_ && message.page_url.starts_with(packaged_origin_ + "/");
  return Caller{message.window_label, message.page_url, message.frame_origin, packaged};
}

namespace {

constexpr std::size_t MAX_CALL_NAME = 64;

std::string call_key(const BridgeMessage& message, const MessagePart& part) {
  return message.window_label + '\n' + message.frame_origin + '\n' + message.page_url + '\n' + part.call;
}

}  // namespace

std::optional<Caller> Bridge::admit(const BridgeMessage& message, const Reply& reply) const {
  if (message.args.size() > MAX_MESSAGE_BYTES) {
    reply(std::unexpected(message_too_large_text()));
    return std::nullopt;
  }
  Caller caller = caller_of(message);
  if (!acl_.allows(message.command, caller)) {
    reply(std::unexpected(not_allowed_message(message.command)));
    return std::nullopt;
  }
  return caller;
}

void Bridge::receive(BridgeMessage message, Reply reply) {
  if (auto caller = admit(message, reply)) dispatch(std::move(message), std::move(*caller), std::move(reply));
}

void Bridge::receive_part(BridgeMessage message, MessagePart part, Reply reply) {
  if (part.call.empty() || part.call.size() > MAX_CALL_NAME) {
    reply(std::unexpected("invalid IPC message"));
    return;
  }
  const std::string key = call_key(message, part);
  auto call = std::ranges::find(in_parts_, key, &CallInParts::key);
  if (call == in_parts_.end()) {
    // A part that starts a call is checked as a whole message would be; a refused caller keeps
    // nothing here. The parts after it come from the same caller (the key says so) and are held
    // to the limit as they are added.
    auto caller = admit(message, reply);
    if (!caller) return;
    if (part.index != 0) {
      reply(std::unexpected("invalid IPC message"));
      return;
    }
    if (in_parts_.size() >= MAX_CALLS_IN_PARTS) in_parts_.pop_front();
    in_parts_.push_back(CallInParts{key, message.command, std::move(*caller), 0, {}});
    call = std::prev(in_parts_.end());
  }
  auto whole = collect(*call, message, part);
  if (!whole) {
    in_parts_.erase(call);
    reply(std::unexpected(std::move(whole.error())));
  } else if (!*whole) {
    reply(Json(nullptr));
  } else {
    Caller caller = std::move(call->caller);
    in_parts_.erase(call);
    message.args = std::move(**whole);
    dispatch(std::move(message), std::move(caller), std::move(reply));
  }
}

std::expected<std::optional<std::string>, std::string> Bridge::collect(CallInParts& call, const BridgeMessage& message,
                                                                       const MessagePart& part) {
  if (call.command != message.command || call.next_index != part.index) return std::unexpected("invalid IPC message");
  if (message.args.size() > MAX_MESSAGE_BYTES - call.args.size()) return std::unexpected(message_too_large_text());
  call.args += message.args;
  ++call.next_index;
  if (part.more) return std::nullopt;
  return std::move(call.args);
}

void Bridge::dispatch(BridgeMessage message, Caller caller, Reply reply) {
  const std::string name = message.command;
  if (!dispatcher_.dispatch_command(Call{std::move(message.command), std::move(message.args), std::move(caller), reply}))
    reply(std::unexpected(not_found_message(name)));
}

}  // namespace kelvara
