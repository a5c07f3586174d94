#pragma once

// The update command of the command bridge.

#include "core/dispatch.hpp"
#include "updater/updater.hpp"

namespace kelvara::updater {

// One interactive run of the flow, as the page's `update_check` gets it: the status object, never
// an error (update problems are a status). After a restart was asked for it never completes.
[[nodiscard]] asio::awaitable<CommandResult> update_check(Updater& updater);

// Registers `update_check` (no arguments; a task of the async runtime).
void register_update_commands(Dispatcher& dispatcher, Updater& updater);

}  // namespace kelvara::updater
