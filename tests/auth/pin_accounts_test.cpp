// Remembered PIN accounts: the list file and the device secrets, through the command functions,
// with an in-memory secret store (the Secret Service itself is tested in secret_service_test).

#include "auth/commands.hpp"
#include "auth/pin_accounts.hpp"
#include "auth_test_support.hpp"
#include "util/paths.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace kelvara::auth {
namespace {

using kelvara::testing::MemoryStore;
using kelvara::testing::TempConfigHome;

const std::string SECRET(43, 's');

std::string show(const CommandResult& r) { return r ? to_compact(*r) : "!" + r.error(); }

class PinCommands : public ::testing::Test {
 protected:
  std::string list() { return show(pin_accounts(pins_)); }
  std::string save(const Json& account, std::string secret = SECRET) {
    auto decoded = pin_account_from_json(account);
    EXPECT_TRUE(decoded) << decoded.error();
    return show(testing::run(runtime_, pin_save(runtime_, pins_, *decoded, std::move(secret))));
  }
  std::string secret(std::string email) { return show(testing::run(runtime_, pin_secret(runtime_, pins_, std::move(email)))); }
  std::string forget(std::string email) { return show(testing::run(runtime_, pin_forget(runtime_, pins_, std::move(email)))); }

  std::filesystem::path file() const { return home_.dir() / "com.kelvarahouse.pos.desktop" / "pin-accounts.json"; }
  std::string file_text() const { return read_file(file()).value_or("<missing>"); }
  void write(std::string_view text) const {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }

  TempConfigHome home_;
  MemoryStore store_;
  PinStore pins_{store_};
  Runtime runtime_{1, 2};
};

TEST_F(PinCommands, NoFileListsNothingAndMakesTheFolder) {
  EXPECT_EQ(list(), "[]");
  EXPECT_TRUE(std::filesystem::is_directory(file().parent_path()));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(PinCommands, OneAccountIsTheSevenLineFile) {
  ASSERT_EQ(save({{"email", "kasir@toko.id"}}), "null");
  EXPECT_EQ(file_text(),
            "[\n"
            "  {\n"
            "    \"email\": \"kasir@toko.id\",\n"
            "    \"name\": null,\n"
            "    \"picture\": null\n"
            "  }\n"
            "]");
  EXPECT_EQ(list(), R"([{"email":"kasir@toko.id","name":null,"picture":null}])");
  EXPECT_EQ(secret("kasir@toko.id"), "\"" + SECRET + "\"");
}

TEST_F(PinCommands, TextIsUtf8AndEscapedOnlyWhereJsonMust) {
  ASSERT_EQ(save({{"email", "siti@toko.id"}, {"name", "Siti ☕ \"Bu\"\n"}, {"picture", "https://x.test/a.png"}}), "null");
  EXPECT_EQ(file_text(),
            "[\n  {\n    \"email\": \"siti@toko.id\",\n    \"name\": \"Siti ☕ \\\"Bu\\\"\\n\",\n"
            "    \"picture\": \"https://x.test/a.png\"\n  }\n]");
}

TEST_F(PinCommands, NewestFirstWithoutDuplicates) {
  for (const char* email : {"a@x.id", "b@x.id", "c@x.id"}) ASSERT_EQ(save({{"email", email}}), "null");
  EXPECT_EQ(list(), R"([{"email":"c@x.id","name":null,"picture":null},{"email":"b@x.id","name":null,"picture":null},)"
                    R"({"email":"a@x.id","name":null,"picture":null}])");
  // Saving again moves to the front; ASCII letter case does not make another entry, and the
  // new letter case and details are kept.
  ASSERT_EQ(save({{"email", "A@X.id"}, {"name", "Ani"}}, std::string(43, 't')), "null");
  EXPECT_EQ(list(), R"([{"email":"A@X.id","name":"Ani","picture":null},{"email":"c@x.id","name":null,"picture":null},)"
                    R"({"email":"b@x.id","name":null,"picture":null}])");
  // ... and the same secret item was overwritten.
  EXPECT_EQ(store_.items.size(), 3u);
  EXPECT_EQ(secret("a@x.id"), "\"" + std::string(43, 't') + "\"");
}

TEST_F(PinCommands, LetterCaseInAnyScriptIsOneAccountWithOneSecret) {
  // The list and the secret store decide identity alike, by the full Unicode lower case: "É" and
  // "é", and the KELVIN SIGN (U+212A, lower case "k") and "K", are one account.
  const std::pair<std::string, std::string> pairs[] = {
      {"élodie@x.id", "ÉLODIE@X.ID"},
      {"kasir@x.id", "\u212Aasir@x.id"},
      {"σοφία@x.id", "ΣΟΦΊΑ@x.id"},
  };
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(second);
    ASSERT_EQ(save({{"email", first}}), "null");
    ASSERT_EQ(save({{"email", second}}, std::string(43, 'u')), "null");
    EXPECT_EQ(list(), R"([{"email":")" + second + R"(","name":null,"picture":null}])");
    EXPECT_EQ(store_.items.size(), 1u);
    EXPECT_EQ(secret(first), "\"" + std::string(43, 'u') + "\"");
    // Forgetting either forgets the one account: its entry and its secret.
    ASSERT_EQ(forget(first), "null");
    EXPECT_EQ(list(), "[]");
    EXPECT_TRUE(store_.items.empty());
  }
}

TEST_F(PinCommands, AFailedSaveStoresNothing) {
  ASSERT_EQ(save({{"email", "a@x.id"}}), "null");
  const std::string before = file_text();
  // The list cannot be written: no secret is stored.
  const Json huge = {{"email", std::string(MAX_PIN_ACCOUNTS_FILE_BYTES, 'e') + "@x.id"}};
  EXPECT_EQ(save(huge), "!gagal menyimpan akun PIN: File too large");
  EXPECT_EQ(store_.items.size(), 1u);
  EXPECT_EQ(file_text(), before);
  // The secret cannot be stored: the list is put back, and a list that was not there is not left.
  store_.failure = "The name is not activatable";
  EXPECT_EQ(save({{"email", "b@x.id"}}), "!gagal menyimpan ke Keychain/Credential Manager: " + store_.failure);
  EXPECT_EQ(file_text(), before);
  std::filesystem::remove(file());
  EXPECT_EQ(save({{"email", "b@x.id"}}), "!gagal menyimpan ke Keychain/Credential Manager: " + store_.failure);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(PinCommands, SaveChecksEmailAndSecretLength) {
  const std::string incomplete = "!data PIN tidak lengkap";
  const std::pair<Json, std::string> cases[] = {
      {{{"email", ""}}, SECRET},
      {{{"email", "   "}}, SECRET},
      {{{"email", "\u3000\t\u00A0"}}, SECRET},
      {{{"email", "a@x.id"}}, std::string(42, 's')},
      {{{"email", "a@x.id"}}, std::string(44, 's')},
      {{{"email", "a@x.id"}}, ""},
      {{{"email", "a@x.id"}}, std::string(21, 's') + "é"},  // 43 characters, 44 bytes
  };
  for (const auto& [account, device_secret] : cases) {
    SCOPED_TRACE(to_compact(account) + " / " + device_secret);
    EXPECT_EQ(save(account, device_secret), incomplete);
  }
  EXPECT_EQ(store_.calls, 0);
  EXPECT_FALSE(std::filesystem::exists(file()));
  // Any 43 bytes will do, and the e-mail is kept exactly as given (not trimmed).
  const std::string odd = std::string(20, ' ') + "é\"\\\u0001" + std::string(18, '=');
  ASSERT_EQ(odd.size(), 43u);
  ASSERT_EQ(save({{"email", " a@x.id "}}, odd), "null");
  EXPECT_EQ(secret(" A@x.id "), Json(odd).dump());
  EXPECT_EQ(secret("a@x.id"), "!" + std::string(MSG_PIN_NOT_FOUND));
  EXPECT_EQ(list(), R"([{"email":" a@x.id ","name":null,"picture":null}])");
}

TEST_F(PinCommands, SecretReadsTheStoreOnly) {
  EXPECT_EQ(secret("never@x.id"), "!PIN untuk akun ini tidak ditemukan di komputer ini. Masuk dengan Google.");
  // Not in the list, but in the store.
  ASSERT_TRUE(store_.set(PIN_SERVICE, "other@x.id", SECRET));
  EXPECT_EQ(secret("OTHER@x.id"), "\"" + SECRET + "\"");
  EXPECT_EQ(list(), "[]");
}

TEST_F(PinCommands, ForgetRemovesEntriesAndSecret) {
  ASSERT_EQ(save({{"email", "a@x.id"}}), "null");
  ASSERT_EQ(save({{"email", "b@x.id"}}), "null");
  ASSERT_EQ(forget("A@x.ID"), "null");
  EXPECT_EQ(list(), R"([{"email":"b@x.id","name":null,"picture":null}])");
  EXPECT_EQ(secret("a@x.id"), "!" + std::string(MSG_PIN_NOT_FOUND));
  // A missing secret counts as forgotten; the matching entry still goes.
  store_.items.clear();
  ASSERT_EQ(forget("b@x.id"), "null");
  EXPECT_EQ(file_text(), "[]");
}

TEST_F(PinCommands, ForgetWithoutFileWritesEmptyList) {
  ASSERT_EQ(forget("nobody@x.id"), "null");
  EXPECT_EQ(file_text(), "[]");
}

TEST_F(PinCommands, StoreFailures) {
  ASSERT_EQ(save({{"email", "a@x.id"}}), "null");
  const std::string before = file_text();
  store_.failure = "Cannot autolaunch D-Bus without X11 $DISPLAY";
  EXPECT_EQ(save({{"email", "b@x.id"}}), "!gagal menyimpan ke Keychain/Credential Manager: " + store_.failure);
  EXPECT_EQ(secret("a@x.id"), "!" + std::string(MSG_PIN_NOT_FOUND));
  EXPECT_EQ(forget("a@x.id"), "!" + store_.failure);
  EXPECT_EQ(file_text(), before);
  store_.failure.clear();
  // A name the store cannot hold fails as the store says, without a prefix; nothing changes.
  const std::string nul_email("a@x.id\0b", 8);
  EXPECT_EQ(save({{"email", nul_email}}), "!name holds a NUL character");
  EXPECT_EQ(secret(nul_email), "!name holds a NUL character");
  EXPECT_EQ(forget(nul_email), "!name holds a NUL character");
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(store_.items.size(), 1u);
}

TEST_F(PinCommands, MalformedFilesReadAsEmptyAndTheNextSaveReplacesThem) {
  const std::string cases[] = {
      R"({"email":"a@x.id"})",
      R"([{"email":"a@x.id","name":null,"picture":null})",
      R"([{"name":"Ani"}])",
      R"([{"email":"a@x.id","name":5}])",
      R"([{"email":"a@x.id","email":"b@x.id"}])",
      R"([["a@x.id",null]])",
      R"([["a@x.id",null,null,null]])",
      R"([null])",
      "[{\"email\":\"a@x.id\xff\"}]",
      "",
      "[] x",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    write(text);
    EXPECT_EQ(list(), "[]");
  }
  write(cases[0]);
  ASSERT_EQ(save({{"email", "new@x.id"}}), "null");
  EXPECT_EQ(list(), R"([{"email":"new@x.id","name":null,"picture":null}])");
}

TEST_F(PinCommands, LenientForms) {
  // Missing details read as null, other members are ignored (repeated or not, at any depth), and
  // an element may be an array.
  write(R"([{"extra":{"email":1},"email":"a@x.id","x":1,"x":{"y":1,"y":2}},["b@x.id","Budi",null]])");
  EXPECT_EQ(list(), R"([{"email":"a@x.id","name":null,"picture":null},{"email":"b@x.id","name":"Budi","picture":null}])");
  // So a save after a hand edit keeps every account.
  ASSERT_EQ(save({{"email", "c@x.id"}}), "null");
  EXPECT_EQ(list(), R"([{"email":"c@x.id","name":null,"picture":null},{"email":"a@x.id","name":null,"picture":null},)"
                    R"({"email":"b@x.id","name":"Budi","picture":null}])");
}

TEST_F(PinCommands, FifoOrFolderInPlaceOfTheFileIsNoList) {
  std::filesystem::create_directories(file().parent_path());
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(list(), "[]");  // and does not wait for a writer
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  EXPECT_EQ(list(), "[]");
  const auto saved = save({{"email", "a@x.id"}});
  EXPECT_TRUE(saved.starts_with("!gagal menyimpan akun PIN: ")) << saved;
  // The list could not be written, so no secret was stored either.
  EXPECT_EQ(secret("a@x.id"), "!" + std::string(MSG_PIN_NOT_FOUND));
}

TEST_F(PinCommands, OversizedFileIsNotReadAndNotWritten) {
  ASSERT_EQ(save({{"email", "a@x.id"}}), "null");
  const std::string before = file_text();
  const Json big = {{"email", "big@x.id"}, {"picture", std::string(MAX_PIN_ACCOUNTS_FILE_BYTES, 'p')}};
  EXPECT_EQ(save(big), "!gagal menyimpan akun PIN: File too large");
  EXPECT_EQ(file_text(), before);
  write("[" + std::string(MAX_PIN_ACCOUNTS_FILE_BYTES, ' ') + "]");
  EXPECT_EQ(list(), "[]");
}

TEST_F(PinCommands, ASaveKeepsTheFilesMode) {
  ASSERT_EQ(save({{"email", "a@x.id"}}), "null");
  ASSERT_EQ(chmod(file().c_str(), 0600), 0);
  ASSERT_EQ(save({{"email", "b@x.id"}}), "null");
  ASSERT_EQ(forget("a@x.id"), "null");
  struct stat st{};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PinCommands, NoConfigFolder) {
  const auto blocker = home_.dir() / "not-a-folder";
  std::ofstream(blocker) << "x";
  setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
  EXPECT_EQ(list(), "[]");
  EXPECT_EQ(save({{"email", "a@x.id"}}), "!Not a directory");
  EXPECT_EQ(forget("a@x.id"), "!Not a directory");
}

TEST(PinAccountJson, Decoding) {
  const std::pair<Json, std::string> cases[] = {
      {{{"email", "a"}}, R"({"email":"a","name":null,"picture":null})"},
      {{{"email", "a"}, {"name", nullptr}, {"picture", "p"}, {"x", 1}}, R"({"email":"a","name":null,"picture":"p"})"},
      {Json::array({"a", "n", nullptr}), R"({"email":"a","name":"n","picture":null})"},
      {Json::object(), "missing field `email`"},
      {{{"email", nullptr}}, "invalid type: null, expected a string"},
      {{{"email", "a"}, {"name", 5}}, "invalid type: integer `5`, expected a string"},
      {{{"email", "a"}, {"picture", false}}, "invalid type: boolean `false`, expected a string"},
      {Json::array({"a", "n"}), "invalid length 2, expected struct PinAccount with 3 elements"},
      {Json::array({"a", "n", nullptr, nullptr}), "invalid length 4, expected fewer elements in array"},
      {"a@x.id", "invalid type: string \"a@x.id\", expected struct PinAccount"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(to_compact(value));
    const auto account = pin_account_from_json(value);
    EXPECT_EQ(account ? to_compact(pin_account_to_json(*account)) : account.error(), expected);
  }
}

// A process killed (SIGKILL) in the middle of saves leaves the old list or the new one, never a
// missing, empty or half-written file.
TEST_F(PinCommands, KilledWhileSavingLeavesAWholeFile) {
  // A long list makes each write take a while, so most kills land inside one.
  std::vector<PinAccount> accounts;
  for (int i = 0; i < 400; ++i)
    accounts.push_back({"kasir" + std::to_string(i) + "@toko.id", "Kasir nomor " + std::to_string(i), std::string(200, 'p')});
  ASSERT_TRUE(save_accounts(accounts));
  const std::size_t initial = accounts.size();

  // The kill is timed by what the saving process does to the folder: when the temporary file is
  // created, when it is written, or when it is closed before the rename.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, file().parent_path().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE), 0);
  const std::uint32_t moments[] = {IN_CREATE, IN_MODIFY, IN_CLOSE_WRITE};

  int torn = 0;
  constexpr int ROUNDS = 45;
  for (int round = 0; round < ROUNDS; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_fds[0]);
      MemoryStore store;
      PinStore pins(store);
      for (int n = 0;; ++n) {
        if (!pins.save({"baru" + std::to_string(n % 7) + "@toko.id", std::nullopt, std::nullopt}, SECRET)) _exit(2);
        if (::write(pipe_fds[1], "s", 1) != 1) _exit(3);
      }
    }
    close(pipe_fds[1]);
    // Let a different number of saves finish each round, then kill inside a later one.
    char byte;
    for (int done = 0; done < 1 + round % 4; ++done) ASSERT_EQ(read(pipe_fds[0], &byte, 1), 1);
    alignas(inotify_event) char events[4096];
    while (read(watch, events, sizeof events) > 0) {
    }
    const std::uint32_t moment = moments[round % 3];
    for (bool seen = false; !seen;) {
      pollfd ready{watch, POLLIN, 0};
      ASSERT_EQ(poll(&ready, 1, 30'000), 1) << "the saving process stopped touching the folder";
      const ssize_t n = read(watch, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if ((event->mask & moment) && event->len && std::string_view(event->name).starts_with("pin-accounts.json."))
          seen = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto text = read_file(file());
    ASSERT_TRUE(text) << "round " << round << ": " << text.error();
    const auto parsed = parse_accounts(*text);
    ASSERT_TRUE(parsed) << "round " << round << ": " << text->size() << " bytes";
    ASSERT_GE(parsed->size(), initial);
    EXPECT_EQ(serialize_accounts(*parsed), *text);
    // A temporary file left behind shows a kill that landed mid-write.
    for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
      if (entry.path() != file()) {
        ++torn;
        std::filesystem::remove(entry.path());
      }
    }
  }
  close(watch);
  std::printf("[ figures  ] %d of %d kills landed between creating and renaming the temporary file\n", torn, ROUNDS);
}

}  // namespace
}  // namespace kelvara::auth
