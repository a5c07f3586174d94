/*
 * Turns the page's sign-in and PIN account calls into calls on SignInFlow and PinStore, and their
 * answers into the JSON the page reads. The decode functions read each command's arguments and
 * stop at the first one that fails. The sign-in handlers run on the main thread and answer at
 * once. The PIN handlers that touch the secret store move their work to the runtime's blocking
 * pool and await it, so a worker that does not finish and a store that refuses both become the
 * command's error. register_auth_commands binds every handler to the dispatcher, and the PIN
 * handlers share one PinStore.
 */
#include "auth/commands.hpp"

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelvara::auth {

namespace {

// Every auth_poll answer starts from this {"status": name} object, which the ready and error
// branches then extend.
Json status(std::string_view name) {
  Json out = Json::object();
  out["status"] = name;
  return out;
}

}  // namespace

// The reader's error is passed on unchanged, so the page sees which argument was missing or of the
// wrong type.
std::expected<SubmitArgs, std::string> SubmitArgs::decode(ArgReader& reader) {
  auto input = reader.string("input");
  if (!input) return std::unexpected(std::move(input.error()));
  return SubmitArgs{std::move(*input)};
}

std::expected<PinSaveArgs, std::string> PinSaveArgs::decode(ArgReader& reader) {
  auto account = reader.object<PinAccount>("account", pin_account_from_json);
  if (!account) return std::unexpected(std::move(account.error()));
  auto secret = reader.string("deviceSecret");
  if (!secret) return std::unexpected(std::move(secret.error()));
  return PinSaveArgs{std::move(*account), std::move(*secret)};
}

std::expected<EmailArgs, std::string> EmailArgs::decode(ArgReader& reader) {
  auto email = reader.string("email");
  if (!email) return std::unexpected(std::move(email.error()));
  return EmailArgs{std::move(*email)};
}

CommandResult auth_start(SignInFlow& flow, platform::Opener& opener) {
  return null_or_error(flow.start(opener));
}

// The visitor has one branch per alternative that poll returns, chosen at compile time; any
// alternative other than Ready, Failed or Pending answers "idle". For example, Ready with code and
// verifier gives {"status":"ready","code":...,"verifier":...}.
CommandResult auth_poll(SignInFlow& flow) {
  return std::visit(
      [](auto&& found) -> Json {
        using Found = std::decay_t<decltype(found)>;
        if constexpr (std::is_same_v<Found, Ready>) {
          Json out = status("ready");
          out["code"] = std::move(found.code);
          out["verifier"] = std::move(found.verifier);
          return out;
        } else if constexpr (std::is_same_v<Found, Failed>) {
          Json out = status("error");
          out["message"] = std::move(found.message);
          return out;
        } else if constexpr (std::is_same_v<Found, Pending>) {
          return status("waiting");
        } else {
          return status("idle");
        }
      },
      flow.poll());
}

CommandResult auth_cancel(SignInFlow& flow) {
  flow.cancel();
  return Json(nullptr);
}

CommandResult auth_submit(SignInFlow& flow, std::string_view input) {
  // There is no default case: Rejected breaks out of the switch, and any other value also reaches
  // the last line, so every outcome except Accepted and NotWaiting answers MSG_CODE_MISMATCH.
  switch (flow.submit(input)) {
    case SubmitOutcome::Accepted: return Json(nullptr);
    case SubmitOutcome::NotWaiting: return std::unexpected(std::string(MSG_NOT_WAITING));
    case SubmitOutcome::Rejected: break;
  }
  return std::unexpected(std::string(MSG_CODE_MISMATCH));
}

CommandResult pin_accounts(const PinStore& pins) {
  return pin_accounts_to_json(pins.accounts());
}

asio::awaitable<CommandResult> pin_save(Runtime& runtime, PinStore& pins, PinAccount account,
                                        std::string device_secret) {
  // The account and the secret are moved into the work, so it owns them while it runs on the pool;
  // pins is taken by reference and must outlive the call.
  auto work = [&pins, account = std::move(account), secret = std::move(device_secret)] {
    return pins.save(account, secret);
  };
  auto done = co_await runtime.run_blocking(std::move(work));
  if (!done) co_return std::unexpected(done.error());  // the worker did not finish
  co_return null_or_error(*done);
}

asio::awaitable<CommandResult> pin_secret(Runtime& runtime, PinStore& pins, std::string email) {
  auto work = [&pins, email = std::move(email)] { return pins.secret(email); };
  auto done = co_await runtime.run_blocking(std::move(work));
  if (!done) co_return std::unexpected(done.error());
  // There are two layers of failure: done fails when the worker did not finish, and *done fails
  // when the store refused; only the secret string itself reaches the page.
  if (!*done) co_return std::unexpected(done->error());
  co_return Json(std::move(**done));
}

asio::awaitable<CommandResult> pin_forget(Runtime& runtime, PinStore& pins, std::string email) {
  auto work = [&pins, email = std::move(email)] { return pins.forget(email); };
  auto done = co_await runtime.run_blocking(std::move(work));
  if (!done) co_return std::unexpected(done.error());
  co_return null_or_error(*done);
}

void register_auth_commands(Dispatcher& dispatcher, Runtime& runtime, SignInFlow& flow, platform::Opener& opener,
                            platform::SecretStore& secrets) {
  dispatcher.register_main<NoArgs>("auth_start", [&flow, &opener](const Caller&, NoArgs) { return auth_start(flow, opener); });
  dispatcher.register_main<NoArgs>("auth_poll", [&flow](const Caller&, NoArgs) { return auth_poll(flow); });
  dispatcher.register_main<NoArgs>("auth_cancel", [&flow](const Caller&, NoArgs) { return auth_cancel(flow); });
  dispatcher.register_main<SubmitArgs>("auth_submit",
                                       [&flow](const Caller&, SubmitArgs args) { return auth_submit(flow, args.input); });
  // One PinStore for all calls: its lock keeps saves and forgets from interleaving.
  auto pins = std::make_shared<PinStore>(secrets);
  dispatcher.register_main<NoArgs>("pin_accounts", [pins](const Caller&, NoArgs) { return pin_accounts(*pins); });
  // Each handler holds its own copy of the shared pointer, so the PinStore lives as long as the
  // dispatcher keeps these handlers, not only while this function runs.
  dispatcher.register_async<PinSaveArgs>("pin_save", [&runtime, pins](Caller, PinSaveArgs args) {
    return pin_save(runtime, *pins, std::move(args.account), std::move(args.device_secret));
  });
  dispatcher.register_async<EmailArgs>("pin_secret", [&runtime, pins](Caller, EmailArgs args) {
    return pin_secret(runtime, *pins, std::move(args.email));
  });
  dispatcher.register_async<EmailArgs>("pin_forget", [&runtime, pins](Caller, EmailArgs args) {
    return pin_forget(runtime, *pins, std::move(args.email));
  });
}

}  // namespace kelvara::auth
