#pragma once

// The receiving side of the command bridge, one path for every call from a page: the message
// size limit, the caller's identity as the shell saw it, one access check, then the dispatcher.
// Display-free: the toolkit's transport only hands over (window, frame origin, text) and carries
// the reply back.

#include "core/acl.hpp"
#include "core/dispatch.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvara {

// Largest argument text accepted from a page: the largest receipt the print path takes (its
// base64 text of 8 MiB, 11,184,814 characters) and its printer settings, with room to spare.
// Checked before any copy or parse, for refused callers too.
inline constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{12} * 1024 * 1024;

// "invalid IPC payload: message larger than {MAX_MESSAGE_BYTES} bytes"
[[nodiscard]] std::string message_too_large_text();

// One message as the transport received it. Nothing in it comes from what the page claims about
// itself: the transport fills in the calling window and the calling frame's security origin.
struct BridgeMessage {
  std::string window_label;  // label of the window whose web view sent the message
  std::string frame_origin;  // serialised security origin of the calling frame; "null" when opaque
  std::string command;
  std::string args;          // the argument object as JSON text
};

class Bridge {
 public:
  // `packaged_origin`: the serialised origin of the application's own packaged pages.
  Bridge(Dispatcher& dispatcher, std::string packaged_origin)
      : dispatcher_(dispatcher), packaged_origin_(std::move(packaged_origin)) {}

  // Grants pages commands; the only way any page may call one.
  [[nodiscard]] std::expected<void, std::string> add_capability(Capability capability) {
    return acl_.add(std::move(capability));
  }

  // The caller as the access check sees it.
  [[nodiscard]] Caller caller_of(const BridgeMessage& message) const;

  // Runs on the main thread. The reply is sent exactly once, now or later from the main thread.
  void receive(BridgeMessage message, Reply reply);

 private:
  Dispatcher& dispatcher_;
  std::string packaged_origin_;
  AccessControl acl_;
};

}  // namespace kelvara
