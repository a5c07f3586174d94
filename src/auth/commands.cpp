#include "auth/commands.hpp"

#include "util/text.hpp"

#include <memory>
#include <utility>

namespace kelvara::auth {

namespace {

Json status(std::string_view name) {
  Json out = Json::object();
  out["status"] = name;
  return out;
}

CommandResult null_or_error(const std::expected<void, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return Json(nullptr);
}

}  // namespace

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

CommandResult auth_start(AuthState& auth, platform::Opener& opener) {
  // Random values first, outside the lock; a failure leaves the flow as it was.
  auto verifier = random_token(VERIFIER_BYTES, auth.random());
  if (!verifier) return std::unexpected(verifier.error());
  auto state = random_token(STATE_BYTES, auth.random());
  if (!state) return std::unexpected(state.error());
  const auto address = login_url(auth.prod_url(), pkce_challenge(*verifier), *state);
  if (!address) return std::unexpected(address.error());
  const auto started = auth.now();
  auth.with_flow([&](SignInFlow& flow) { flow = Waiting{std::move(*verifier), std::move(*state), started}; });
  // The browser is opened after the lock is released; when it fails the flow keeps waiting, so a
  // code pasted by hand is still accepted.
  if (auto opened = opener.open_url(*address); !opened)
    return std::unexpected("tidak bisa membuka browser: " + opened.error());
  return Json(nullptr);
}

CommandResult auth_poll(AuthState& auth) {
  const auto now = auth.now();
  return auth.with_flow([&](SignInFlow& flow) -> Json {
    if (auto* ready = std::get_if<Ready>(&flow)) {
      Json out = status("ready");
      out["code"] = std::move(ready->code);
      out["verifier"] = std::move(ready->verifier);
      flow = Idle{};
      return out;
    }
    if (auto* failed = std::get_if<Failed>(&flow)) {
      Json out = status("error");
      out["message"] = std::move(failed->message);
      flow = Idle{};
      return out;
    }
    if (auto* waiting = std::get_if<Waiting>(&flow)) {
      if (now - waiting->started <= SIGN_IN_TIMEOUT) return status("waiting");
      flow = Idle{};
      Json out = status("error");
      out["message"] = MSG_TIMED_OUT;
      return out;
    }
    return status("idle");
  });
}

CommandResult auth_cancel(AuthState& auth) {
  auth.with_flow([](SignInFlow& flow) { flow = Idle{}; });
  return Json(nullptr);
}

CommandResult auth_submit(AuthState& auth, std::string_view input) {
  const std::string_view text = trim_white_space(input);
  std::string code(text);
  std::optional<std::string> state;
  // A pasted sign-in link gives its members; its host and path do not matter here.
  if (auto link = url::Url::parse(text); link && link->scheme() == build::DEEP_LINK_SCHEME) {
    auto members = code_and_state(*link);
    code = members.code.value_or("");
    state = std::move(members.state);
  }
  switch (submit_code(auth, code, state ? std::optional<std::string_view>(*state) : std::nullopt)) {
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
  if (!*done) co_return std::unexpected(done->error());
  co_return Json(std::move(**done));
}

asio::awaitable<CommandResult> pin_forget(Runtime& runtime, PinStore& pins, std::string email) {
  auto work = [&pins, email = std::move(email)] { return pins.forget(email); };
  auto done = co_await runtime.run_blocking(std::move(work));
  if (!done) co_return std::unexpected(done.error());
  co_return null_or_error(*done);
}

void register_auth_commands(Dispatcher& dispatcher, Runtime& runtime, AuthState& auth, platform::Opener& opener,
                            platform::SecretStore& secrets) {
  dispatcher.register_main<NoArgs>("auth_start", [&auth, &opener](const Caller&, NoArgs) { return auth_start(auth, opener); });
  dispatcher.register_main<NoArgs>("auth_poll", [&auth](const Caller&, NoArgs) { return auth_poll(auth); });
  dispatcher.register_main<NoArgs>("auth_cancel", [&auth](const Caller&, NoArgs) { return auth_cancel(auth); });
  dispatcher.register_main<SubmitArgs>("auth_submit",
                                       [&auth](const Caller&, SubmitArgs args) { return auth_submit(auth, args.input); });
  // One PinStore for all calls: its lock keeps saves and forgets from interleaving.
  auto pins = std::make_shared<PinStore>(secrets);
  dispatcher.register_main<NoArgs>("pin_accounts", [pins](const Caller&, NoArgs) { return pin_accounts(*pins); });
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

platform::OpenUrlHandler sign_in_link_handler(AuthState& auth, std::function<void()> bring_main_forward) {
  return [&auth, forward = std::move(bring_main_forward)](const platform::UrlBatch& urls) {
    handle_sign_in_links(auth, urls, forward);
  };
}

}  // namespace kelvara::auth
