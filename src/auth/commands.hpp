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

// Main thread. Make a fresh flow and send the browser to the login page.
[[nodiscard]] CommandResult auth_start(AuthState& auth, platform::Opener& opener);
// Main thread. {"status":"idle"|"waiting"} or, once, {"status":"ready","code","verifier"} or
// {"status":"error","message"}. Never fails.
[[nodiscard]] CommandResult auth_poll(AuthState& auth);
// Main thread. Never fails.
[[nodiscard]] CommandResult auth_cancel(AuthState& auth);
// Main thread. `input` is what the cashier pasted: a bare code or a whole sign-in link.
[[nodiscard]] CommandResult auth_submit(AuthState& auth, std::string_view input);

// Main thread (reads the file only). Never fails.
[[nodiscard]] CommandResult pin_accounts(const PinStore& pins);
// The secret store blocks on D-Bus: these three do their work on the runtime's blocking pool.
[[nodiscard]] asio::awaitable<CommandResult> pin_save(Runtime& runtime, PinStore& pins, PinAccount account,
                                                      std::string device_secret);
[[nodiscard]] asio::awaitable<CommandResult> pin_secret(Runtime& runtime, PinStore& pins, std::string email);
[[nodiscard]] asio::awaitable<CommandResult> pin_forget(Runtime& runtime, PinStore& pins, std::string email);

}  // namespace kelvara::auth
