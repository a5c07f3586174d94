#pragma once

// The command bridge's native side: access check, argument decoding, running, replying.

#include "lib/acl.hpp"
#include "lib/commands.hpp"
#include "lib/runtime.hpp"
#include "util/json.hpp"

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kelvara {

// A command's success value, or its error text that the page's promise is rejected with.
using CommandResult = std::expected<Json, std::string>;

// One-shot reply channel: the first call answers the page, later calls do nothing.
class Reply {
 public:
  using Sink = std::function<void(CommandResult)>;
  explicit Reply(Sink sink) : state_(std::make_shared<Sink>(std::move(sink))) {}
  void operator()(CommandResult result) const;

 private:
  std::shared_ptr<Sink> state_;
};

// Raw bytes sent instead of a JSON argument object.
struct BytesPayload {
  std::vector<std::uint8_t> bytes;
};

struct Call {
  std::string name;
  std::variant<Json, BytesPayload> payload;
  Caller caller;
  Reply reply;
};

// Decoded page arguments, in the order of the command table. An absent optional argument is an
// empty std::any.
class Args {
 public:
  explicit Args(std::vector<std::any> values) : values_(std::move(values)) {}
  template <class T>
  [[nodiscard]] T& get(std::size_t i) { return std::any_cast<T&>(values_.at(i)); }
  template <class T>
  [[nodiscard]] T* optional(std::size_t i) { return std::any_cast<T>(&values_.at(i)); }

 private:
  std::vector<std::any> values_;
};

// Turns a JSON value into the in-memory record of an object argument, or gives the reader's text.
using ObjectDecoder = std::function<std::expected<std::any, std::string>(const Json&)>;

using MainHandler = std::function<CommandResult(const Caller&, Args&)>;
using AsyncHandler = std::function<asio::awaitable<CommandResult>(Caller, Args)>;

// "invalid args `{key}` for command `{command}`: {detail}"
[[nodiscard]] std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view detail);

class Dispatcher {
 public:
  Dispatcher(Runtime& runtime, MainThread& main) : runtime_(runtime), main_(main) {}

  // Subsystems register the commands they own; a command of the table without a handler is not handled.
  void register_main(std::string_view command, MainHandler handler);
  void register_async(std::string_view command, AsyncHandler handler);
  void register_decoder(ArgType type, ObjectDecoder decoder);

  // Runs one call that the access check admitted. Returns false, without replying, for a name that
  // is not in the table or has no handler. Main-thread commands reply before returning; async ones
  // reply later through the main thread.
  bool dispatch_command(Call call);

  // Decodes `payload` by the table entry of `command` (exposed for tests and fuzzing).
  [[nodiscard]] std::expected<Args, std::string> decode_args(const CommandSpec& command,
                                                             std::variant<Json, BytesPayload>& payload) const;

 private:
  Runtime& runtime_;
  MainThread& main_;
  std::vector<std::pair<std::string_view, MainHandler>> main_handlers_;
  std::vector<std::pair<std::string_view, AsyncHandler>> async_handlers_;
  std::vector<std::pair<ArgType, ObjectDecoder>> decoders_;
};

// The shell's entry for every call from a page: the access check first, then the dispatcher.
void handle_call(const AccessControl& acl, Dispatcher& dispatcher, Call call);

}  // namespace kelvara
