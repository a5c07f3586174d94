#pragma once

// Remembered PIN accounts: the list of accounts in "pin-accounts.json" and, for each, a device
// secret in the user's secret store (never in the file).

#include "platform/secret_store.hpp"
#include "util/json.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::auth {

inline constexpr std::string_view PIN_SERVICE = "com.kelvarahouse.pos.desktop.pin";
inline constexpr std::size_t DEVICE_SECRET_LEN = 43;
inline constexpr std::string_view PIN_ACCOUNTS_FILE = "pin-accounts.json";
// A larger file is not read (it reads as no accounts), and a save that would make one fails, so
// a long list can never turn into an unreadable one.
inline constexpr std::size_t MAX_PIN_ACCOUNTS_FILE_BYTES = std::size_t{8} * 1024 * 1024;

inline constexpr std::string_view MSG_PIN_INCOMPLETE = "data PIN tidak lengkap";
inline constexpr std::string_view MSG_PIN_NOT_FOUND =
    "PIN untuk akun ini tidak ditemukan di komputer ini. Masuk dengan Google.";
inline constexpr std::string_view MSG_STORE_FAILED = "gagal menyimpan ke Keychain/Credential Manager: ";
inline constexpr std::string_view MSG_SAVE_FAILED = "gagal menyimpan akun PIN: ";

struct PinAccount {
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> picture;

  bool operator==(const PinAccount&) const = default;
};

// An object with "email" (string) and optional "name" and "picture" (string or null; other
// members are ignored), or an array of exactly those three values in that order.
[[nodiscard]] std::expected<PinAccount, std::string> pin_account_from_json(const Json& value);
// All three members, null for an absent value.
[[nodiscard]] Json pin_account_to_json(const PinAccount& account);
[[nodiscard]] Json pin_accounts_to_json(std::span<const PinAccount> accounts);

// The file's text: pretty JSON (two-space indent, no final newline, "[]" when empty).
[[nodiscard]] std::string serialize_accounts(std::span<const PinAccount> accounts);
// The accounts of a file's text, or nothing when it is not a JSON array of well-formed accounts.
[[nodiscard]] std::optional<std::vector<PinAccount>> parse_accounts(std::string_view text);

// What identifies an account, in the list and in the secret store alike: the e-mail's full Unicode
// lower case, the same in every locale (the e-mail's bytes when it is not UTF-8).
[[nodiscard]] std::string email_identity(std::string_view email);
// Puts `account` first and drops every other entry with the same e-mail.
void remember_account(std::vector<PinAccount>& accounts, PinAccount account);
// Drops every entry with the same e-mail.
void forget_account(std::vector<PinAccount>& accounts, std::string_view email);

// The file's path in the application configuration directory (created when missing); the error
// is the resolver's or the system's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> accounts_path();
// The remembered accounts; any failure (no path, no file, unreadable, too large, malformed)
// reads as an empty list.
[[nodiscard]] std::vector<PinAccount> load_accounts();
// Replaces the file atomically (temporary file in the same folder, flushed, renamed), so the old
// list survives a crash mid-write. Errors: the path's error text unchanged, else
// "gagal menyimpan akun PIN: <system text>".
[[nodiscard]] std::expected<void, std::string> save_accounts(std::span<const PinAccount> accounts);

// The four PIN operations over one secret store. Thread-safe: saves and forgets run one at a
// time, each as a whole (secret store and file), so the list and the store stay in step; a save
// that fails leaves both as they were. The
// store calls block: call save, secret and forget off the UI thread.
class PinStore {
 public:
  explicit PinStore(platform::SecretStore& secrets) : secrets_(secrets) {}

  [[nodiscard]] std::vector<PinAccount> accounts() const { return load_accounts(); }
  [[nodiscard]] std::expected<void, std::string> save(const PinAccount& account, std::string_view device_secret);
  [[nodiscard]] std::expected<std::string, std::string> secret(std::string_view email);
  [[nodiscard]] std::expected<void, std::string> forget(std::string_view email);

 private:
  platform::SecretStore& secrets_;
  std::mutex mutex_;
};

}  // namespace kelvara::auth
