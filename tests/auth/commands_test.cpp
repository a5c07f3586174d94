// The eight sign-in and PIN commands as pages reach them: through the bridge's access check and
// the dispatcher's argument decoding, the PIN ones on the runtime's blocking pool.

#include "auth/commands.hpp"
#include "auth_test_support.hpp"
#include "core/bridge.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kelvara::auth {
namespace {

// Origin that the capability and the sign-in flow are built from; `call` sends from it by default,
// so calls that leave `origin` out pass the access check.
constexpr std::string_view PROD = "https://pos.example.test";
// Every command name; one test checks that each is registered, and another checks that each is
// refused from foreign origins.
constexpr std::string_view COMMANDS[] = {"auth_start", "auth_poll",  "auth_cancel", "auth_submit",
                                         "pin_accounts", "pin_save", "pin_secret",  "pin_forget"};

// Stands in for the system browser. `open_url` always succeeds and only counts calls, so tests can
// check that `auth_start` opens one page and that refused calls open none.
class NoBrowser final : public platform::Opener {
 public:
  int calls = 0;
  std::expected<void, std::string> open_url(std::string_view) override {
    ++calls;
    return {};
  }
};

// Remembers which thread each store call ran on.
class ThreadRecordingStore final : public platform::SecretStore {
 public:
  // Holds `inner` by reference, so the wrapped store must outlive this one. In the fixture,
  // `memory_` is declared before `store_`, so it is built first and destroyed last.
  explicit ThreadRecordingStore(platform::SecretStore& inner) : inner_(inner) {}
  // Appended to from whichever thread runs a store call, without a lock. The tests read it only
  // after `call` has returned.
  std::vector<std::thread::id> threads;
  std::expected<void, platform::SecretStoreError> set(std::string_view s, std::string_view a, std::string_view v) override {
    threads.push_back(std::this_thread::get_id());
    return inner_.set(s, a, v);
  }
  std::expected<std::string, platform::SecretStoreError> get(std::string_view s, std::string_view a) override {
    threads.push_back(std::this_thread::get_id());
    return inner_.get(s, a);
  }
  std::expected<void, platform::SecretStoreError> remove(std::string_view s, std::string_view a) override {
    threads.push_back(std::this_thread::get_id());
    return inner_.remove(s, a);
  }

 private:
  platform::SecretStore& inner_;
};

// Members are built in declaration order, so `home_` comes first and is destroyed last. The
// constructor body registers the commands only after every member it passes by reference exists.
class AuthCommands : public ::testing::Test {
 protected:
  AuthCommands() {
    register_auth_commands(dispatcher_, runtime_, sign_in_, opener_, store_);
    // The parse result is dereferenced unchecked, so `PROD` must stay a parseable URL.
    EXPECT_TRUE(bridge_.add_capability(pos_remote_capability(*url::Url::parse(PROD))));
  }

  // The page's call from `origin` in window "main": compact JSON, or "!" and the rejection.
  std::string call(std::string_view command, std::string args, std::string_view origin = PROD) {
    // Filled by the reply callback, which runs when `main_` drains its queue.
    std::optional<CommandResult> outcome;
    bridge_.receive({"main", std::string(origin), std::string(origin) + "/kasir", std::string(command), std::move(args)},
                    Reply([&](CommandResult r) { outcome = std::move(r); }));
    // Replies arrive through the main-thread queue, so it must be drained here. The loop allows
    // 600 turns of at most 100 ms, which is about 60 seconds, before giving up.
    for (int turns = 0; !outcome && turns < 600; ++turns) main_.wait_and_drain(std::chrono::milliseconds(100));
    if (!outcome) return "<no reply>";
    // An error is returned as "!" plus the message; a success is the result in compact JSON, for
    // example "null".
    return *outcome ? to_compact(**outcome) : "!" + outcome->error();
  }

  testing::TempConfigHome home_;
  Runtime runtime_{1, 2};
  QueuedMainThread main_;
  Dispatcher dispatcher_{runtime_, main_};
  Bridge bridge_{dispatcher_, "kelvara://localhost"};
  SignInFlow sign_in_{*url::Url::parse(PROD)};
  NoBrowser opener_;
  testing::MemoryStore memory_;
  ThreadRecordingStore store_{memory_};
};

TEST_F(AuthCommands, AllEightAreHandled) {
  // Only checks registration with the dispatcher, not that a page may reach the command.
  for (auto name : COMMANDS) EXPECT_TRUE(dispatcher_.is_handled(name)) << name;
}

TEST_F(AuthCommands, ArgumentErrors) {
  // Each case is command, argument JSON and expected rejection. Key names must match exactly:
  // snake case "device_secret" or capitalised "Email" count as missing.
  const std::tuple<std::string_view, std::string, std::string> cases[] = {
      {"auth_submit", "{}", "invalid args `input` for command `auth_submit`: command auth_submit missing required key input"},
      {"auth_submit", R"({"input":null})", "invalid args `input` for command `auth_submit`: invalid type: null, expected a string"},
      {"pin_save", R"({"deviceSecret":"x"})", "invalid args `account` for command `pin_save`: command pin_save missing required key account"},
      {"pin_save", R"({"account":{"name":"A"},"deviceSecret":"x"})", "invalid args `account` for command `pin_save`: missing field `email`"},
      {"pin_save", R"({"account":{"email":"a@x.id","picture":7},"deviceSecret":"x"})",
       "invalid args `account` for command `pin_save`: invalid type: integer `7`, expected a string"},
      {"pin_save", R"({"account":["a@x.id"],"deviceSecret":"x"})",
       "invalid args `account` for command `pin_save`: invalid length 1, expected struct PinAccount with 3 elements"},
      {"pin_save", R"({"account":{"email":"a@x.id"}})",
       "invalid args `deviceSecret` for command `pin_save`: command pin_save missing required key deviceSecret"},
      {"pin_save", R"({"account":{"email":"a@x.id"},"device_secret":")" + std::string(43, 's') + "\"}",
       "invalid args `deviceSecret` for command `pin_save`: command pin_save missing required key deviceSecret"},
      {"pin_secret", R"({"email":5})", "invalid args `email` for command `pin_secret`: invalid type: integer `5`, expected a string"},
      {"pin_forget", R"({"Email":"a@x.id"})", "invalid args `email` for command `pin_forget`: command pin_forget missing required key email"},
  };
  for (const auto& [command, args, expected] : cases) {
    SCOPED_TRACE(std::string(command) + " " + args);
    EXPECT_EQ(call(command, args), "!" + expected);
  }
  // Decoding fails before any handler runs, so no case reaches the store.
  EXPECT_TRUE(store_.threads.empty());
}

TEST_F(AuthCommands, SignInThroughTheBridge) {
  EXPECT_EQ(call("auth_poll", "{}"), R"({"status":"idle"})");
  EXPECT_EQ(call("auth_start", R"({"ignored":1})"), "null");
  EXPECT_EQ(opener_.calls, 1);
  // The spaces around the submitted code are trimmed, as the ready status shows.
  EXPECT_EQ(call("auth_submit", R"({"input":" abcdefghijklmnop "})"), "null");
  const auto ready = call("auth_poll", "{}");
  EXPECT_TRUE(ready.starts_with(R"({"status":"ready","code":"abcdefghijklmnop","verifier":")")) << ready;
  EXPECT_EQ(call("auth_cancel", "{}"), "null");
}

TEST_F(AuthCommands, PinCommandsRunOffTheMainThread) {
  const std::string secret(43, 'z');
  EXPECT_EQ(call("pin_save", R"({"account":{"email":"Ani@Toko.id","name":"Ani"},"deviceSecret":")" + secret + "\"}"), "null");
  EXPECT_EQ(call("pin_accounts", "{}"), R"([{"email":"Ani@Toko.id","name":"Ani","picture":null}])");
  // The e-mail's letter case differs from the one saved, yet the same secret comes back.
  EXPECT_EQ(call("pin_secret", R"({"email":"ani@toko.ID"})"), "\"" + secret + "\"");
  EXPECT_EQ(call("pin_forget", R"({"email":"ANI@toko.id"})"), "null");
  EXPECT_EQ(call("pin_accounts", "{}"), "[]");
  // Save, secret and forget reach the store once each. `pin_accounts` makes no store call.
  ASSERT_EQ(store_.threads.size(), 3u);
  for (const auto id : store_.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(AuthCommands, OtherOriginsAreRefusedAndNothingReachesTheStore) {
  const std::string save = R"({"account":{"email":"a@x.id"},"deviceSecret":")" + std::string(43, 'z') + "\"}";
  // Each origin differs from `PROD` in one way: host, port or scheme. "null" is the opaque origin.
  for (std::string_view origin : {"https://evil.example", "https://pos.example.test:8443", "http://pos.example.test", "null"}) {
    for (auto command : COMMANDS) {
      SCOPED_TRACE(std::string(origin) + " " + std::string(command));
      // `pin_save` gets well-formed arguments, so its refusal comes from the access check and not
      // from decoding.
      EXPECT_EQ(call(command, command == "pin_save" ? save : R"({"email":"a@x.id","input":"abcdefghijklmnop"})", origin),
                "!Command " + std::string(command) + " not allowed by ACL");
    }
  }
  EXPECT_TRUE(store_.threads.empty());
  EXPECT_EQ(memory_.calls, 0);
  EXPECT_EQ(opener_.calls, 0);
  // The refused `auth_start` calls left the sign-in flow idle.
  EXPECT_EQ(call("auth_poll", "{}"), R"({"status":"idle"})");
  EXPECT_FALSE(std::filesystem::exists(home_.dir() / "com.kelvarahouse.pos.desktop" / "pin-accounts.json"));
}

TEST_F(AuthCommands, SignInLinksFromTheDeepLinkFacility) {
  int taken = 0;
  platform::DeepLinks links("kelvarapos");
  // `receive_links` returns how many links the flow took, which is summed in `taken`.
  links.on_open_url([&](const platform::UrlBatch& batch) { taken += sign_in_.receive_links(batch); });
  ASSERT_EQ(call("auth_start", "{}"), "null");
  links.receive_args(std::vector<std::string>{"kelvarapos://auth?code=abcdefghijklmnop&state=wrong"});
  // The link is taken even though its state does not match, and the mismatch shows up as the error
  // status that the next poll reports.
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(call("auth_poll", "{}"),
            R"({"status":"error","message":"Kode login tidak cocok dengan permintaan ini. Klik Masuk dengan Google lagi."})");
}

}  // namespace
}  // namespace kelvara::auth
