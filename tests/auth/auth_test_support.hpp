#pragma once

// Helpers of the sign-in and PIN tests: a private configuration folder, an in-memory secret
// store with the Secret Service's account keys, and running a command's task to its end.

#include "core/runtime.hpp"
#include "platform/secret_service.hpp"
#include "platform/secret_store.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <stdlib.h>

#include "support/temp_config_home.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kelvara::testing {

// Keeps items in memory under the same account keys as the Secret Service backend. A non-empty
// `failure` makes every call fail with it, as an unreachable store would.
class MemoryStore final : public platform::SecretStore {
 public:
  std::string failure;
  std::map<std::pair<std::string, std::string>, std::string> items;
  int calls = 0;

  std::expected<void, platform::SecretStoreError> set(std::string_view service, std::string_view account,
                                                      std::string_view secret) override {
    auto key = begin(service, account);
    if (!key) return std::unexpected(key.error());
    items[*key] = secret;
    return {};
  }
  std::expected<std::string, platform::SecretStoreError> get(std::string_view service,
                                                             std::string_view account) override {
    auto key = begin(service, account);
    if (!key) return std::unexpected(key.error());
    const auto found = items.find(*key);
    if (found == items.end()) return std::unexpected(platform::SecretStoreError{platform::SecretStoreError::Kind::Missing, "missing"});
    return found->second;
  }
  std::expected<void, platform::SecretStoreError> remove(std::string_view service, std::string_view account) override {
    auto key = begin(service, account);
    if (!key) return std::unexpected(key.error());
    if (items.erase(*key) == 0) return std::unexpected(platform::SecretStoreError{platform::SecretStoreError::Kind::Missing, "missing"});
    return {};
  }

 private:
  std::expected<std::pair<std::string, std::string>, platform::SecretStoreError> begin(std::string_view service,
                                                                                       std::string_view account) {
    std::lock_guard lock(mutex_);
    ++calls;
    auto key = platform::secret_account_key(account);
    if (!key) return std::unexpected(platform::SecretStoreError{platform::SecretStoreError::Kind::BadName, key.error()});
    if (!failure.empty()) return std::unexpected(platform::SecretStoreError{platform::SecretStoreError::Kind::Failed, failure});
    return std::pair{std::string(service), std::move(*key)};
  }
  std::mutex mutex_;
};

// Runs a command's task on the runtime's task pool and waits for its result.
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.tasks(), std::move(task), asio::use_future).get();
}

}  // namespace kelvara::testing
