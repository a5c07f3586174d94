#pragma once

// The receiving side of the command bridge, one path for every call from a page: the message
// size limit, the caller's identity as the shell saw it, one access check, then the dispatcher.
// Display-free: the toolkit's transport only hands over (window, calling document, text) and
// carries the reply back.

#include "core/acl.hpp"
#include "core/dispatch.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

// Largest argument text accepted from a page: the largest receipt the print path takes (its
// base64 text of 8 MiB, 11,184,814 characters) and its printer settings, with room to spare.
// Checked before any copy or parse, for refused callers too.
inline constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{12} * 1024 * 1024;

// Argument texts longer than this cross in parts of at most this many characters, one part per
// message, so no single message holds the UI main loop for long while a receipt travels.
inline constexpr std::size_t MESSAGE_PART_CHARS = std::size_t{256} * 1024;

// Calls whose parts are still arriving; starting one more drops the oldest (a document that went
// away mid-call never sends its last part).
inline constexpr std::size_t MAX_CALLS_IN_PARTS = 4;

// "invalid IPC payload: message larger than {MAX_MESSAGE_BYTES} bytes"
[[nodiscard]] std::string message_too_large_text();

// One message as the transport received it. Nothing in it comes from what the page claims about
// itself: the transport fills in the calling window and the calling document's security origin
// and address.
struct BridgeMessage {
  std::string window_label;  // label of the window whose web view sent the message
  std::string frame_origin;  // serialised security origin of the calling document; "null" when opaque
  std::string page_url;      // the calling document's address
  std::string command;
  std::string args;          // the argument object as JSON text, or one part of it
};

// Where a message stands in a call sent in parts: every part names its call (`call`, chosen by the
// bridge's own script), its place (`index`, from 0), and all but the last say `more`.
struct MessagePart {
  std::string call;
  std::uint32_t index = 0;
  bool more = false;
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
  // One part of a call: answered with null once it is kept, and as a whole call after the last.
  void receive_part(BridgeMessage message, MessagePart part, Reply reply);

 private:
  struct CallInParts {
    std::string key;  // caller and call name: nobody else can add to it
    std::string command;
    Caller caller;    // admitted with the first part
    std::uint32_t next_index = 0;
    std::string args;
  };

  // Adds one part to its call: the whole argument text once the last part is in, nothing while
  // more are to come, or the error that ends the call.
  [[nodiscard]] static std::expected<std::optional<std::string>, std::string> collect(CallInParts& call,
                                                                                     const BridgeMessage& message,
                                                                                     const MessagePart& part);
  // Size limit and access check: the admitted caller, or none when it has been answered.
  [[nodiscard]] std::optional<Caller> admit(const BridgeMessage& message, const Reply& reply) const;
  void dispatch(BridgeMessage message, Caller caller, Reply reply);

  Dispatcher& dispatcher_;
  std::string packaged_origin_;
  AccessControl acl_;
  std::deque<CallInParts> in_parts_;  // oldest first
};

}  // namespace kelvara
