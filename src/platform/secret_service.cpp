#include "platform/secret_service.hpp"

#include "platform/gobject_ptr.hpp"
#include "util/text.hpp"

#include <libsecret/secret.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace kelvara::platform {

namespace {

struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Matched by attributes only: items that other programs stored without our schema name (secret-tool,
// for one) are found as well.
const SecretSchema* schema() {
  static const SecretSchema* const instance =
      secret_schema_new("com.kelvarahouse.pos.desktop.Secret", SECRET_SCHEMA_DONT_MATCH_NAME, "service",
                        SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return instance;
}

// Attribute values are D-Bus strings: UTF-8 without NUL.
std::expected<void, std::string> check_attribute(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected("name holds a NUL character");
  if (!valid_utf8(text)) return std::unexpected("name is not valid UTF-8");
  return {};
}

struct Attributes {
  std::string service;
  std::string account;  // the account key
  // The key that earlier versions used, when it differs and an item under it can only be this
  // account's: GLib's lower case, which follows the process locale (under Turkish "I" became a
  // dotless "ı") and its own final-sigma rule.
  std::optional<std::string> legacy_account;
};

// Whether an item under `legacy`, GLib's lower case of an account name whose key is `key`, can be
// no other account's. Our lower case leaves every key as it is, and a text that it leaves as it is
// is the key of the account it names: such an old key holds that account's own item, which cannot
// be told from an old one ("ς-a@x.id" is the old key of "Σ-a@x.id" and the key of "ς-a@x.id").
// So the old key, read as a name, must name this very account. GLib's lower case also merged
// letters that are distinct today (Σ and ς both became "ς"; under Turkish İ and i both became "i"),
// so an old item may have been written for another account with the same old key: GLib's upper
// case of the old key must name this account as well.
bool legacy_is_unshared(const std::string& legacy, const std::string& key) {
  const auto lower = lower_case(legacy);
  if (!lower || *lower != key) return false;
  GChars upper(g_utf8_strup(legacy.c_str(), static_cast<gssize>(legacy.size())));
  const auto upper_lower = lower_case(upper.get());
  return upper_lower && *upper_lower == key;
}

std::expected<Attributes, SecretStoreError> attributes(std::string_view service, std::string_view account) {
  if (auto ok = check_attribute(service); !ok) return std::unexpected(SecretStoreError{SecretStoreError::Kind::BadName, ok.error()});
  auto key = secret_account_key(account);
  if (!key) return std::unexpected(SecretStoreError{SecretStoreError::Kind::BadName, key.error()});
  GChars legacy(g_utf8_strdown(account.data(), static_cast<gssize>(account.size())));
  std::optional<std::string> legacy_key;
  if (*key != legacy.get() && legacy_is_unshared(legacy.get(), *key)) legacy_key = legacy.get();
  return Attributes{std::string(service), std::move(*key), std::move(legacy_key)};
}

// The table borrows the strings, which must stay in place while it is used.
TablePtr table_of(const std::string& service, const std::string& account) {
  TablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<gchar*>("service"), const_cast<gchar*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<gchar*>("account"), const_cast<gchar*>(account.c_str()));
  return table;
}

SecretStoreError failure(GError* raw) {
  GErrorPtr error(raw);
  return {SecretStoreError::Kind::Failed, error && error->message ? std::string(error->message) : "Secret Service error"};
}

SecretStoreError missing() { return {SecretStoreError::Kind::Missing, "no such secret"}; }

std::expected<void, SecretStoreError> store(const std::string& service, const std::string& account,
                                            std::string_view secret) {
  const std::string label = "Kelvara POS: " + account;
  // text/plain, so that other clients read it as a password; the length is explicit, so the
  // secret may hold any bytes.
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* error = nullptr;
  if (!secret_password_storev_binary_sync(schema(), table_of(service, account).get(), SECRET_COLLECTION_DEFAULT,
                                          label.c_str(), value.get(), nullptr, &error))
    return std::unexpected(failure(error));
  return {};
}

std::expected<std::string, SecretStoreError> look_up(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  ValuePtr value(secret_password_lookupv_binary_sync(schema(), table_of(service, account).get(), nullptr, &error));
  if (error) return std::unexpected(failure(error));
  if (!value) return std::unexpected(missing());
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  std::string text(data ? data : "", data ? length : 0);
  if (!valid_utf8(text))
    return std::unexpected(SecretStoreError{SecretStoreError::Kind::Failed, "secret is not valid UTF-8 text"});
  return text;
}

std::expected<void, SecretStoreError> clear(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  // Deletes every matching item; FALSE without an error means that none matched.
  if (secret_password_clearv_sync(schema(), table_of(service, account).get(), nullptr, &error)) return {};
  if (error) return std::unexpected(failure(error));
  return std::unexpected(missing());
}

}  // namespace

std::expected<std::string, std::string> secret_account_key(std::string_view account) {
  if (auto ok = check_attribute(account); !ok) return std::unexpected(ok.error());
  return lower_case(account);
}

std::expected<void, SecretStoreError> SecretServiceStore::set(std::string_view service, std::string_view account,
                                                              std::string_view secret) {
  auto attrs = attributes(service, account);
  if (!attrs) return std::unexpected(attrs.error());
  return store(attrs->service, attrs->account, secret);
}

std::expected<std::string, SecretStoreError> SecretServiceStore::get(std::string_view service,
                                                                     std::string_view account) {
  auto attrs = attributes(service, account);
  if (!attrs) return std::unexpected(attrs.error());
  auto secret = look_up(attrs->service, attrs->account);
  if (secret || !secret.error().missing() || !attrs->legacy_account) return secret;
  // An item kept under the earlier key moves to the current one, once: the old item goes only
  // after the new one is stored.
  auto legacy = look_up(attrs->service, *attrs->legacy_account);
  if (legacy && store(attrs->service, attrs->account, *legacy)) (void)clear(attrs->service, *attrs->legacy_account);
  return legacy;
}

std::expected<void, SecretStoreError> SecretServiceStore::remove(std::string_view service, std::string_view account) {
  auto attrs = attributes(service, account);
  if (!attrs) return std::unexpected(attrs.error());
  auto removed = clear(attrs->service, attrs->account);
  if (!attrs->legacy_account || (!removed && !removed.error().missing())) return removed;
  // An item under the earlier key is this account's too: it must not come back by the move above.
  auto legacy = clear(attrs->service, *attrs->legacy_account);
  return removed ? std::expected<void, SecretStoreError>{} : legacy;
}

}  // namespace kelvara::platform
