/*
 * Exposes the updater's interactive check to the page as the `update_check` command, which runs
 * one check and answers with its status as JSON.
 */
#include "updater/commands.hpp"

namespace kelvara::updater {

asio::awaitable<CommandResult> update_check(Updater& updater) {
  const UpdateStatus status = co_await updater.check_for_update(true);
  co_return status.to_json();
}

void register_update_commands(Dispatcher& dispatcher, Updater& updater) {
  dispatcher.register_async<NoArgs>("update_check", [&updater](Caller, NoArgs) { return update_check(updater); });
}

}  // namespace kelvara::updater
