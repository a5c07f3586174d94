#pragma once

// The command bridge's native side after the access check: argument decoding into each command's
// typed record, running the command where the table says, replying once.

#include "core/acl.hpp"
#include "core/commands.hpp"
#include "core/runtime.hpp"
#include "util/json.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvara {

// A command's success value, or its error text that the page's promise is rejected with.
using CommandResult = std::expected<Json, std::string>;

// The result of a command that returns nothing: null, or its error text.
[[nodiscard]] inline CommandResult null_or_error(const std::expected<void, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return Json(nullptr);
}

// One-shot reply channel: the first call answers the page, later calls do nothing.
class Reply {
 public:
  using Sink = std::function<void(CommandResult)>;
  explicit Reply(Sink sink) : state_(std::make_shared<Sink>(std::move(sink))) {}
  void operator()(CommandResult result) const;

 private:
  std::shared_ptr<Sink> state_;
};

// One call that the access check admitted: the arguments are still the page's JSON text.
struct Call {
  std::string name;
  std::string args;  // JSON text of the argument object
  Caller caller;
  Reply reply;
};

// "invalid args `{key}` for command `{command}`: {detail}"
[[nodiscard]] std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view detail);

// An object argument that names a member twice: {the argument's name, the repeated name}.
using RepeatedMember = std::optional<std::pair<std::string, std::string>>;

// Reads one command's page arguments and words its failures as the bridge does. Members the
// command does not read are ignored; a payload that is no object has no members.
class ArgReader {
 public:
  // `repeated`: a top-level member whose object value names a member twice, and that name (the
  // parsed payload keeps only the last); such an object argument is refused as the settings files are.
  ArgReader(std::string_view command, Json& payload, RepeatedMember repeated = std::nullopt)
      : command_(command), payload_(payload), repeated_(std::move(repeated)) {}

  [[nodiscard]] std::string_view command() const { return command_; }

  // A required string.
  [[nodiscard]] std::expected<std::string, std::string> string(std::string_view key);

  // An optional string: absent or null both mean no value.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key);

  // A required object, turned into its record by `decode(const Json&) -> std::expected<T, std::string>`.
  template <class T, class F>
  [[nodiscard]] std::expected<T, std::string> object(std::string_view key, F&& decode) {
    Json* value = member(key);
    if (!value) return std::unexpected(missing(key));
    return decode_member<T>(key, *value, decode);
  }

  // An optional object: absent or null both mean no value.
  template <class T, class F>
  [[nodiscard]] std::expected<std::optional<T>, std::string> optional_object(std::string_view key, F&& decode) {
    Json* value = member(key);
    if (!value || value->is_null()) return std::optional<T>{};
    auto decoded = decode_member<T>(key, *value, decode);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::optional<T>(std::move(*decoded));
  }

 private:
  [[nodiscard]] Json* member(std::string_view key);
  [[nodiscard]] std::string missing(std::string_view key) const;
  [[nodiscard]] std::string fail(std::string_view key, std::string_view detail) const {
    return invalid_args_message(key, command_, detail);
  }
  template <class T, class F>
  std::expected<T, std::string> decode_member(std::string_view key, const Json& value, F& decode) {
    if (repeated_ && repeated_->first == key) return std::unexpected(fail(key, "duplicate field `" + repeated_->second + "`"));
    std::expected<T, std::string> decoded = decode(value);
    if (!decoded) return std::unexpected(fail(key, decoded.error()));
    return decoded;
  }

  std::string_view command_;
  Json& payload_;
  RepeatedMember repeated_;
};

// The record of a command without page arguments.
struct NoArgs {
  static std::expected<NoArgs, std::string> decode(ArgReader&) { return NoArgs{}; }
};

// A command's argument record: `static std::expected<Self, std::string> decode(ArgReader&)`,
// reading its members in the order of the command's page arguments.
template <class A>
concept CommandArgs = requires(ArgReader& reader) {
  { A::decode(reader) } -> std::same_as<std::expected<A, std::string>>;
};

class Dispatcher {
 public:
  Dispatcher(Runtime& runtime, MainThread& main) : runtime_(runtime), main_(main) {}

  // Subsystems register the commands they own; a command of the table without a handler is not
  // handled. `handler(const Caller&, A) -> CommandResult` runs on the main thread.
  template <CommandArgs A, class H>
  void register_main(std::string_view command, H handler) {
    add(command, RunsOn::MainThread, [handler = std::move(handler)](const Caller& caller, ArgReader& reader) -> CommandResult {
      auto args = A::decode(reader);
      if (!args) return std::unexpected(std::move(args.error()));
      return handler(caller, std::move(*args));
    }, {});
  }

  // `handler(Caller, A) -> asio::awaitable<CommandResult>` runs as a task of the async runtime.
  template <CommandArgs A, class H>
  void register_async(std::string_view command, H handler) {
    add(command, RunsOn::AsyncTask, {}, [handler = std::move(handler)](Caller caller, ArgReader& reader) {
      // The task owns a copy of the handler (it holds references only) and the decoded record.
      return run_decoded<A>(handler, std::move(caller), A::decode(reader));
    });
  }

  // Runs one call that the access check admitted. Returns false, without replying, for a name
  // that is not in the table or has no handler. Main-thread commands reply before returning;
  // async ones decode and run in their task and reply later through the main thread. A handler
  // that throws answers the page with an error; the program goes on.
  bool dispatch_command(Call call);

  // Whether a handler is registered for `command`.
  [[nodiscard]] bool is_handled(std::string_view command) const { return entry(command) != nullptr; }

 private:
  using MainEntry = std::function<CommandResult(const Caller&, ArgReader&)>;
  // Decodes on the task's thread; the awaitable runs the handler (or returns the decoding error).
  using AsyncEntry = std::function<asio::awaitable<CommandResult>(Caller, ArgReader&)>;

  template <class A, class H>
  static asio::awaitable<CommandResult> run_decoded(H handler, Caller caller, std::expected<A, std::string> args) {
    if (!args) co_return std::unexpected(std::move(args.error()));
    auto running = handler(std::move(caller), std::move(*args));
    co_return co_await std::move(running);
  }

  struct Entry {
    std::string_view name;
    MainEntry main;
    AsyncEntry async;
  };
  void add(std::string_view command, RunsOn runs_on, MainEntry main, AsyncEntry async);
  [[nodiscard]] const Entry* entry(std::string_view name) const;

  Runtime& runtime_;
  MainThread& main_;
  std::vector<Entry> entries_;
};

}  // namespace kelvara
