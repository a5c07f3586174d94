#pragma once

// Secret store: the user's per-user store of small secrets (passwords, device secrets), one item
// per service and account name. The desktop's Secret Service backs it (secret_service.hpp).

#include <expected>
#include <string>
#include <string_view>

namespace kelvara::platform {

struct SecretStoreError {
  enum class Kind {
    BadName,  // the service or account cannot name an item (the request never reached the store)
    Missing,  // no item for this service and account
    Failed,   // the store could not be reached or refused the request
  };
  Kind kind = Kind::Failed;
  std::string description;  // the store's own words

  [[nodiscard]] bool missing() const { return kind == Kind::Missing; }
};

// Every call may block (the store is another process); never call it on the UI main loop.
// Account names that differ only in letter case (full Unicode lower-case mapping) name one item.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Creates the item or replaces its secret.
  [[nodiscard]] virtual std::expected<void, SecretStoreError> set(std::string_view service, std::string_view account,
                                                                  std::string_view secret) = 0;

  // The item's secret, as valid UTF-8 text.
  [[nodiscard]] virtual std::expected<std::string, SecretStoreError> get(std::string_view service,
                                                                         std::string_view account) = 0;

  // Deletes the item; an absent item yields Kind::Missing.
  [[nodiscard]] virtual std::expected<void, SecretStoreError> remove(std::string_view service,
                                                                     std::string_view account) = 0;
};

}  // namespace kelvara::platform
