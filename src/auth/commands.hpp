#pragma once

// The sign-in and PIN account commands of the command bridge.

#include "auth/pin_accounts.hpp"
#include "auth/sign_in.hpp"
#include "core/dispatch.hpp"
#include "core/runtime.hpp"
#include "platform/opener.hpp"
#include "platform/secret_store.hpp"

#include <string>
#include <string_view>

namespace kelvara::auth {

// Page arguments, read in the order of the command table.
struct SubmitArgs {
  std::string input;
  static std::expected<SubmitArgs, std::string> decode(ArgReader& reader);
};
struct PinSaveArgs {
  PinAccount account;
  std::string device_secret;  // "deviceSecret"
  static std::expected<PinSaveArgs, std::string> decode(ArgReader& reader);
};
struct EmailArgs {
  std::string email;
  static std::expected<EmailArgs, std::string> decode(ArgReader& reader);
};

// The sign-in commands: each is one call of the flow, its answer put as the page reads it.
// Main thread. A fresh sign-in (SignInFlow::start); null.
[[nodiscard]] CommandResult auth_start(SignInFlow& flow, platform::Opener& opener);
// Main thread. {"status":"idle"|"waiting"} or, once, {"status":"ready","code","verifier"} or
// {"status":"error","message"}. Never fails.
[[nodiscard]] CommandResult auth_poll(SignInFlow& flow);
// Main thread. Never fails.
[[nodiscard]] CommandResult auth_cancel(SignInFlow& flow);
// Main thread. `input` is what the cashier pasted: a bare code or a whole sign-in link. Refused
// with MSG_NOT_WAITING or MSG_CODE_MISMATCH.
[[nodiscard]] CommandResult auth_submit(SignInFlow& flow, std::string_view input);

// Main thread (reads the file only). Never fails.
[[nodiscard]] CommandResult pin_accounts(const PinStore& pins);
// The secret store blocks on D-Bus: these three do their work on the runtime's blocking pool.
[[nodiscard]] asio::awaitable<CommandResult> pin_save(Runtime& runtime, PinStore& pins, PinAccount account,
                                                      std::string device_secret);
[[nodiscard]] asio::awaitable<CommandResult> pin_secret(Runtime& runtime, PinStore& pins, std::string email);
[[nodiscard]] asio::awaitable<CommandResult> pin_forget(Runtime& runtime, PinStore& pins, std::string email);

// Registers auth_start, auth_poll, auth_cancel, auth_submit, pin_accounts, pin_save, pin_secret
// and pin_forget. Everything passed in must outlive the dispatcher; `opener` is used on the main
// thread only, `secrets` only on the runtime's blocking pool.
void register_auth_commands(Dispatcher& dispatcher, Runtime& runtime, SignInFlow& flow, platform::Opener& opener,
                            platform::SecretStore& secrets);

}  // namespace kelvara::auth
