#pragma once

// Secret store backed by the freedesktop Secret Service (GNOME Keyring, KWallet, KeePassXC ...)
// through libsecret, on the session bus.

#include "platform/secret_store.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace kelvara::platform {

// The attribute value under which an account's item is kept: the full Unicode lower case of
// `account` (lower_case: "İ" becomes "i̇", not "i", in every locale). The error says why the text
// cannot name an item (not UTF-8, or holding a NUL character, which D-Bus strings cannot carry).
[[nodiscard]] std::expected<std::string, std::string> secret_account_key(std::string_view account);

// One item per (service, account): attributes "service" and "account" (the account key), found by
// those attributes alone so that other clients (`secret-tool lookup service S account A`) see
// the same items. Items are created in the default collection. Items that earlier versions kept
// under GLib's locale-dependent lower case are found once and moved to the current key (and
// deleted on remove), but only where that old key cannot hold another account's item: never when
// it is itself an account key ("ς-a@x.id", the old key of "Σ-a@x.id"), nor when GLib's lower case
// gave another account the same old key. Thread-safe; every call blocks on D-Bus.
class SecretServiceStore final : public SecretStore {
 public:
  [[nodiscard]] std::expected<void, SecretStoreError> set(std::string_view service, std::string_view account,
                                                          std::string_view secret) override;
  [[nodiscard]] std::expected<std::string, SecretStoreError> get(std::string_view service,
                                                                 std::string_view account) override;
  [[nodiscard]] std::expected<void, SecretStoreError> remove(std::string_view service,
                                                             std::string_view account) override;
};

}  // namespace kelvara::platform
