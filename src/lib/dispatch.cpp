/*
 * Routes an admitted page call: handle_call checks access, dispatch_command finds the table entry
 * and its handler, decode_args builds Args from the JSON payload, and the result goes back through
 * Reply. Main-thread commands run and reply before returning; async ones decode and run in a
 * spawned task, then post their reply to the main thread.
 */
#include "lib/dispatch.hpp"

#include <algorithm>

namespace kelvara {

void Reply::operator()(CommandResult result) const {
  // A moved-from Reply, or one whose sink was already taken, does nothing.
  if (!state_ || !*state_) return;
  // The shared slot is emptied before the sink runs, so all copies of this Reply together answer
  // at most once.
  auto sink = std::move(*state_);
  *state_ = nullptr;
  sink(std::move(result));
}

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

void Dispatcher::register_main(std::string_view command, MainHandler handler) {
  // The name must be in the table; the stored key is the table's own string_view, not the caller's
  // argument.
  main_handlers_.emplace_back(find_command(command)->name, std::move(handler));
}

void Dispatcher::register_async(std::string_view command, AsyncHandler handler) {
  async_handlers_.emplace_back(find_command(command)->name, std::move(handler));
}

void Dispatcher::register_decoder(ArgType type, ObjectDecoder decoder) {
  decoders_.emplace_back(type, std::move(decoder));
}

std::expected<Args, std::string> Dispatcher::decode_args(const CommandSpec& command,
                                                         std::variant<Json, BytesPayload>& payload) const {
  std::vector<std::any> values;
  values.reserve(command.args.size());
  for (const auto& spec : command.args) {
    auto fail = [&](std::string_view detail) {
      return std::unexpected(invalid_args_message(spec.name, command.name, detail));
    };
    // Commands without arguments never reach this check, so they accept a bytes payload.
    if (std::holds_alternative<BytesPayload>(payload))
      return fail("command " + std::string(command.name) + " expected a value for key " + std::string(spec.name) +
                  " but the IPC call used a bytes payload");
    // Strings are moved out of the payload below, which is why it is taken by non-const reference.
    auto& object = std::get<Json>(payload);
    const auto member = object.is_object() ? object.find(spec.name) : object.end();
    // Null means absent only for optional arguments; a required null goes on to the type checks.
    if (member == object.end() || (spec.optional && member->is_null())) {
      if (!spec.optional)
        return fail("command " + std::string(command.name) + " missing required key " + std::string(spec.name));
      values.emplace_back();
      continue;
    }
    if (spec.type == ArgType::String) {
      if (!member->is_string()) return fail(type_mismatch(*member, "a string"));
      // Move the text out: the receipt picture can be megabytes long.
      values.emplace_back(std::move(member->get_ref<std::string&>()));
      continue;
    }
    // The first decoder registered for the type wins.
    const auto decoder = std::ranges::find(decoders_, spec.type, &std::pair<ArgType, ObjectDecoder>::first);
    if (decoder == decoders_.end()) return fail("no decoder for this argument");
    auto value = decoder->second(*member);
    if (!value) return fail(value.error());
    values.push_back(std::move(*value));
  }
  return Args(std::move(values));
}

bool Dispatcher::dispatch_command(Call call) {
  const CommandSpec* command = find_command(call.name);
  if (!command) return false;

  if (command->runs_on == RunsOn::MainThread) {
    const auto handler = std::ranges::find(main_handlers_, command->name, &std::pair<std::string_view, MainHandler>::first);
    if (handler == main_handlers_.end()) return false;
    // A decoding error still counts as a handled call: it replies and returns true.
    auto args = decode_args(*command, call.payload);
    if (!args) {
      call.reply(std::unexpected(std::move(args.error())));
      return true;
    }
    call.reply(handler->second(call.caller, *args));
    return true;
  }

  const auto handler = std::ranges::find(async_handlers_, command->name, &std::pair<std::string_view, AsyncHandler>::first);
  if (handler == async_handlers_.end()) return false;
  // The handler is copied into the task rather than referenced in async_handlers_; the captured
  // this requires the Dispatcher to outlive every task.
  runtime_.spawn([this, command, run = handler->second, call = std::move(call)]() mutable -> asio::awaitable<void> {
    CommandResult result;
    auto args = decode_args(*command, call.payload);
    if (!args) {
      result = std::unexpected(std::move(args.error()));
    } else {
      try {
        result = co_await run(call.caller, std::move(*args));
      } catch (...) {
        // A command must answer even when it fails unexpectedly.
        result = std::unexpected(describe_worker_failure(std::current_exception()));
      }
    }
    // Async results reach the page only from the main thread.
    main_.post([reply = call.reply, result = std::move(result)]() mutable { reply(std::move(result)); });
  });
  return true;
}

void handle_call(const AccessControl& acl, Dispatcher& dispatcher, Call call) {
  if (!acl.allows(call.name, call.caller)) {
    call.reply(std::unexpected(not_allowed_message(call.name)));
    return;
  }
  // Copied before the move; a copy of Reply shares the same sink, so it can still answer.
  auto reply = call.reply;
  const std::string name = call.name;
  // false means dispatch_command sent no reply, so the not-found answer goes here.
  if (!dispatcher.dispatch_command(std::move(call))) reply(std::unexpected(not_found_message(name)));
}

}  // namespace kelvara
