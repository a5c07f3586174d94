// The Secret Service store against a real gnome-keyring on the private session bus of
// tests/services.sh, checked from outside with secret-tool; and the PIN commands on top of it.

#include "auth/commands.hpp"
#include "auth_test_support.hpp"
#include "platform/process.hpp"
#include "platform/secret_service.hpp"
#include "util/codec.hpp"
#include "util/paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <type_traits>

namespace kelvara::auth {
namespace {

using platform::SecretServiceStore;
using platform::SecretStoreError;

std::string run_secret_tool(const std::vector<std::string>& args, std::string_view input = {}) {
  platform::ProcessOptions options;
  options.feed_stdin = !input.empty();
  options.input = std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  const auto out = platform::run_process("secret-tool", args, options);
  if (!out) return "<spawn failed: " + out.error().text + ">";
  if (!out->success) return "<failed: " + out->err + ">";
  return out->out;
}

std::string ascii_lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A fresh account name per use, so tests never see each other's items.
std::string fresh(std::string_view prefix) {
  std::array<std::uint8_t, 6> bytes{};
  EXPECT_TRUE(os_random(bytes));
  return std::string(prefix) + base64url_encode(bytes) + "@toko.test";
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* services = std::getenv("KELVARA_SERVICES_DIR");
    if (!services || !std::filesystem::exists(std::filesystem::path(services) / "keyring") ||
        !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs the keyring of tests/services.sh (a private session bus with gnome-keyring)";
  }
  SecretServiceStore store_;
};

TEST_F(SecretServiceTest, StoreReadReplaceDelete) {
  const std::string account = ascii_lower(fresh("kasir-"));
  const std::string service = "com.kelvarahouse.pos.test";
  auto missing = store_.get(service, account);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing()) << missing.error().description;

  ASSERT_TRUE(store_.set(service, account, "first"));
  EXPECT_EQ(store_.get(service, account).value_or("<error>"), "first");
  ASSERT_TRUE(store_.set(service, account, "second"));
  EXPECT_EQ(store_.get(service, account).value_or("<error>"), "second");
  // Replaced, not added: one item carries these attributes.
  const auto found = run_secret_tool({"search", "--all", "service", service, "account", account});
  EXPECT_EQ(std::ranges::count(found, '['), 1) << found;
  // Another service is another item.
  EXPECT_FALSE(store_.get(service + ".other", account));

  ASSERT_TRUE(store_.remove(service, account));
  missing = store_.get(service, account);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing());
  const auto removed_again = store_.remove(service, account);
  ASSERT_FALSE(removed_again);
  EXPECT_TRUE(removed_again.error().missing()) << removed_again.error().description;
}

TEST_F(SecretServiceTest, SecretToolSeesOurItemsAndWeSeeItsItems) {
  const std::string account = fresh("ÉLODIE-");  // kept under the lower-case key
  const std::string key = "é" + ascii_lower(account.substr(2));
  const std::string secret = "d3vice-secret-" + std::string(29, 'x');
  ASSERT_TRUE(store_.set(PIN_SERVICE, account, secret));
  EXPECT_EQ(run_secret_tool({"lookup", "service", std::string(PIN_SERVICE), "account", key}), secret);

  // Items that another client stored (without our schema name) are found by attributes alone.
  const std::string theirs = ascii_lower(fresh("outside-"));
  ASSERT_EQ(run_secret_tool({"store", "--label=outside", "service", std::string(PIN_SERVICE), "account", theirs},
                            "from secret-tool"),
            "");
  EXPECT_EQ(store_.get(PIN_SERVICE, theirs).value_or("<error>"), "from secret-tool");
  EXPECT_TRUE(store_.remove(PIN_SERVICE, theirs));
  EXPECT_TRUE(store_.remove(PIN_SERVICE, account));
  EXPECT_EQ(run_secret_tool({"lookup", "service", std::string(PIN_SERVICE), "account", key}).substr(0, 9), "<failed: ");
}

TEST_F(SecretServiceTest, AccountKeyIsTheFullUnicodeLowerCase) {
  // Full case mapping: "İ" (U+0130) lowers to "i" + U+0307, not to a plain "i".
  EXPECT_EQ(platform::secret_account_key("İNAN@X.ID").value_or(""), "i\u0307nan@x.id");
  EXPECT_EQ(platform::secret_account_key("ΣΊΣΥΦΟΣ").value_or(""), "σίσυφος");
  const std::string rest = fresh("");
  const std::string account = "İNAN-" + rest;
  ASSERT_TRUE(store_.set(PIN_SERVICE, account, "dotted"));
  const std::string key = "i\u0307nan-" + ascii_lower(rest);
  EXPECT_EQ(run_secret_tool({"lookup", "service", std::string(PIN_SERVICE), "account", key}), "dotted");
  EXPECT_EQ(store_.get(PIN_SERVICE, key).value_or("<error>"), "dotted");
  EXPECT_FALSE(store_.get(PIN_SERVICE, "inan-" + rest));
  EXPECT_TRUE(store_.remove(PIN_SERVICE, account));
}

// The process under a Turkish locale, compiled into a private folder with localedef (glibc finds it
// through LOCPATH); the previous locale comes back afterwards.
class TurkishLocale {
 public:
  TurkishLocale() : previous_(std::setlocale(LC_ALL, nullptr)) {
    const auto out = platform::run_process(
        "localedef", {"-i", "tr_TR", "-f", "UTF-8", (dir_.dir() / "tr_TR.UTF-8").string()}, {});
    if (!out || !out->success) return;
    setenv("LOCPATH", dir_.dir().c_str(), 1);
    active_ = std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr;
  }
  ~TurkishLocale() {
    std::setlocale(LC_ALL, previous_.c_str());
    unsetenv("LOCPATH");
  }
  [[nodiscard]] bool active() const { return active_; }

 private:
  testing::TempConfigHome dir_;  // a private folder; the configuration folder moves there too
  std::string previous_;
  bool active_ = false;
};

// Lower-case letters and digits only, so that no "I" meets the Turkish case mapping.
std::string fresh_hex() {
  std::array<std::uint8_t, 6> bytes{};
  EXPECT_TRUE(os_random(bytes));
  std::string out;
  for (auto b : bytes) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
  return out;
}

TEST_F(SecretServiceTest, KeysAreTheSameInEveryLanguage) {
  TurkishLocale turkish;
  if (!turkish.active()) GTEST_SKIP() << "localedef could not make tr_TR.UTF-8 (package locales)";
  const std::string service(PIN_SERVICE);
  const std::string id = fresh_hex();
  // Not the locale's "ına-…@x.ıd": the root locale's lower case.
  ASSERT_TRUE(store_.set(service, "INA-" + id + "@X.ID", "kept"));
  EXPECT_EQ(run_secret_tool({"lookup", "service", service, "account", "ina-" + id + "@x.id"}), "kept");
  EXPECT_EQ(store_.get(service, "ina-" + id + "@x.id").value_or("<error>"), "kept");
  EXPECT_TRUE(store_.remove(service, "Ina-" + id + "@x.Id"));
}

// What a call gave: the secret, "<done>", or what kind of failure.
template <class T>
std::string outcome(const std::expected<T, SecretStoreError>& result) {
  if (!result) return result.error().missing() ? "<missing>" : "<failed: " + result.error().description + ">";
  if constexpr (std::is_void_v<T>) return "<done>";
  else return *result;
}

// Earlier versions kept items under GLib's lower case in the process locale. Such an item moves to
// the current key once (and goes when the account is forgotten), but only where it can be no other
// account's: an old key that is another account's own key, or that GLib gave another account as
// well, is never read, moved or deleted for this one.
TEST_F(SecretServiceTest, OldKeysMoveOnceButNeverTakeAnotherAccountsItem) {
  const std::string service(PIN_SERVICE);
  const auto lookup = [&](const std::string& key) { return run_secret_tool({"lookup", "service", service, "account", key}); };
  const auto absent = [&](const std::string& key) { return lookup(key).starts_with("<failed: "); };
  const auto store_as_before = [&](const std::string& key, std::string_view secret) {
    ASSERT_EQ(run_secret_tool({"store", "--label=earlier", "service", service, "account", key}, secret), "");
  };
  const std::string id = fresh_hex();  // no "i", which a Turkish old key would share with "İ"
  // GLib left circled letters and Roman numerals in upper case: these old keys are nobody else's.
  const struct {
    std::string account, earlier_key, key;
    bool turkish;
  } moves[] = {
      {"Ⓚ-" + id + "@x.id", "Ⓚ-" + id + "@x.id", "ⓚ-" + id + "@x.id", false},
      {"ⅫA-" + id + "@X.CO", "Ⅻa-" + id + "@x.co", "ⅻa-" + id + "@x.co", true},
  };
  // `other`: the account whose own item lies under the old key ("" where GLib gave two accounts
  // that old key, so that no account can claim the item as its own).
  const struct {
    std::string account, earlier_key, other;
    bool turkish;
  } collisions[] = {
      {"Σ-" + id + "@x.id", "ς-" + id + "@x.id", "ς-" + id + "@x.id", false},
      {"INA-" + id + "@X.ID", "ına-" + id + "@x.ıd", "ına-" + id + "@x.ıd", true},
      {"İNA-" + id + "@x.id", "ina-" + id + "@x.id", "ina-" + id + "@x.id", true},
      {"Σ-Ⓚ-" + id + "@x.id", "ς-Ⓚ-" + id + "@x.id", "", false},
      {"ς-Ⓚ-" + id + "@x.id", "ς-Ⓚ-" + id + "@x.id", "", false},
  };
  const auto run_rows = [&](bool turkish) {
    for (const auto& m : moves) {
      if (m.turkish != turkish) continue;
      SCOPED_TRACE(m.account);
      store_as_before(m.earlier_key, "from before");
      EXPECT_EQ(outcome(store_.get(service, m.account)), "from before");
      EXPECT_EQ(lookup(m.key), "from before");
      EXPECT_TRUE(absent(m.earlier_key));
      EXPECT_EQ(outcome(store_.remove(service, m.account)), "<done>");
      EXPECT_TRUE(absent(m.key));
      // Forgetting an account also forgets an item still under the earlier key, which would
      // otherwise come back.
      store_as_before(m.earlier_key, "from before");
      EXPECT_EQ(outcome(store_.remove(service, m.account)), "<done>");
      EXPECT_TRUE(absent(m.earlier_key));
      EXPECT_EQ(outcome(store_.get(service, m.account)), "<missing>");
    }
    for (const auto& c : collisions) {
      if (c.turkish != turkish) continue;
      SCOPED_TRACE(c.account);
      if (c.other.empty()) store_as_before(c.earlier_key, "theirs");
      else ASSERT_TRUE(store_.set(service, c.other, "theirs"));
      ASSERT_EQ(lookup(c.earlier_key), "theirs");  // under this account's old key
      EXPECT_EQ(outcome(store_.get(service, c.account)), "<missing>");
      EXPECT_TRUE(absent(platform::secret_account_key(c.account).value_or("")));
      EXPECT_EQ(outcome(store_.remove(service, c.account)), "<missing>");
      EXPECT_EQ(lookup(c.earlier_key), "theirs");
      if (!c.other.empty()) {
        EXPECT_EQ(outcome(store_.get(service, c.other)), "theirs");
      }
      EXPECT_EQ(run_secret_tool({"clear", "service", service, "account", c.earlier_key}), "");
    }
  };
  run_rows(false);
  TurkishLocale turkish;
  if (!turkish.active()) GTEST_SKIP() << "localedef could not make tr_TR.UTF-8 (package locales)";
  run_rows(true);
}

TEST_F(SecretServiceTest, SecretsKeepEveryByte) {
  const std::string account = fresh("bytes-");
  const std::string secret = std::string("a\0b", 3) + "é☕\U0001F600\"\\" + std::string(28, '=');
  ASSERT_TRUE(store_.set(PIN_SERVICE, account, secret));
  EXPECT_EQ(store_.get(PIN_SERVICE, account).value_or("<error>"), secret);
  EXPECT_TRUE(store_.remove(PIN_SERVICE, account));
}

TEST_F(SecretServiceTest, NamesTheBusCannotCarryAreRefusedBeforeAsking) {
  for (const std::string& account : {std::string("a\0b", 3), std::string("bad\xff")}) {
    const auto set = store_.set(PIN_SERVICE, account, "x");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind, SecretStoreError::Kind::BadName);
    EXPECT_EQ(store_.get(PIN_SERVICE, account).error().kind, SecretStoreError::Kind::BadName);
    EXPECT_EQ(store_.remove(PIN_SERVICE, account).error().kind, SecretStoreError::Kind::BadName);
  }
}

TEST_F(SecretServiceTest, PinCommandsOnTheRealStore) {
  testing::TempConfigHome home;
  Runtime runtime{1, 2};
  PinStore pins(store_);
  const std::string email = fresh("Kasir.Ümit-");
  const std::string secret(43, 'k');
  const auto show = [](const CommandResult& r) { return r ? to_compact(*r) : "!" + r.error(); };
  ASSERT_EQ(show(testing::run(runtime, pin_save(runtime, pins, {email, "Ümit", std::nullopt}, secret))), "null");
  // Another letter case, ASCII and not: one item.
  std::string other = email;
  other.replace(other.find("Ü"), 2, "ü");
  other[0] = 'k';
  EXPECT_EQ(show(testing::run(runtime, pin_secret(runtime, pins, other))), "\"" + secret + "\"");
  EXPECT_EQ(show(pin_accounts(pins)), R"([{"email":")" + email + R"(","name":"Ümit","picture":null}])");
  ASSERT_EQ(show(testing::run(runtime, pin_forget(runtime, pins, email))), "null");
  EXPECT_EQ(show(testing::run(runtime, pin_secret(runtime, pins, email))), "!" + std::string(MSG_PIN_NOT_FOUND));
  EXPECT_EQ(read_file(*accounts_path()).value_or("<missing>"), "[]");
}

// With no Secret Service on the bus, the commands fail with the store's description and the
// secret goes nowhere else. Run in a fresh process, since libsecret keeps its first connection.
TEST(SecretServiceUnreachable, CommandsRejectWithTheStoresDescription) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvara-no-bus", 1);
        testing::TempConfigHome home;
        SecretServiceStore store;
        const auto set = store.set(PIN_SERVICE, "a@x.id", "x");
        if (set || set.error().kind != SecretStoreError::Kind::Failed || set.error().description.empty()) std::exit(2);
        PinStore pins(store);
        const auto saved = pins.save({"a@x.id", std::nullopt, std::nullopt}, std::string(43, 's'));
        if (saved || saved.error() != std::string(MSG_STORE_FAILED) + set.error().description) std::exit(3);
        if (pins.secret("a@x.id").error() != MSG_PIN_NOT_FOUND) std::exit(4);
        if (pins.forget("a@x.id").error() != set.error().description) std::exit(5);
        if (std::filesystem::exists(*accounts_path())) std::exit(6);
        std::fprintf(stderr, "store said: %s\n", set.error().description.c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "store said: .+");
}

}  // namespace
}  // namespace kelvara::auth
