#include "core/dispatch.hpp"

#include <algorithm>
#include <cassert>

namespace kelvara {

void Reply::operator()(CommandResult result) const {
  if (!state_ || !*state_) return;
  auto sink = std::move(*state_);
  *state_ = nullptr;
  sink(std::move(result));
}

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

Json* ArgReader::member(std::string_view key) {
  if (!payload_.is_object()) return nullptr;
  const auto found = payload_.find(key);
  return found == payload_.end() ? nullptr : &*found;
}

std::string ArgReader::missing(std::string_view key) const {
  return fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
}

std::expected<std::string, std::string> ArgReader::string(std::string_view key) {
  Json* value = member(key);
  if (!value) return std::unexpected(missing(key));
  if (!value->is_string()) return std::unexpected(fail(key, type_mismatch(*value, "a string")));
  // Move the text out: the receipt picture can be megabytes long.
  return std::move(value->get_ref<std::string&>());
}

std::expected<std::optional<std::string>, std::string> ArgReader::optional_string(std::string_view key) {
  Json* value = member(key);
  if (!value || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(fail(key, type_mismatch(*value, "a string")));
  return std::optional<std::string>(std::move(value->get_ref<std::string&>()));
}

void Dispatcher::add(std::string_view command, RunsOn runs_on, MainEntry main, AsyncEntry async) {
  const CommandSpec* spec = find_command(command);
  // Registering a name outside the table, or on the wrong side, is a programming error.
  assert(spec && spec->runs_on == runs_on);
  if (!spec || spec->runs_on != runs_on) return;
  std::erase_if(entries_, [&](const Entry& e) { return e.name == spec->name; });
  entries_.push_back(Entry{spec->name, std::move(main), std::move(async)});
}

const Dispatcher::Entry* Dispatcher::entry(std::string_view name) const {
  const auto found = std::ranges::find(entries_, name, &Entry::name);
  return found == entries_.end() ? nullptr : &*found;
}

namespace {

// The page's argument text as a JSON value, and the first object argument that names a member
// twice; the reader's error becomes the bridge's payload error.
std::expected<Json, std::string> parse_args(std::string_view text, RepeatedMember& repeated) {
  JsonRepeats repeats;
  auto parsed = parse_json(text, repeats);
  if (!parsed) return std::unexpected("invalid IPC payload: " + parsed.error());
  repeated = std::move(repeats.below_top);
  return parsed;
}

}  // namespace

bool Dispatcher::dispatch_command(Call call) {
  const Entry* found = entry(call.name);
  if (!found) return false;

  if (found->main) {
    CommandResult result;
    try {
      RepeatedMember repeated;
      auto payload = parse_args(call.args, repeated);
      if (!payload) {
        result = std::unexpected(std::move(payload.error()));
      } else {
        ArgReader reader(found->name, *payload, std::move(repeated));
        result = found->main(call.caller, reader);
      }
    } catch (...) {
      // A command must answer even when it fails unexpectedly, and the window goes on.
      result = std::unexpected(describe_worker_failure(std::current_exception()));
    }
    call.reply(std::move(result));
    return true;
  }

  runtime_.spawn([this, run = found->async, name = found->name, call = std::move(call)]() mutable -> asio::awaitable<void> {
    CommandResult result;
    try {
      // The argument text is parsed here, on a worker: a receipt picture can be megabytes long.
      RepeatedMember repeated;
      auto payload = parse_args(call.args, repeated);
      std::string().swap(call.args);
      if (!payload) {
        result = std::unexpected(std::move(payload.error()));
      } else {
        ArgReader reader(name, *payload, std::move(repeated));
        // Named, not a temporary inside the co_await expression (GCC bug 100611).
        auto running = run(call.caller, reader);
        result = co_await std::move(running);
      }
    } catch (...) {
      result = std::unexpected(describe_worker_failure(std::current_exception()));
    }
    main_.post([reply = call.reply, result = std::move(result)]() mutable { reply(std::move(result)); });
  });
  return true;
}

}  // namespace kelvara
