#include "auth/pin_accounts.hpp"

#include "util/text.hpp"
#include "core/manifest.hpp"
#include "util/paths.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kelvara::auth {

namespace {

constexpr std::array<std::string_view, 3> MEMBERS = {"email", "name", "picture"};

std::expected<std::optional<std::string>, std::string> optional_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return std::unexpected(type_mismatch(value, "a string"));
  return value.get<std::string>();
}

std::expected<void, std::string> read_member(std::size_t index, const Json& value, PinAccount& account) {
  if (index == 0) {
    if (!value.is_string()) return std::unexpected(type_mismatch(value, "a string"));
    account.email = value.get<std::string>();
    return {};
  }
  auto text = optional_text(value);
  if (!text) return std::unexpected(text.error());
  (index == 1 ? account.name : account.picture) = std::move(*text);
  return {};
}

}  // namespace

std::expected<PinAccount, std::string> pin_account_from_json(const Json& value) {
  PinAccount account;
  if (value.is_array()) {
    if (value.size() != MEMBERS.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             (value.size() < MEMBERS.size() ? ", expected struct PinAccount with 3 elements"
                                                            : ", expected fewer elements in array"));
    }
    for (std::size_t i = 0; i < MEMBERS.size(); ++i) {
      if (auto ok = read_member(i, value[i], account); !ok) return std::unexpected(ok.error());
    }
    return account;
  }
  if (!value.is_object()) return std::unexpected(type_mismatch(value, "struct PinAccount"));
  bool has_email = false;
  for (const auto& [name, member] : value.items()) {
    const auto found = std::ranges::find(MEMBERS, name);
    if (found == MEMBERS.end()) continue;  // other members are ignored
    const auto index = static_cast<std::size_t>(found - MEMBERS.begin());
    has_email = has_email || index == 0;
    if (auto ok = read_member(index, member, account); !ok) return std::unexpected(ok.error());
  }
  if (!has_email) return std::unexpected("missing field `email`");
  return account;
}

Json pin_account_to_json(const PinAccount& account) {
  Json out = Json::object();
  out["email"] = account.email;
  out["name"] = account.name ? Json(*account.name) : Json(nullptr);
  out["picture"] = account.picture ? Json(*account.picture) : Json(nullptr);
  return out;
}

Json pin_accounts_to_json(std::span<const PinAccount> accounts) {
  Json out = Json::array();
  for (const auto& account : accounts) out.push_back(pin_account_to_json(account));
  return out;
}

std::string serialize_accounts(std::span<const PinAccount> accounts) {
  return to_pretty(pin_accounts_to_json(accounts));
}

std::optional<std::vector<PinAccount>> parse_accounts(std::string_view text) {
  // A member named twice is malformed (the parsed value would silently keep one of them).
  const auto value = parse_json(text, /*reject_duplicates=*/true);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<PinAccount> accounts;
  accounts.reserve(value->size());
  for (const auto& element : *value) {
    auto account = pin_account_from_json(element);
    if (!account) return std::nullopt;
    accounts.push_back(std::move(*account));
  }
  return accounts;
}

bool same_email(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

void remember_account(std::vector<PinAccount>& accounts, PinAccount account) {
  forget_account(accounts, account.email);
  accounts.insert(accounts.begin(), std::move(account));
}

void forget_account(std::vector<PinAccount>& accounts, std::string_view email) {
  std::erase_if(accounts, [&](const PinAccount& a) { return same_email(a.email, email); });
}

std::expected<std::filesystem::path, std::string> accounts_path() {
  return manifest::config_file(PIN_ACCOUNTS_FILE);
}

std::vector<PinAccount> load_accounts() {
  const auto path = accounts_path();
  if (!path) return {};
  // Never blocks on a FIFO or device in place of the file; a missing file is an empty list.
  const auto text = read_settings_file(*path, MAX_PIN_ACCOUNTS_FILE_BYTES);
  if (!text || !*text) return {};
  auto accounts = parse_accounts(**text);
  return accounts ? std::move(*accounts) : std::vector<PinAccount>{};
}

std::expected<void, std::string> save_accounts(std::span<const PinAccount> accounts) {
  const std::string text = serialize_accounts(accounts);
  const auto path = accounts_path();
  if (!path) return std::unexpected(path.error());
  if (text.size() > MAX_PIN_ACCOUNTS_FILE_BYTES) return std::unexpected(std::string(MSG_SAVE_FAILED) + std::strerror(EFBIG));
  if (auto written = write_file_atomic(*path, text); !written)
    return std::unexpected(std::string(MSG_SAVE_FAILED) + written.error());
  return {};
}

std::expected<void, std::string> PinStore::save(const PinAccount& account, std::string_view device_secret) {
  if (trim_white_space(account.email).empty() || device_secret.size() != DEVICE_SECRET_LEN)
    return std::unexpected(std::string(MSG_PIN_INCOMPLETE));
  std::lock_guard lock(mutex_);
  if (auto stored = secrets_.set(PIN_SERVICE, account.email, device_secret); !stored) {
    if (stored.error().kind == platform::SecretStoreError::Kind::BadName) return std::unexpected(stored.error().description);
    return std::unexpected(std::string(MSG_STORE_FAILED) + stored.error().description);
  }
  // The secret stays stored even if the list cannot be written: the next save of the same
  // account replaces it.
  auto accounts = load_accounts();
  remember_account(accounts, account);
  return save_accounts(accounts);
}

std::expected<std::string, std::string> PinStore::secret(std::string_view email) {
  auto secret = secrets_.get(PIN_SERVICE, email);
  if (secret) return std::move(*secret);
  if (secret.error().kind == platform::SecretStoreError::Kind::BadName) return std::unexpected(secret.error().description);
  return std::unexpected(std::string(MSG_PIN_NOT_FOUND));
}

std::expected<void, std::string> PinStore::forget(std::string_view email) {
  std::lock_guard lock(mutex_);
  if (auto removed = secrets_.remove(PIN_SERVICE, email); !removed && !removed.error().missing())
    return std::unexpected(removed.error().description);
  auto accounts = load_accounts();
  forget_account(accounts, email);
  return save_accounts(accounts);
}

}  // namespace kelvara::auth
