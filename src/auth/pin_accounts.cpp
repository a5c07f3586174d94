/*
 * Maps remembered PIN accounts between JSON and `PinAccount`, edits the list by a case-folded
 * e-mail identity, and reads and writes the accounts file under a size cap. `PinStore` keeps the
 * file and the secret store in step. A save reads the current file, puts the account first and
 * writes the file before the secret. If the secret fails, the file is put back from the text it
 * read. Save and forget run under one mutex. Any file that is absent, unreadable or malformed
 * loads as an empty list.
 */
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

// Positions in this array are the member indices `read_member` uses: 0 is email (a required
// string), 1 is name and 2 is picture.
constexpr std::array<std::string_view, 3> MEMBERS = {"email", "name", "picture"};

// JSON null is a success with no value, which keeps an absent name or picture apart from a value
// of the wrong type.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return std::unexpected(type_mismatch(value, "a string"));
  return value.get<std::string>();
}

// Any index other than 0 or 1 writes `picture`, so callers pass only positions of `MEMBERS`.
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
    // A 2-element array gives "invalid length 2, expected struct PinAccount with 3 elements". A
    // 4-element array gives "invalid length 4, expected fewer elements in array".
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
  // In the object form, a member missing from the object leaves `name` or `picture` as nullopt.
  if (!value.is_object()) return std::unexpected(type_mismatch(value, "struct PinAccount"));
  bool has_email = false;
  for (const auto& [name, member] : value.items()) {
    const auto found = std::ranges::find(MEMBERS, name);
    if (found == MEMBERS.end()) continue;  // other members are ignored
    const auto index = static_cast<std::size_t>(found - MEMBERS.begin());
    // Only email must be present. A missing name or picture is not an error.
    has_email = has_email || index == 0;
    if (auto ok = read_member(index, member, account); !ok) return std::unexpected(ok.error());
  }
  // An object with no "email" member fails here, even if its other members were well-formed.
  if (!has_email) return std::unexpected("missing field `email`");
  return account;
}

Json pin_account_to_json(const PinAccount& account) {
  Json out = Json::object();
  out["email"] = account.email;
  // Null is written rather than leaving the key out, so every object has all three members, and
  // `pin_account_from_json` reads null back as nullopt.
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

// One malformed element rejects the whole text rather than being skipped.
std::optional<std::vector<PinAccount>> parse_accounts(std::string_view text) {
  const auto value = parse_json(text);
  if (!value || !value->is_array()) return std::nullopt;
  // An account that names one of its members twice is malformed (the parsed value would silently
  // keep one of them); other members are ignored, repeated or not.
  if (first_duplicate_member_if(text, [](std::size_t depth, std::string_view name) {
        return depth == 2 && std::ranges::find(MEMBERS, name) != MEMBERS.end();
      }))
    return std::nullopt;
  std::vector<PinAccount> accounts;
  accounts.reserve(value->size());
  for (const auto& element : *value) {
    auto account = pin_account_from_json(element);
    if (!account) return std::nullopt;
    accounts.push_back(std::move(*account));
  }
  return accounts;
}

// For example, "Ana@Shop" and "ana@shop" get the same identity, so they count as one account.
std::string email_identity(std::string_view email) {
  auto lower = lower_case(email);
  return lower ? std::move(*lower) : std::string(email);
}

// Forgetting first removes every entry with the same identity. For example, remembering "a@x" over
// the list ["b@x", "A@X"] gives ["a@x", "b@x"], most recent first.
void remember_account(std::vector<PinAccount>& accounts, PinAccount account) {
  forget_account(accounts, account.email);
  accounts.insert(accounts.begin(), std::move(account));
}

void forget_account(std::vector<PinAccount>& accounts, std::string_view email) {
  const std::string identity = email_identity(email);
  std::erase_if(accounts, [&](const PinAccount& a) { return email_identity(a.email) == identity; });
}

std::expected<std::filesystem::path, std::string> accounts_path() {
  return manifest::config_file(PIN_ACCOUNTS_FILE);
}

namespace {

// The file's text as it is: none when absent, an error when it cannot be read. Never blocks on a
// FIFO or device in place of the file.
std::expected<std::optional<std::string>, std::string> read_accounts_file(const std::filesystem::path& path) {
  return read_settings_file(path, MAX_PIN_ACCOUNTS_FILE_BYTES);
}

// An unreadable file, a missing file and unparseable text all become an empty list. A save over
// such a file then writes a list that holds only the new account.
std::vector<PinAccount> accounts_in(const std::expected<std::optional<std::string>, std::string>& text) {
  if (!text || !*text) return {};
  auto accounts = parse_accounts(**text);
  return accounts ? std::move(*accounts) : std::vector<PinAccount>{};
}

// Puts back the file that `before` read (removes it when there was none); best effort.
void restore_accounts_file(const std::filesystem::path& path,
                           const std::expected<std::optional<std::string>, std::string>& before) {
  // When the earlier read failed, there is no known text to restore, so the file is left as the
  // failed save left it.
  if (!before) return;  // unreadable: nothing to put back
  if (*before) (void)write_file_atomic(path, **before);
  else (void)remove_file(path);
}

}  // namespace

std::vector<PinAccount> load_accounts() {
  const auto path = accounts_path();
  if (!path) return {};
  return accounts_in(read_accounts_file(*path));
}

std::expected<void, std::string> save_accounts(std::span<const PinAccount> accounts) {
  const std::string text = serialize_accounts(accounts);
  const auto path = accounts_path();
  if (!path) return std::unexpected(path.error());
  // The size is checked on the serialised text, so nothing is written once the list grows past the
  // cap. The error ends with the system's text for EFBIG.
  if (text.size() > MAX_PIN_ACCOUNTS_FILE_BYTES) return std::unexpected(std::string(MSG_SAVE_FAILED) + std::strerror(EFBIG));
  if (auto written = write_file_atomic(*path, text); !written)
    return std::unexpected(std::string(MSG_SAVE_FAILED) + written.error());
  return {};
}

std::expected<void, std::string> PinStore::save(const PinAccount& account, std::string_view device_secret) {
  // Input is checked before the lock is taken. The e-mail must not be blank after trimming, and
  // the secret must be exactly `DEVICE_SECRET_LEN` bytes.
  if (trim_white_space(account.email).empty() || device_secret.size() != DEVICE_SECRET_LEN)
    return std::unexpected(std::string(MSG_PIN_INCOMPLETE));
  std::lock_guard lock(mutex_);
  // The list first: a save that fails stores nothing. A list that cannot be written leaves the
  // secret store untouched, and a secret that cannot be stored puts the file back as it was.
  const auto path = accounts_path();
  if (!path) return std::unexpected(path.error());
  // This text is kept whole, not only its parsed accounts, so `restore_accounts_file` can put back
  // the exact earlier file or remove it.
  const auto before = read_accounts_file(*path);
  auto accounts = accounts_in(before);
  remember_account(accounts, account);
  // When the file write fails, the function returns before the secret store is touched.
  if (auto saved = save_accounts(accounts); !saved) return saved;
  if (auto stored = secrets_.set(PIN_SERVICE, account.email, device_secret); !stored) {
    restore_accounts_file(*path, before);
    // A BadName error is passed on with its own description and no `MSG_STORE_FAILED` prefix.
    if (stored.error().kind == platform::SecretStoreError::Kind::BadName) return std::unexpected(stored.error().description);
    return std::unexpected(std::string(MSG_STORE_FAILED) + stored.error().description);
  }
  return {};
}

// Reads only the secret store, not the list. Any failure other than BadName is reported as
// `MSG_PIN_NOT_FOUND`.
std::expected<std::string, std::string> PinStore::secret(std::string_view email) {
  auto secret = secrets_.get(PIN_SERVICE, email);
  if (secret) return std::move(*secret);
  if (secret.error().kind == platform::SecretStoreError::Kind::BadName) return std::unexpected(secret.error().description);
  return std::unexpected(std::string(MSG_PIN_NOT_FOUND));
}

std::expected<void, std::string> PinStore::forget(std::string_view email) {
  std::lock_guard lock(mutex_);
  // A secret that is already missing is not an error, so an entry whose secret is gone can still
  // be removed from the list.
  if (auto removed = secrets_.remove(PIN_SERVICE, email); !removed && !removed.error().missing())
    return std::unexpected(removed.error().description);
  // A malformed or unreadable file loads as empty here, so this save writes "[]".
  auto accounts = load_accounts();
  forget_account(accounts, email);
  return save_accounts(accounts);
}

}  // namespace kelvara::auth
