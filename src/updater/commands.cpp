#include "updater/commands.hpp"

namespace kelvara::updater {

asio::awaitable<CommandResult> update_check(UpdaterHost& host) {
  const UpdateStatus status = co_await check_for_update(host, true);
  co_return status.to_json();
}

void register_update_commands(Dispatcher& dispatcher, UpdaterHost& host) {
  dispatcher.register_async<NoArgs>("update_check", [&host](Caller, NoArgs) { return update_check(host); });
}

}  // namespace kelvara::updater
